"""Element-wise arithmetic (operators, reflected forms, module functions) and the
unary functions, against NumPy on float32 data."""
import math
import operator

import numpy as np
import pytest

import pydravent as pd
from ops_support import ULP, host, second_device, to_device

N = 1031  # not a multiple of the 256-wide groups: the tail is exercised


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(15)
    a = rng.normal(size=N).astype(np.float32)
    # Divisors and bases away from zero, so quotient and power errors stay relative.
    b = (rng.uniform(0.5, 2.0, size=N) * rng.choice([-1.0, 1.0], size=N)).astype(np.float32)
    pos = rng.uniform(0.5, 2.0, size=N).astype(np.float32)
    small = rng.uniform(-3.0, 3.0, size=N).astype(np.float32)
    return a, b, pos, small


def rel(x, ulps):
    return ulps * ULP * np.abs(np.asarray(x, dtype=np.float64))


def assert_within(actual, expected, bound):
    err = np.abs(actual.astype(np.float64) - np.asarray(expected, dtype=np.float64))
    assert (err <= bound).all(), f"worst {err.max()}"


def test_array_with_array(device, data):
    a, b, pos, small = data
    A, B, P, S = (to_device(x, device) for x in (a, b, pos, small))
    # +, - and * are correctly rounded in f32 on both backends.
    assert (host(A + B) == a + b).all()
    assert (host(A - B) == a - b).all()
    assert (host(A * B) == a * b).all()
    assert (host(pd.add(A, B)) == a + b).all() and (host(pd.sub(a=A, b=B)) == a - b).all()
    assert (host(pd.mul(A, b=B)) == a * b).all()
    # Division: a few ULPs (WGSL allows 2.5).
    q = a.astype(np.float64) / b
    assert_within(host(A / B), q, rel(q, 3))
    assert_within(host(pd.div(A, B)), q, rel(q, 3))
    # pow of positive bases: 2 ulp (test_pow_log_ieee covers the whole range).
    p = pos.astype(np.float64) ** small
    assert_within(host(P**S), p, rel(p, 2))
    assert_within(host(pd.pow(P, S)), p, rel(p, 2))
    # a + a: both inputs the same storage, the output is new.
    assert (host(A + A) == a + a).all()
    # Operands are never written.
    assert (host(A) == a).all() and (host(B) == b).all()


def test_array_with_number(device, data):
    a, b, pos, small = data
    A, B, S = to_device(a, device), to_device(b, device), to_device(small, device)
    s = np.float32(1.75)
    assert (host(A + 1.75) == a + s).all() and (host(1.75 + A) == a + s).all()
    assert (host(A - 1.75) == a - s).all()
    assert (host(A * 1.75) == a * s).all() and (host(1.75 * A) == a * s).all()
    assert (host(pd.add(A, 1.75)) == a + s).all()
    q = a.astype(np.float64) / s
    assert_within(host(A / 1.75), q, rel(q, 3))
    p = np.abs(a).astype(np.float64) ** 2
    assert_within(host(pd.abs(A) ** 2), p, rel(p, 2) + 1e-30)
    # s - a is (−a) + s: exactly s − a.
    assert (host(1.75 - A) == s - a).all()
    # s / a is the true quotient, correctly rounded as a / s is.
    assert (host(1.75 / B) == s / b).all()
    # s ** a is the array form's pow with s in every element (test_number_operands.py).
    for base in (2, 0.3, 10.0):
        e = float(base) ** small.astype(np.float64)
        assert_within(host(base**S), e, 2e-5 * e)


def test_number_conversions(device):
    A = to_device([1.0, -2.0, 0.5], device)
    assert host(A + True).tolist() == [2.0, -1.0, 1.5]
    assert host(A + np.float32(2.5)).tolist() == [3.5, 0.5, 3.0]
    assert host(A * np.int64(3)).tolist() == [3.0, -6.0, 1.5]
    assert host(A * 1e39).tolist() == [math.inf, -math.inf, math.inf]
    # 2**-150 rounds to zero in f32.
    assert host(A - 2.0**-150).tolist() == [1.0, -2.0, 0.5]


