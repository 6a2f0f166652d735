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


def test_panic_exception_exists_before_any_stop():
    # Made when the module is executed, so a stop never has to create it; kept out of
    # the module's namespace.
    code = (
        "import pydravent\n"
        "found = [c for c in BaseException.__subclasses__() if c.__name__ == 'PanicException']\n"
        "print(len(found), found[0].__module__, 'PanicException' in dir(pydravent))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "1 pydravent False"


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


PANIC = next(c for c in BaseException.__subclasses__() if c.__name__ == "PanicException")


def test_no_shape_reaches_the_panic(device):
    # Extents far beyond memory, with and without elements' worth of layout: every
    # entry answers with its ordinary error (or a result), never the panic.
    e = lambda shape: pydravent.Array([], device).reshape(shape)

    def calls(a, b):
        yield from ((f, (a,)) for f in (getattr(pydravent, n) for n in pydravent.__all__[3:]))
        yield from ((getattr(pydravent, n), (a, b)) for n in ("add", "matmul", "dot", "spmv", "spmm", "spmv_many"))
        for name in dir(pydravent.Array):
            if not name.startswith("_") and name not in ("from_numpy", "zeros"):
                m = getattr(pydravent.Array, name)
                yield from ((m, args) for args in ((a,), (a, b), (a, 0), (a, 1), (a, [0])))
        yield pydravent.SparseMatrix.from_dense, (a,)
        try:
            s = pydravent.SparseMatrix.from_dense(a)
        except Exception:
            return
        yield s.to_dense, ()
        for f in (pydravent.spmv, pydravent.spmm, pydravent.spmv_many):
            yield from ((f, (s, x)) for x in (a, b, a.reshape([0]) if 0 in a.shape else a))

    def no_panic(f, args):
        try:
            f(*args)
        except PANIC as p:
            pytest.fail(f"{f.__name__}{[getattr(x, 'shape', x) for x in args]} panicked: {p}")
        except Exception:
            pass

    for shape in ([0, 2**63], [2**64 - 1, 0], [2**40, 0], [0, 2**62]):
        for draw in (pydravent.uniform_with_seed, pydravent.normal_with_seed):
            no_panic(draw, (shape, 0.0, 1.0, 7, device))
        try:
            a, b = e(shape), e(shape[::-1])
        except ValueError:
            continue  # the extents have no layout: no such array can exist
        for f, args in calls(a, b):
            no_panic(f, args)
    with pytest.raises(RuntimeError) as info:
        pydravent.uniform_with_seed([0, 2**63], 0.0, 1.0, 7, device)
    assert str(info.value) == (
        "kernel dispatch failed: RNG uniform failed: Arithmetic overflow in layout calculations: "
        "C-contiguous dimension conversion"
    )
    with pytest.raises(RuntimeError) as info:
        pydravent.col_piv_qr(e([0, 2**62]))
    assert str(info.value) == (
        "kernel dispatch failed: ColPivQR decomposition failed: Arithmetic overflow in layout calculations: "
        "layout shape product"
    )
