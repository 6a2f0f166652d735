import subprocess
import sys

import pytest

import pydravent


def test_module_doc_and_name():
    assert pydravent.__doc__ == "PyDravent extension module definition."
    assert pydravent.__name__ == "pydravent"
    assert pydravent.__all__[:3] == ["Device", "Array", "SparseMatrix"]


def test_import_needs_no_numpy():
    # Importing registers names only: no NumPy, no GPU and no CUDA library is touched.
    code = "import sys; sys.modules['numpy'] = None; import pydravent; print(pydravent.__all__[:3])"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "['Device', 'Array', 'SparseMatrix']"


def test_numpy_missing_is_a_panic_not_a_crash(wgpu_device):
    code = (
        "import sys; sys.modules['numpy'] = None\n"
        "import pydravent\n"
        "a = pydravent.Array([1.0], pydravent.Device())\n"
        "try:\n"
        "    a.to_numpy()\n"
        "except Exception:\n"
        "    print('caught as Exception')\n"
        "except BaseException as e:\n"
        "    print(type(e).__name__, str(e).startswith('Failed to access NumPy array API capsule'))\n"
        "print(a.tolist())\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:2] == ["PanicException True", "[1.0]"]


@pytest.mark.parametrize("cls", ["Device", "Array", "SparseMatrix"])
def test_classes(cls):
    t = getattr(pydravent, cls)
    assert t.__module__ == "builtins"
    assert t.__qualname__ == cls
    with pytest.raises(TypeError):
        type("Sub", (t,), {})


def test_signatures_and_docs():
    A = pydravent.Array
    assert A.__text_signature__ == "(data, device)"
    assert A.__doc__ == "Python wrapper around a GPU-resident WgpuBuffer<f32>."
    assert pydravent.Device.__text_signature__ == "(backend=None)"
    assert pydravent.Device.__doc__ == "Python wrapper around a compute device."
    assert pydravent.SparseMatrix.__doc__ == "Python wrapper around a GPU-resident CSR matrix."
    assert A.reshape.__text_signature__ == "($self, shape)"
    assert A.zeros.__text_signature__ == "(len, device)"
    assert A.zeros.__doc__ == "Allocate a zeroed array of a given length on the GPU."
    assert A.from_numpy.__doc__ == "Create an Array from a contiguous NumPy array."
    assert A.tolist.__doc__ == "Download array data to a Python list."
    assert A.to_numpy.__doc__ == "Download array data to a NumPy 1D array."
    assert A.len.__doc__ == "Get the length of the array."
    assert pydravent.Device.backend_name.__doc__ == "Get the backend name."


def test_sparse_matrix_is_not_instantiable():
    with pytest.raises(TypeError, match="cannot create 'builtins.SparseMatrix' instances"):
        pydravent.SparseMatrix()


def test_properties_are_read_only(wgpu_device):
    a = pydravent.Array([1.0], wgpu_device)
    for name in ("len", "shape"):
        with pytest.raises(AttributeError):
            setattr(a, name, 3)
    with pytest.raises(AttributeError):
        wgpu_device.backend_name = "cuda"


def test_every_module_function_is_bound_to_the_module():
    for name in pydravent.__all__[3:]:
        f = getattr(pydravent, name)
        assert f.__self__ is pydravent and f.__module__ == "pydravent", name
        assert f.__name__ == name
