"""`**` as C99 powf and `log` of subnormal inputs, both backends against NumPy float32.

WebGPU's built-in pow is exp2(y·log2 x), defined for positive bases only, and its log
sees subnormal inputs as the smallest normal number; both backends must still give
NumPy's values everywhere."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import host, to_device

inf, nan = math.inf, math.nan

# Every pairing of these covers C99's special cases: NaN, ±inf and ±0 on either side,
# ±1 as base, negative bases with odd, even and non-integer exponents (16777215 is the
# largest odd f32, from 16777216 on every f32 is even), overflow to ±inf and underflow
# to ±0.
BASES = [nan, -inf, -10.0, -8.0, -2.0, -1.5, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.0, 3.0, inf]
EXPONENTS = [nan, -inf, -3.0, -2.0, -1.0, -0.5, -0.0, 0.0, 1.0 / 3.0, 0.5, 2.0, 3.0, 39.0,
             16777215.0, 16777216.0, 1e10, inf]


def expected_power(x, y):
    # Both operands at full length: with a scalar exponent of 0.5 NumPy takes a square
    # root, which gives NaN for -inf and -0 for -0 where powf gives +inf and +0.
    x, y = np.broadcast_arrays(np.asarray(x, np.float32), np.asarray(y, np.float32))
    with np.errstate(all="ignore"):
        return np.power(x, y.copy())


def assert_ieee_equal(got, want, rel, what):
    """Finite non-zero values within `rel` relative with the same sign; NaN, infinities
    and zeros (with their sign) exactly."""
    got = np.asarray(got, np.float32)
    want = np.asarray(want, np.float32)
    finite = np.isfinite(want) & (want != 0)
    same_class = (np.isnan(got) == np.isnan(want)) & ((np.signbit(got) == np.signbit(want)) | np.isnan(want))
    exact = (got == want) | (np.isnan(got) & np.isnan(want))
    with np.errstate(invalid="ignore"):
        close = np.abs(got.astype(np.float64) - want) <= rel * np.abs(want.astype(np.float64))
    ok = same_class & np.where(finite, close, exact)
    bad = np.flatnonzero(~ok)
    assert bad.size == 0, [(what[i], float(got[i]), float(want[i])) for i in bad[:8]]


@pytest.fixture(scope="module")
def pairs():
    x, y = (np.array(v, np.float32).reshape(-1) for v in np.meshgrid(BASES, EXPONENTS, indexing="ij"))
    return x, y, expected_power(x, y)


def test_array_power_array(device, pairs):
    x, y, want = pairs
    got = host(to_device(x, device) ** to_device(y, device))
    assert_ieee_equal(got, want, 1e-5, list(zip(x.tolist(), y.tolist())))


def test_array_power_number(device):
    X = to_device(BASES, device)
    for e in EXPONENTS:
        assert_ieee_equal(host(X**e), expected_power(BASES, e), 1e-5, [(b, e) for b in BASES])


@pytest.mark.parametrize(
    "x, y, want",
    [
        ([-2.0, -1.5, 0.0, 3.0], 2.0, [4.0, 2.25, 0.0, 9.0]),  # a squared error of y < t
        ([nan], 2.0, [nan]),  # NaN stays NaN
        ([0.0, 0.0, 0.0], [0.0, -1.0, -0.5], [1.0, inf, inf]),
        ([inf, 1.0, nan, 1.0], [0.0, inf, 0.0, nan], [1.0, 1.0, 1.0, 1.0]),
        ([-1.0, -1.0, -1.0, -1.0], [inf, -inf, 1e10, 16777215.0], [1.0, 1.0, 1.0, -1.0]),
        ([-2.0, -2.0, -8.0, -10.0], [3.0, -3.0, 1.0 / 3.0, 39.0], [-8.0, -0.125, nan, -inf]),
        ([-0.0, -0.0, -inf, -inf], [-1.0, -2.0, 3.0, -3.0], [-inf, inf, -inf, -0.0]),
        ([0.5, -0.5, 0.5, -0.5], [inf, inf, -inf, -inf], [0.0, 0.0, inf, inf]),
    ],
)
def test_reported_cases(device, x, y, want):
    X = to_device(x, device)
    got = host(X**y) if isinstance(y, float) else host(X ** to_device(y, device))
    assert_ieee_equal(got, want, 1e-5, x)


def test_positive_bases_keep_their_values(device):
    # The positive-base path is the backend's own pow, unchanged: within 1e-5 of NumPy
    # over a wide range, and the same bits from both kernel forms.
    rng = np.random.default_rng(7)
    x = np.exp(rng.uniform(-20.0, 20.0, 2000)).astype(np.float32)
    y = rng.uniform(-4.0, 4.0, 2000).astype(np.float32)
    X = to_device(x, device)
    by_arrays = host(X ** to_device(np.full_like(y, 2.5), device))
    by_number = host(X**2.5)
    assert (by_arrays.view(np.uint32) == by_number.view(np.uint32)).all()
    want = np.power(x.astype(np.float64), 2.5)
    assert (np.abs(by_number - want) <= 1e-5 * want).all()
    want = np.power(x.astype(np.float64), y)
    got = host(X ** to_device(y, device))
    assert (np.abs(got - want) <= 1e-5 * want).all()


@pytest.mark.parametrize("exponent_form", ["array", "number"])
def test_subnormal_bases(device, exponent_form):
    # The base's logarithm is taken at its own scale, not as the smallest normal
    # number's: 1e-40 ** 0.5 is 1e-20. Results stay in the normal range or underflow to
    # a signed zero: WebGPU's exp2 flushes subnormal results (the README says so).
    x = np.array([1e-40, 1e-40, 1e-45, 3e-39, -1e-40, -1e-40, 1e-42, -1e-42], np.float32)
    y = np.array([0.5, -0.5, 0.25, 0.5, 2.0, -3.0, 0.5, 3.0], np.float32)
    X = to_device(x, device)
    if exponent_form == "array":
        got = host(X ** to_device(y, device))
    else:
        got = np.concatenate([host(to_device([b], device) ** float(e)) for b, e in zip(x, y)])
    assert_ieee_equal(got, expected_power(x, y), 1e-5, list(zip(x.tolist(), y.tolist())))


def test_log_of_subnormals(device):
    # Every subnormal scale, the largest subnormal and the smallest normal number.
    x = np.array([1e-45, 1e-44, 1e-40, 1e-39, 3e-39, 1.1754942e-38, np.finfo(np.float32).tiny], np.float32)
    want = np.log(x.astype(np.float64))
    got = host(to_device(x, device).log())
    assert (np.abs(got - want) <= 2e-6 * np.abs(want)).all(), got


def test_log_outside_positive_numbers(device):
    x = [0.0, -0.0, -1e-40, -1.0, -inf, inf, nan]
    got = host(to_device(x, device).log())
    assert got[:2].tolist() == [-inf, -inf] and got[5] == inf
    assert np.isnan(got[[2, 3, 4, 6]]).all()
