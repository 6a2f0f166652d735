import subprocess
import sys

import pydravent


def test_module_doc_and_name():
    assert pydravent.__doc__ == "PyDravent extension module definition."
    assert pydravent.__name__ == "pydravent"


def test_import_needs_no_numpy():
    # Importing registers names only: no NumPy, no GPU and no CUDA library is touched.
    code = "import sys; sys.modules['numpy'] = None; import pydravent; print('ok')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=None)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
