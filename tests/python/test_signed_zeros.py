"""Signed zeros, one rule on both backends. `min`, `max`, `min_axis` and `max_axis` count
−0 < +0, so the zero they return depends on no order of their fold: −0 from min and +0 from
max wherever zeros of both signs tie. Every sum-like reduction is a fold from +0: zeros of
either sign give +0 at every length, whole blocks and passes of −0 included."""
import numpy as np
import pytest

import pydravent as pd
from ops_support import host, to_device

NEG0 = np.float32(-0.0)


def negative(x):
    return np.signbit(np.asarray(x, np.float32))


@pytest.mark.parametrize("pair", [[-0.0, 0.0], [0.0, -0.0]], ids=["-0 +0", "+0 -0"])
def test_min_and_max_of_two_zeros(device, pair):
    # NumPy returns the second zero of the pair for both; here the order does not count.
    x = to_device(pair, device)
    results = {
        "min": (x.min(), pd.min(x), x.reshape([1, 2]).min_axis(1), x.reshape([2, 1]).min_axis(0)),
        "max": (x.max(), pd.max(x), x.reshape([1, 2]).max_axis(1), x.reshape([2, 1]).max_axis(0)),
    }
    for op, values in results.items():
        for r in values:
            assert r.tolist() == [0.0] and bool(negative(r.tolist()[0])) == (op == "min"), (op, pair)


def zeros_among_ones(rng, shape, pattern):
    """Zeros of both signs with ones: a random mix, or one zero of the other sign among
    zeros of one sign (the lone one at a random place)."""
    if pattern == "mixed":
        return rng.choice(np.array([0.0, -0.0, 1.0], np.float32), shape, p=[0.4, 0.4, 0.2])
    a = np.full(shape, 0.0 if pattern == "one -0" else NEG0, np.float32)
    a.reshape(-1)[rng.integers(a.size)] = NEG0 if pattern == "one -0" else np.float32(0.0)
    return a


def zero_rule(a, axis=None):
    """min of `a` and max of `-a` under −0 < +0: whether each result is −0, and where the
    line's extreme is a zero at all."""
    zeros = a == 0
    has_zero = zeros.any(axis=axis)
    any_negative = (zeros & negative(a)).any(axis=axis)
    any_positive = (zeros & ~negative(a)).any(axis=axis)
    return has_zero, any_negative, any_positive


# Lengths across the block of 256, the passes (65,536 per final pass) and, along an
# axis, the packed short lines, the column walk, and lines cut into chunks.
FULL_LENGTHS = [3, 257, 65_537, 300_000]
AXIS_SHAPES = [(3, 5), (300, 7), (7, 300), (5_000, 3), (4_097, 70), (1, 300_000), (300_000, 1)]


@pytest.mark.parametrize("pattern", ["mixed", "one -0", "one +0"])
def test_min_and_max_count_negative_zero_below_positive_zero(device, pattern):
    rng = np.random.default_rng(63)
    for n in FULL_LENGTHS:
        a = zeros_among_ones(rng, n, pattern)
        _, any_negative, any_positive = zero_rule(a)
        lo = to_device(a, device).min().tolist()[0]
        hi = to_device(-a, device).max().tolist()[0]
        assert lo == 0.0 and bool(negative(lo)) == any_negative, (n, lo)
        assert hi == 0.0 and bool(negative(hi)) == (not any_positive), (n, hi)
    for shape in AXIS_SHAPES:
        a = zeros_among_ones(rng, shape, pattern)
        for axis in (0, 1):
            has_zero, any_negative, any_positive = zero_rule(a, axis)
            lo = host(to_device(a, device).min_axis(axis))
            hi = host(to_device(-a, device).max_axis(axis))
            assert np.array_equal(negative(lo)[has_zero], any_negative[has_zero]), (shape, axis)
            # −a turns −0 into +0: max is −0 only where every zero of −a is −0.
            assert np.array_equal(negative(hi)[has_zero], ~any_negative[has_zero]), (shape, axis)


def all_positive_zero(result):
    got = host(result)
    return bool((got == 0).all() and not negative(got).any())


# Whole blocks of 256 −0, whole passes (65,536), one past each, and a second pass.
@pytest.mark.parametrize("n", [1, 2, 255, 256, 257, 65_536, 65_537, 256 * 257])
def test_sums_of_negative_zeros_are_positive_zero(device, n):
    x = to_device(np.full(n, NEG0), device)
    ones = to_device(np.ones(n, np.float32), device)
    for name, r in [("sum", x.sum()), ("mean", x.mean()), ("norm_l1", x.norm_l1()), ("norm_l2", x.norm_l2()),
                    ("norm_max", x.norm_max()), ("dot", x.dot(ones)), ("dot", pd.dot(ones, x))]:
        assert all_positive_zero(r), (name, n, r.tolist())


@pytest.mark.parametrize("n", [1, 255, 256, 257])
def test_trace_and_products_of_negative_zeros_are_positive_zero(device, n):
    m = to_device(np.full((n, n), NEG0), device)
    assert all_positive_zero(m.trace()) and all_positive_zero(m.norm_l2()), n
    assert all_positive_zero(m.matmul(to_device(np.ones((n, 2), np.float32), device))), n
    assert all_positive_zero(to_device(np.full((3, n, 4), NEG0), device).batched_matmul(
        to_device(np.ones((3, 4, n), np.float32), device))), n
    assert all_positive_zero(m.matpow(2)), n


# Lines of one element, whole blocks, the packed and column walks, and lines cut into
# chunks along either axis.
@pytest.mark.parametrize("shape", [(1, 1), (256, 3), (3, 256), (4_097, 2), (2, 4_097), (1, 262_145), (262_145, 1)],
                         ids=str)
def test_axis_sums_and_scans_of_negative_zeros_are_positive_zero(device, shape):
    x = to_device(np.full(shape, NEG0), device)
    for axis in (0, 1):
        assert all_positive_zero(x.sum_axis(axis)), ("sum_axis", shape, axis)
        assert all_positive_zero(x.mean_axis(axis)), ("mean_axis", shape, axis)
        # A scan of lines of one element each is a copy plus +0, which (1, 1) covers; the
        # stand-in driver takes a minute over 262,145 of them.
        if shape[axis] > 1 or shape == (1, 1):
            assert all_positive_zero(x.cumsum(axis)), ("cumsum", shape, axis)