@pytest.mark.parametrize(
    "expr, message",
    [
        (lambda a: a + "x", "unsupported operand type(s) for +"),
        (lambda a: a + [1, 2], "unsupported operand type(s) for +"),
        (lambda a: [1, 2] + a, "unsupported operand type(s) for +"),
        (lambda a: a + None, "unsupported operand type(s) for +"),
        (lambda a: a + 1j, "unsupported operand type(s) for +"),
        (lambda a: a - "x", "unsupported operand type(s) for -"),
        (lambda a: "x" - a, "unsupported operand type(s) for -"),
        (lambda a: a * "x", "unsupported operand type(s) for *"),
        (lambda a: a / "x", "unsupported operand type(s) for /"),
        (lambda a: "x" / a, "unsupported operand type(s) for /"),
        (lambda a: a ** "x", "unsupported operand type(s) for **"),
        (lambda a: "x" ** a, "unsupported operand type(s) for **"),
        (lambda a: pd.add(a, "x"), "unsupported operand type(s) for +"),
        (lambda a: pd.pow(a, [2]), "unsupported operand type(s) for **"),
    ],
)
def test_operand_type_errors(wgpu_device, expr, message):
    a = to_device([1.0, 2.0], wgpu_device)
    with pytest.raises(TypeError) as info:
        expr(a)
    assert str(info.value) == message
    assert a.tolist() == [1.0, 2.0]


@pytest.mark.parametrize(
    "shapes, message",
    [
        (([2, 3], [3, 2]), "shape mismatch: [2, 3] vs [3, 2]"),
        (([6], [2, 3]), "shape mismatch: [6] vs [2, 3]"),
        (([1], []), "shape mismatch: [1] vs []"),
    ],
)
def test_shape_mismatch(device, shapes, message):
    lhs, rhs = (pd.Array([1.0] * math.prod(s), device).reshape(s) for s in shapes)
    for op in (operator.add, operator.sub, operator.mul, operator.truediv, operator.pow, pd.add, pd.pow):
        with pytest.raises(ValueError) as info:
            op(lhs, rhs)
        assert str(info.value) == message


def test_negative_bases_are_not_refused(device):
    A = to_device([-2.0, -0.5, 4.0], device)
    # powf: an integer exponent keeps a negative base, any other gives NaN.
    assert host(A**2).tolist() == [4.0, 0.25, 16.0]
    r = host(A**0.5)
    assert np.isnan(r[:2]).all() and r[2] == 2.0
    r = host(A**A)
    assert r[0] == 0.25 and math.isnan(r[1]) and r[2] == 256.0


def test_in_place_forms_make_new_objects(device):
    a = to_device([1.0, 2.0], device)
    b = to_device([10.0, 20.0], device)
    before = a
    a += b
    assert a is not before and before.tolist() == [1.0, 2.0] and a.tolist() == [11.0, 22.0]
    a *= 2
    assert a.tolist() == [22.0, 44.0]


