"""Sizes past the device's per-invocation loop budget (lavapipe stops an invocation
after 65,535 loop iterations and keeps what it wrote): long axes, long inner
dimensions and long sparse rows must give NumPy's answers, never a cut-short one.
On CUDA the same inputs cross the sizes where one running f32 sum stops growing
(2^24) and where row tiles outgrow one grid dimension.

Inputs are small integers wherever the answer allows it, so every partial sum is
exact in f32 whatever the summation order and the results compare exactly."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import EPS, assert_close_bound, host, to_device

BACKENDS = ["wgpu", "cuda"]


@pytest.fixture(params=BACKENDS)
def dev(request):
    return request.getfixturevalue(f"{request.param}_device")


def small_integers(shape, seed):
    return np.random.default_rng(seed).integers(0, 3, size=shape).astype(np.float32)


def test_tall_axis_0_reductions(dev):
    a = small_integers((300_000, 3), 1)
    a[-1] = 100.0
    a[7] = [-5.0, -6.0, -7.0]
    x = to_device(a, dev)
    expected = a.astype(np.float64).sum(axis=0)
    assert host(x.sum_axis(0)).ravel().tolist() == expected.tolist()
    # The mean divides the exact sum once: one rounding.
    assert_close_bound(host(x.mean_axis(0)).ravel(), expected / 300_000, EPS * np.abs(expected) / 300_000 * 2)
    assert host(x.max_axis(0)).ravel().tolist() == [100.0] * 3
    assert host(x.min_axis(0)).ravel().tolist() == [-5.0, -6.0, -7.0]


def test_line_of_the_largest_buffer(dev):
    n = 2**25
    ones = np.ones(n, dtype=np.float32)
    ones[-1] = 100.0
    x = to_device(ones.reshape(1, n), dev)
    # 2^25 − 1 + 100 is not an f32: the pairwise tree rounds a few times near 2^25.
    total = float(n - 1 + 100)
    assert_close_bound(host(x.sum_axis(1)).ravel(), [total], 4 * math.log2(n) * EPS * total)
    assert host(x.max_axis(1)).ravel().tolist() == [100.0]
    ones[-1] = 1.0
    x = to_device(ones.reshape(1, n), dev)
    assert host(x.sum_axis(1)).ravel().tolist() == [float(n)]  # a line summed in one thread stops at 2^24


@pytest.mark.parametrize("shape, axis", [((1, 2**24 + 3), 1), ((2**23 + 3, 2), 0)])
def test_long_cumsum(dev, shape, axis):
    # Zeros and ones: every running sum stays below 2^24, so exact in f32.
    a = np.random.default_rng(2).integers(0, 2, size=shape).astype(np.float32)
    got = host(to_device(a, dev).cumsum(axis))
    assert np.array_equal(got, np.cumsum(a.astype(np.float64), axis=axis))


def test_long_inner_dimension(dev):
    k = 1_100_000
    assert host(to_device(np.ones((1, k), np.float32), dev).matmul(to_device(np.ones((k, 1), np.float32), dev))).tolist() == [[k]]
    a = small_integers((2, 1, k), 3)
    b = small_integers((2, k, 2), 4)
    got = host(to_device(a, dev).batched_matmul(to_device(b, dev)))
    assert np.array_equal(got, np.matmul(a.astype(np.float64), b.astype(np.float64)))


def test_long_sparse_row(dev):
    cols = 70_000
    m = np.zeros((3, cols), np.float32)
    m[0] = 1.0
    m[2, ::7] = 2.0
    s = pd.SparseMatrix.from_dense(to_device(m, dev))
    x = small_integers(cols, 5)
    b = small_integers((cols, 3), 6)
    m64 = m.astype(np.float64)
    assert pd.spmv(s, to_device(x, dev)).tolist() == (m64 @ x).tolist()
    assert pd.spmv(s, to_device(np.ones(cols, np.float32), dev)).tolist() == [70_000.0, 0.0, 20_000.0]
    for product in (pd.spmm, pd.spmv_many):
        assert np.array_equal(host(product(s, to_device(b, dev))), m64 @ b)
