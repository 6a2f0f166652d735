"""Inputs past the sizes where one running f32 sum stops growing or one kernel loop
would run past a bound, on CUDA, against NumPy in float64. Tolerances follow each
kernel's summation tree."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import EPS, assert_close_bound, host, to_device

# Axis reductions fold runs of 128 elements in order, then the runs' results the same
# way, level by level.
RUN = 128


def run_tree_bound(abs_sum, n):
    levels = max(1, math.ceil(math.log(max(n, 2), RUN)))
    return (RUN * levels + 1.0) * EPS * abs_sum


def test_tall_axis0_reductions(cuda_device):
    a = np.ones((300000, 3), np.float32)
    a[-1] = 100.0
    a[7, 1] = -4.0
    X = to_device(a, cuda_device)
    a64 = a.astype(np.float64)
    bound = run_tree_bound(np.abs(a64).sum(axis=0), a.shape[0])
    assert_close_bound(host(X.sum_axis(0)), a64.sum(axis=0), bound)
    assert_close_bound(host(X.mean_axis(0)), a64.mean(axis=0), bound / a.shape[0] + EPS * np.abs(a64.mean(axis=0)))
    assert host(X.max_axis(0)).tolist() == [100.0, 100.0, 100.0]
    assert host(X.min_axis(0)).tolist() == [1.0, -4.0, 1.0]


def test_line_past_2_pow_24(cuda_device):
    # Just past 2^24 elements per line (2^25 is slow on the stand-in): a running f32
    # sum of ones stalls at 2^24.
    n = 2**24 + 64
    ones = np.ones((1, n), np.float32)
    X = to_device(ones, cuda_device)
    assert X.sum_axis(1).tolist() == [float(n)]
    assert X.mean_axis(1).tolist() == [1.0]
    # The scan adds each element's in-chunk prefix (at most ceil(n / 256) terms) to the
    # ordered sum of the 256 chunk totals before it.
    c = host(X.cumsum(1))
    exact = np.arange(1, n + 1, dtype=np.float64).reshape(1, n)
    assert_close_bound(c, exact, (math.ceil(n / 256) + 256 + 1) * EPS * exact)
    assert c[0, -1] == float(n)


def test_long_inner_products(cuda_device):
    k = 1100000
    a = to_device(np.ones((1, k), np.float32), cuda_device)
    b = to_device(np.ones((k, 1), np.float32), cuda_device)
    assert pd.matmul(a, b).tolist() == [float(k)]
    batched = a.reshape([1, 1, k]).batched_matmul(b.reshape([1, k, 1]))
    assert batched.shape == [1, 1, 1] and batched.tolist() == [float(k)]


def test_long_sparse_rows(cuda_device):
    k = 70000
    m = np.zeros((2, k), np.float32)
    m[0] = 1.0
    m[1, ::7] = 2.0
    s = pd.SparseMatrix.from_dense(to_device(m, cuda_device))
    want = m.astype(np.float64) @ np.ones(k)
    assert pd.spmv(s, to_device(np.ones(k), cuda_device)).tolist() == want.tolist()
    b = to_device(np.ones((k, 2)), cuda_device)
    for product in (pd.spmm(s, b), pd.spmv_many(s, b)):
        assert host(product).tolist() == np.repeat(want[:, None], 2, axis=1).tolist()