def test_unsupported_operators(wgpu_device):
    a = to_device([1.0, 2.0], wgpu_device)
    for expr in (lambda: -a, lambda: abs(a), lambda: a @ a, lambda: a % 2, lambda: a // 2, lambda: len(a)):
        with pytest.raises(TypeError):
            expr()


def test_module_function_binding(wgpu_device):
    a = to_device([1.0, 2.0], wgpu_device)
    with pytest.raises(TypeError) as info:
        pd.add(3, a)
    assert str(info.value) == "'int' object is not an instance of 'Array'"
    assert info.value.__notes__ == ["while processing 'a'"]
    with pytest.raises(TypeError, match=r"^add\(\) missing 1 required positional argument: 'b'$"):
        pd.add(a)
    with pytest.raises(TypeError, match=r"^exp\(\) takes 1 positional arguments but 2 were given$"):
        pd.exp(a, a)
    for bad in (1.5, [1.0]):
        with pytest.raises(TypeError) as info:
            pd.exp(bad)
        assert info.value.__notes__ == ["while processing 'a'"]
    with pytest.raises(TypeError, match=r"^exp\(\) missing 1 required positional argument: 'a'$"):
        pd.exp()
    assert pd.add(a, 3).tolist() == (a + 3).tolist()


def test_empty_and_shaped_operands(device):
    e = pd.Array([], device).reshape([0, 3])
    for r in (e + e, e - 2.0, 2.0 - e, 2.0 / e, 2.0**e, e**e, e.exp(), pd.neg(e)):
        assert r.shape == [0, 3] and r.tolist() == []
    x = to_device(np.arange(24, dtype=np.float32).reshape(2, 3, 4), device)
    assert (x + x).shape == [2, 3, 4] and x.sqrt().shape == [2, 3, 4]


UNARY = [
    # name, NumPy reference, input range, error bound (absolute + relative ULPs) from
    # the WGSL/Vulkan precision rules, which the CUDA functions meet as well
    ("exp", np.exp, (-4.0, 4.0), lambda x, r: (3 + 2 * np.abs(x)) * ULP * np.abs(r)),
    ("log", np.log, (0.1, 10.0), lambda x, r: 2 * ULP * np.abs(r)),
    ("sin", np.sin, (-math.pi, math.pi), lambda x, r: 2.0**-11 + 0 * r),
    ("cos", np.cos, (-math.pi, math.pi), lambda x, r: 2.0**-11 + 0 * r),
    ("sqrt", np.sqrt, (0.0, 100.0), lambda x, r: 3 * ULP * np.abs(r)),
    ("abs", np.abs, (-5.0, 5.0), lambda x, r: 0 * r),
    ("neg", np.negative, (-5.0, 5.0), lambda x, r: 0 * r),
]


@pytest.mark.parametrize("name, ref, domain, bound", UNARY, ids=[u[0] for u in UNARY])
def test_unary(device, name, ref, domain, bound):
    rng = np.random.default_rng(len(name))
    x = rng.uniform(*domain, size=N).astype(np.float32).reshape(1, N)
    X = to_device(x, device)
    expected = ref(x.astype(np.float64))
    by_method = getattr(X, name)()
    by_function = getattr(pd, name)(X)
    by_keyword = getattr(pd, name)(a=X)
    assert by_method.shape == [1, N]
    assert_within(host(by_method), expected, bound(x, expected))
    assert (host(by_function) == host(by_method)).all() and (host(by_keyword) == host(by_method)).all()
    assert (host(X) == x).all()


def test_unary_edge_values(device):
    a = to_device([1.5, -2.0], device)
    assert a.neg().tolist() == [-1.5, 2.0] and a.abs().tolist() == [1.5, 2.0]
    # Outside a function's domain the backend's value stands; nothing is raised.
    to_device([-1.0], device).sqrt().tolist()
    to_device([0.0], device).log().tolist()
    assert to_device([100.0], device).exp().tolist() == [math.inf]
    assert math.isnan(to_device([math.nan], device).exp().tolist()[0])


def test_nan_and_infinity_propagate(device):
    A = to_device([math.nan, math.inf, -math.inf, 1.0], device)
    s = host(A + 1.0)
    assert math.isnan(s[0]) and s[1] == math.inf and s[2] == -math.inf and s[3] == 2.0
    p = host(A * A)
    assert math.isnan(p[0]) and p[1] == math.inf and p[2] == math.inf
    assert math.isnan(host(A - A)[1])


def test_mixed_backends_are_refused(wgpu_device, cuda_device):
    w = to_device([1.0, 2.0], wgpu_device)
    c = to_device([1.0, 2.0], cuda_device)
    for expr in (lambda: w + c, lambda: c - w, lambda: c * w, lambda: w / c, lambda: c**w, lambda: pd.add(c, w)):
        with pytest.raises(RuntimeError) as info:
            expr()
        assert str(info.value) == "kernel dispatch failed: array operands belong to different backends"
    # Unequal shapes are refused first.
    with pytest.raises(ValueError):
        w + to_device([1.0], cuda_device)
    assert w.tolist() == [1.0, 2.0] and c.tolist() == [1.0, 2.0]


def test_two_devices_of_one_backend_are_refused(backend, request):
    device = request.getfixturevalue(f"{backend}_device")
    other = second_device(backend)
    a = to_device([1.0, 2.0], device)
    b = to_device([3.0, 4.0], other)
    for expr in (lambda: a + b, lambda: b * a):
        with pytest.raises(RuntimeError) as info:
            expr()
        assert str(info.value) == "kernel dispatch failed: array operands belong to different devices"
    assert (a + 1.0).tolist() == [2.0, 3.0] and (b + 1.0).tolist() == [4.0, 5.0]
