"""A number on the left of `**` and `/`, on both backends: `s ** a` gives the very bits of
the array form with s in every element (C99 powf for every base), and `s / a` is the
true quotient, correctly rounded like NumPy's float32 quotient, where a reciprocal of a
tiny or huge denominator would overflow or underflow."""
import math
import re

import numpy as np
import pytest

import pydravent as pd
from ops_support import host, to_device

inf, nan = math.inf, math.nan

# Every branch of powf from either side: signed zeros, ±1, ±inf, NaN, subnormals, odd
# and even integers, non-integers, the largest odd f32 (16777215) and the first f32 from
# which every value is even, exponents large enough to overflow or underflow.
BASES = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 3.0, -3.0, 1.5, -1.5, 10.0, inf, -inf, nan,
         1e-40, -1e-40, 1e-45, 3e38, -3e38]
EXPONENTS = [0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 3.0, -3.0, 0.5, -0.5, 1.0 / 3.0, 2.5, -2.5, inf, -inf, nan,
             1e-40, -1e-45, 24.0, 39.0, -39.0, 16777215.0, 16777216.0, 1e10, -1e10]


def bits(x):
    return np.asarray(x, np.float32).view(np.uint32)


def assert_same_bits(got, want, what):
    bad = np.flatnonzero(bits(got) != bits(want))
    assert bad.size == 0, [(what[i], float(got[i]), float(want[i])) for i in bad[:8]]


def filled(s, n, device):
    return to_device(np.full(n, s, np.float32), device)


def test_number_power_is_the_array_form(device):
    E = to_device(EXPONENTS, device)
    for s in BASES:
        assert_same_bits(host(s**E), host(filled(s, len(EXPONENTS), device) ** E), [(s, e) for e in EXPONENTS])


def test_number_power_on_random_operands(device):
    rng = np.random.default_rng(11)
    # Non-integer exponents for positive bases, integers for negative ones (the others
    # are NaN), at magnitudes where results stay in the normal range.
    y = rng.uniform(-12.0, 12.0, 2048).astype(np.float32)
    k = rng.integers(-12, 13, 2048).astype(np.float32)
    Y, K = to_device(y, device), to_device(k, device)
    for s in (0.7, 1.3, 2.0, 10.0, 123.456, 7e-3):
        assert_same_bits(host(s**Y), host(filled(s, y.size, device) ** Y), [(s, e) for e in y])
    for s in (-2.0, -0.3, -10.0, -1.75):
        assert_same_bits(host(s**K), host(filled(s, k.size, device) ** K), [(s, e) for e in k])


@pytest.mark.parametrize(
    "s, exponents, want",
    [
        (0.0, [2.0, 3.0, -1.0, -0.5, 0.0], [0.0, 0.0, inf, inf, 1.0]),
        (-0.0, [3.0, -3.0, 2.0, -2.0, 0.5], [-0.0, -inf, 0.0, inf, 0.0]),
        (-2.0, [3.0, 2.0, -1.0, 0.5], [-8.0, 4.0, -0.5, nan]),
        (-inf, [3.0, 2.0, -3.0, -2.0, 0.5], [-inf, inf, -0.0, 0.0, inf]),
        (nan, [0.0, -0.0, 1.0], [1.0, 1.0, nan]),
        (inf, [0.0, -1.0, 0.5], [1.0, 0.0, inf]),
        (1.0, [inf, -inf, nan, 1e10], [1.0, 1.0, 1.0, 1.0]),
        (-1.0, [inf, -inf, 16777215.0, 16777216.0], [1.0, 1.0, -1.0, 1.0]),
        (0.5, [inf, -inf], [0.0, inf]),
        (2.0, [24.0, -3.0, 128.0], [16777216.0, 0.125, inf]),
    ],
)
def test_number_power_special_values(device, s, exponents, want):
    got = host(s ** to_device(exponents, device))
    assert np.array_equal(got, np.float32(want), equal_nan=True), got
    assert (np.signbit(got) == np.signbit(np.float32(want)))[~np.isnan(want)].all(), got


def test_number_power_exact_on_cuda(cuda_device):
    # CUDA's powf is within two ulp: exact powers come out exact, as they do for arrays.
    assert (2.0 ** to_device([24.0], cuda_device)).tolist() == [16777216.0]
    assert (10.0 ** to_device([5.0, 7.0], cuda_device)).tolist() == [100000.0, 10000000.0]


