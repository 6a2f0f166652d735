"""The operations' Python surface: names, text signatures, docs and registration order."""
import pydravent as pd

A = pd.Array

METHODS = {
    # name: (text signature, doc)
    **{n: ("($self)", None) for n in ("exp", "log", "sin", "cos", "sqrt", "abs", "neg")},
    **{n: ("($self)", None) for n in ("sum", "min", "max", "mean", "norm_l1", "norm_l2", "norm_max", "trace")},
    "matmul": ("($self, other)", None),
    "dot": ("($self, other)", None),
    "sum_axis": ("($self, axis)", "Sum along `axis` (0 or 1); the reduced axis is removed (1-D result)."),
    "mean_axis": ("($self, axis)", "Mean along `axis` (0 or 1); the reduced axis is removed (1-D result)."),
    "min_axis": ("($self, axis)", "Minimum along `axis` (0 or 1); the reduced axis is removed (1-D result)."),
    "max_axis": ("($self, axis)", "Maximum along `axis` (0 or 1); the reduced axis is removed (1-D result)."),
    "cumsum": ("($self, axis)", "Cumulative sum along `axis` (0 or 1); output keeps the input shape."),
    "kron": ("($self, other)", "Kronecker product `kron(self, other)` of two 2-D arrays."),
    "batched_matmul": (
        "($self, other)",
        "Batched matrix multiply: `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`.",
    ),
    "matpow": ("($self, exponent)", "Integer matrix power `A**exponent` of a square matrix."),
    "det": ("($self)", "Determinant of a square matrix (returned as a length-1 array)."),
    "matrix_rank": ("($self)", "Numerical rank of a 2-D matrix (default tolerance), returned as an int."),
}

FUNCTIONS = [
    ("add", "(a, b)"), ("sub", "(a, b)"), ("mul", "(a, b)"), ("div", "(a, b)"), ("pow", "(a, b)"),
    ("exp", "(a)"), ("log", "(a)"), ("sin", "(a)"), ("cos", "(a)"), ("sqrt", "(a)"), ("abs", "(a)"),
    ("neg", "(a)"), ("sum", "(a)"), ("min", "(a)"), ("max", "(a)"), ("mean", "(a)"),
    ("matmul", "(a, b)"), ("dot", "(a, b)"), ("trace", "(a)"),
    ("norm_l1", "(a)"), ("norm_l2", "(a)"), ("norm_max", "(a)"),
]


def test_array_methods():
    for name, (signature, doc) in METHODS.items():
        method = getattr(A, name)
        assert method.__text_signature__ == signature, name
        assert method.__doc__ == doc, name


def test_module_functions_in_registration_order():
    names = [n for n, _ in FUNCTIONS]
    # These are the first 22 functions, in this order, right after the three classes.
    assert pd.__all__[3:25] == names
    for name, signature in FUNCTIONS:
        f = getattr(pd, name)
        assert f.__text_signature__ == signature and f.__doc__ is None
        assert f.__module__ == "pydravent" and f.__self__ is pd


def test_only_the_five_number_slots():
    for slot in ("__add__", "__radd__", "__sub__", "__rsub__", "__mul__", "__truediv__", "__rtruediv__",
                 "__pow__", "__rpow__"):
        assert hasattr(A, slot), slot
    for absent in ("__neg__", "__abs__", "__matmul__", "__iadd__", "__floordiv__", "__mod__", "__len__"):
        assert not hasattr(A, absent), absent