# (s, a): quotients whose reciprocal 1/a overflows (tiny a) or flushes (huge a), the
# signed zero of 0 / a, ordinary quotients that two roundings would miss, and the
# special values.
DIVISIONS = [
    (0.0, 1e-40), (-0.0, 1e-45), (1e-45, 1e-40), (0.0036, 1e-40), (-5.0, 1e-40), (3e-39, -1e-45),
    (3e38, 3e38), (1e30, 3e38), (-2e38, 3e38), (3e38, 0.5), (1.0, 3.0), (2.0, 7.0), (1.0, 10.0),
    (1.0, 0.0), (1.0, -0.0), (-0.0, -2.0), (0.0, 0.0), (inf, inf), (inf, -2.0), (2.0, inf), (-2.0, -inf),
    (nan, 1.0), (1.0, nan),
]


@pytest.mark.parametrize("s, a", DIVISIONS)
def test_number_over_array_is_the_true_quotient(device, s, a):
    with np.errstate(all="ignore"):
        want = np.divide(np.float32([s, s]), np.float32([a, -a]))
    got = host(s / to_device([a, -a], device))
    one_nan = lambda x: np.where(np.isnan(x), np.float32(nan), x)  # NaN's sign and payload are free
    assert_same_bits(one_nan(got), one_nan(want), [(s, a), (s, -a)])


def test_number_over_random_arrays(device):
    # Denominators from the subnormal range to the top of f32, either sign, so that
    # quotients run from zero through subnormals to overflow.
    rng = np.random.default_rng(5)
    a = (np.float32(2.0) ** rng.integers(-149, 128, 4096).astype(np.float32)
         * rng.uniform(1.0, 2.0, 4096).astype(np.float32) * rng.choice([-1.0, 1.0], 4096).astype(np.float32))
    a = a[np.isfinite(a) & (a != 0)]
    A = to_device(a, device)
    for s in (1.75, -3e-3, 1e-38, 7.0, 0.0):
        with np.errstate(all="ignore"):
            want = np.float32(s) / a
        got = host(s / A)
        assert_same_bits(got, want, [(s, x) for x in a])
        assert_same_bits(got, host(filled(s, a.size, device) / A), [(s, x) for x in a])


# Python's and NumPy's refusals, not a result that silently drops an argument.
MODULUS_TEXT = "pow() 3rd argument not allowed unless all arguments are integers"
MODULUS_CALLS = [
    lambda a: pow(a, 2.0, 5),
    lambda a: pow(a, a, 5),
    lambda a: pow(a, 2, 0),
    lambda a: a.__pow__(2.0, 5),
    lambda a: a.__pow__(a, 5.0),
    lambda a: a.__rpow__(2.0, 5),
    lambda a: pd.Array.__rpow__(a, a, 5),
]
TOO_LARGE = 10**309  # beyond the double range: Python's own conversion fails
OVERFLOW_CALLS = [
    lambda a: a + TOO_LARGE, lambda a: TOO_LARGE + a, lambda a: a - TOO_LARGE, lambda a: TOO_LARGE - a,
    lambda a: a * TOO_LARGE, lambda a: TOO_LARGE * a, lambda a: a / TOO_LARGE, lambda a: TOO_LARGE / a,
    lambda a: a**TOO_LARGE, lambda a: TOO_LARGE**a, lambda a: -TOO_LARGE**a,
    lambda a: pd.add(a, TOO_LARGE), lambda a: pd.sub(a, -TOO_LARGE), lambda a: pd.mul(a, TOO_LARGE),
    lambda a: pd.div(a, TOO_LARGE), lambda a: pd.pow(a, TOO_LARGE),
]


def test_refusals_of_what_a_float_cannot_take(device):
    a = to_device([1.0, 2.0], device)
    for call in MODULUS_CALLS:
        with pytest.raises(TypeError, match=re.escape(MODULUS_TEXT)):
            call(a)
    for call in OVERFLOW_CALLS:
        with pytest.raises(OverflowError, match="int too large to convert to float"):
            call(a)
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        pd.Array([TOO_LARGE], device)
    # Still a number: a None modulus is the two-argument form, and a large int that a
    # double holds is an ordinary operand (its f32 is inf).
    assert host(pow(a, 2.0, None)).tolist() == [1.0, 4.0]
    assert host(a.__rpow__(2.0, None)).tolist() == [2.0, 4.0]
    assert host(a + 10**308).tolist() == [math.inf, math.inf]
    assert host(a + 1.0).tolist() == [2.0, 3.0]
