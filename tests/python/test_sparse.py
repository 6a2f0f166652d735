import os
import re
import subprocess
import sys

import numpy as np
import pytest

import pydravent
from ops_support import largest_buffer, peak_rss_growth


def dense(device, m):
    m = np.ascontiguousarray(m, dtype=np.float32)
    return pydravent.Array.from_numpy(m.ravel(), device).reshape(list(m.shape))


def random_sparse(rng, shape, density):
    m = rng.standard_normal(shape).astype(np.float32)
    m[rng.random(shape) >= density] = 0.0
    return m


def bits(a):
    return np.asarray(a.tolist(), dtype=np.float32).view(np.uint32)


def test_round_trip_and_counts(device):
    m = np.array([[1.0, -0.0, np.inf], [0.0, np.nan, 1e-45], [0.0, 0.0, -2.5]], dtype=np.float32)
    s = pydravent.SparseMatrix.from_dense(arr=dense(device, m))
    assert s.shape == (3, 3) and isinstance(s.shape, tuple)
    assert s.nnz == 5  # NaN and infinities are stored, both zeros dropped
    back = s.to_dense()
    assert back.shape == [3, 3]
    expected = m.copy()
    expected[0, 1] = 0.0  # -0.0 comes back as +0.0
    assert bits(back).tolist() == expected.ravel().view(np.uint32).tolist()


@pytest.mark.parametrize("shape", [(0, 4), (4, 0), (3, 5)])
def test_empty_and_all_zero(device, shape):
    s = pydravent.SparseMatrix.from_dense(dense(device, np.zeros(shape, dtype=np.float32)))
    assert s.shape == shape and s.nnz == 0
    assert s.to_dense().tolist() == [0.0] * (shape[0] * shape[1])
    x = pydravent.Array.zeros(shape[1], device)
    assert pydravent.spmv(s, x).tolist() == [0.0] * shape[0]
    y = pydravent.spmm(s, dense(device, np.ones((shape[1], 2), dtype=np.float32)))
    assert y.shape == [shape[0], 2] and y.tolist() == [0.0] * (2 * shape[0])


@pytest.mark.parametrize("density", [0.05, 0.3, 1.0])
def test_products_against_numpy(device, density):
    rng = np.random.default_rng(int(density * 100))
    m = random_sparse(rng, (37, 29), density)
    s = pydravent.SparseMatrix.from_dense(dense(device, m))
    x = rng.standard_normal(29).astype(np.float32)
    b = rng.standard_normal((29, 5)).astype(np.float32)
    # f32 sums of at most 29 terms, in storage order: bound by k·eps·Σ|a||x|.
    tol_v = 30 * 2**-23 * (np.abs(m) @ np.abs(x)) + 1e-30
    tol_m = 30 * 2**-23 * (np.abs(m) @ np.abs(b)) + 1e-30
    for xs in (x, x.reshape(29, 1), x.reshape(1, 29)):
        y = np.array(pydravent.spmv(s, dense(device, xs)).tolist())
        assert np.all(np.abs(y - m.astype(np.float64) @ x) <= tol_v)
    mm = pydravent.spmm(s, dense(device, b))
    many = pydravent.spmv_many(s, dense(device, b))
    assert mm.shape == many.shape == [37, 5]
    assert bits(mm).tolist() == bits(many).tolist()
    got = np.array(mm.tolist()).reshape(37, 5)
    assert np.all(np.abs(got - m.astype(np.float64) @ b) <= tol_m)


# Long rows are summed in blocks whose partials are added in a fixed order, so their
# error stays near NumPy's float32 product of the same dense rows (errors measured in
# float64) instead of growing with the row: the root mean square of the errors of one
# call's outputs within 4× NumPy's (a single output of NumPy may be exact by luck), and
# every output within the worst case of the blocked order, (block + blocks per segment
# + segments)·u·Σ|a·b|, which a single running sum over a long row exceeds. Rows of
# 10^4 to 6·10^4 entries, positive (where one running sum drifts furthest) and
# Gaussian; three right-hand sides for spmm.
LONG_ROWS = (10_000, 30_000, 60_000)


@pytest.fixture(scope="module", params=["positive", "gaussian"])
def long_rows(request):
    rng = np.random.default_rng(len(request.param))
    cols = max(LONG_ROWS)
    m = np.zeros((len(LONG_ROWS), cols), np.float32)
    for r, n in enumerate(LONG_ROWS):
        where = rng.choice(cols, size=n, replace=False)
        m[r, where] = rng.random(n) + 0.5 if request.param == "positive" else rng.standard_normal(n)
    b = (rng.random((cols, 3)) + 0.5 if request.param == "positive" else rng.standard_normal((cols, 3)))
    return m, b.astype(np.float32)


def assert_near_numpy(got, m, b):
    m64, b64 = m.astype(np.float64), b.astype(np.float64)
    exact = m64 @ b64
    ours = np.abs(np.asarray(got, np.float64).reshape(exact.shape) - exact)
    numpy_err = np.abs((m @ b).astype(np.float64) - exact)
    rms = lambda e: np.sqrt(np.mean(e**2))
    floor = 2**-24 * rms(np.sqrt((m64**2) @ (b64**2)))
    assert rms(ours) <= 4 * rms(numpy_err) + floor, (rms(ours), rms(numpy_err))
    entries = (m != 0).sum(axis=1, keepdims=True)
    worst = (256 + 32 + entries / 8192 + 2) * 2**-24 * (np.abs(m64) @ np.abs(b64))
    assert np.all(ours <= worst)


def test_long_rows_stay_near_numpy(device, long_rows):
    m, b = long_rows
    s = pydravent.SparseMatrix.from_dense(dense(device, m))
    assert_near_numpy(pydravent.spmv(s, dense(device, b[:, 0])).tolist(), m, b[:, :1])
    for product in (pydravent.spmm, pydravent.spmv_many):
        assert_near_numpy(product(s, dense(device, b)).tolist(), m, b)


def test_row_past_many_invocation_budgets(device):
    # 10^6 entries: far more than one invocation may loop over, split across
    # invocations whose partials a second pass adds; still as close as NumPy's.
    rng = np.random.default_rng(6)
    m = (rng.random((2, 1_000_000)) + 0.5).astype(np.float32)
    m[1, ::3] = 0.0
    x = (rng.random(1_000_000) + 0.5).astype(np.float32)
    s = pydravent.SparseMatrix.from_dense(dense(device, m))
    assert_near_numpy(pydravent.spmv(s, dense(device, x)).tolist(), m, x[:, None])
    assert_near_numpy(pydravent.spmm(s, dense(device, x[:, None])).tolist(), m, x[:, None])


def test_refusals(device):
    s = pydravent.SparseMatrix.from_dense(dense(device, np.eye(3, dtype=np.float32)))
    wide = pydravent.SparseMatrix.from_dense(dense(device, np.ones((2, 3), dtype=np.float32)))
    empty = pydravent.SparseMatrix.from_dense(dense(device, np.zeros((0, 3), dtype=np.float32)))
    v = pydravent.Array([1.0, 2.0, 3.0], device)
    cases = [
        (lambda: pydravent.SparseMatrix.from_dense(v), ValueError,
         "SparseMatrix can only be constructed from a 2D array"),
        (lambda: pydravent.SparseMatrix.from_dense(v.reshape([1, 1, 3])), ValueError,
         "SparseMatrix can only be constructed from a 2D array"),
        (lambda: pydravent.spmm(s, v), ValueError, "spmm requires a 2D dense matrix as the right-hand side"),
        (lambda: pydravent.spmv_many(s, v), ValueError, "spmv_many requires a 2D dense matrix of RHS vectors"),
        # A wrong count names the operation and both shapes, then the device's words.
        (lambda: pydravent.spmv(s, pydravent.Array([1.0, 2.0], device)), ValueError,
         "spmv shape mismatch: x has shape [2] (2 elements) but the sparse matrix is [3, 3] and needs 3 elements; "
         "host length 3 does not match device buffer length 2"),
        (lambda: pydravent.spmv(wide, dense(device, np.ones((2, 2)))), ValueError,
         "spmv shape mismatch: x has shape [2, 2] (4 elements) but the sparse matrix is [2, 3] and needs 3 elements; "
         "host length 3 does not match device buffer length 4"),
        # The count is checked even where the result would be empty.
        (lambda: pydravent.spmv(empty, pydravent.Array([1.0, 2.0], device)), ValueError,
         "spmv shape mismatch: x has shape [2] (2 elements) but the sparse matrix is [0, 3] and needs 3 elements; "
         "host length 3 does not match device buffer length 2"),
        (lambda: pydravent.spmm(s, v.reshape([1, 3])), ValueError,
         "spmm shape mismatch: b has shape [1, 3] but the sparse matrix is [3, 3] and needs 3 rows; "
         "host length 3 does not match device buffer length 1"),
        # A batch given as rows of vectors: [k, cols] with k != cols.
        (lambda: pydravent.spmv_many(wide, dense(device, np.ones((2, 3)))), ValueError,
         "spmv_many shape mismatch: x_batch has shape [2, 3] but the sparse matrix is [2, 3] and needs 3 rows, "
         "one vector per column; host length 3 does not match device buffer length 2"),
    ]
    if device.backend_name == "wgpu":
        # The dense array of a graph too large for one buffer: refused before the device is
        # asked (NumPy's zeros are not touched), with the limit and the device's words.
        limit = largest_buffer(device)
        n = limit // 4 + 1
        too_large = (f"accelerator allocation failed: array shape [{n}] does not fit the device's largest buffer of "
                     f"{limit} bytes ({limit // 4} elements); WGPU storage requires {4 * n} padded bytes; "
                     f"enabled max_buffer_size={limit}")
        cases += [
            (lambda: pydravent.Array.from_numpy(np.zeros(n, np.float32), device), RuntimeError, too_large),
            (lambda: pydravent.Array.zeros(n, device), RuntimeError, too_large),
        ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
    for call, param in [
        (lambda: pydravent.SparseMatrix.from_dense([1.0]), "arr"),
        (lambda: pydravent.SparseMatrix.from_dense(s), "arr"),
        (lambda: pydravent.spmv(v, s), "a"),
        (lambda: pydravent.spmv(s, s), "x"),
        (lambda: pydravent.spmv_many(s, np.ones((3, 1), dtype=np.float32)), "x_batch"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{param}'"]


# Empty matrices whose rows + 1 row pointers the device cannot hold (2**31 + 1 of them
# are 16 GiB on the host): refused from the extents alone, before any host work.
@pytest.mark.parametrize("rows", [2**31, 2**40, 2**61, 2**63 - 1])
def test_rows_beyond_the_device_are_refused_before_host_work(device, rows):
    a = pydravent.Array([], device).reshape([rows, 0])
    errors = []

    def call():
        try:
            pydravent.SparseMatrix.from_dense(a)
        except RuntimeError as e:
            errors.append(str(e))

    growth = peak_rss_growth(call)
    assert len(errors) == 1, errors
    if rows == 2**63 - 1:  # the row pointers' byte count itself is past 64 bits
        expected = re.escape(f"a CSR matrix of {rows} rows and 0 entries exceeds the 64-bit byte range")
    elif device.backend_name == "wgpu":
        expected = (rf"sparse matrix shape \[{rows}, 0\] with 0 entries \({rows + 1} indices\) does not fit the "
                    rf"device's largest buffer of (\d+) bytes \(\d+ elements\); "
                    rf"WGPU storage requires {4 * (rows + 1)} padded bytes; enabled max_buffer_size=\1")
    else:
        expected = rf"a CUDA buffer of {4 * (rows + 1)} bytes exceeds the device's total memory of \d+ bytes"
    assert re.fullmatch("accelerator allocation failed: " + expected, errors[0]), errors[0]
    assert growth < 8 * 2**20, growth


# Runs in a child interpreter, since the stand-in CUDA driver takes its memory size from
# the environment when it loads: the row pointers of the last accepted matrix fill the
# device's memory exactly.
_ROWS_BOUNDARY = r"""
import pydravent as pd
dev = pd.Device("cuda")
rows = 2**22
s = pd.SparseMatrix.from_dense(pd.Array([], dev).reshape([rows, 0]))
assert s.shape == (rows, 0) and s.nnz == 0
del s
try:
    pd.SparseMatrix.from_dense(pd.Array([], dev).reshape([rows + 1, 0]))
    raise SystemExit("one row more was accepted")
except RuntimeError as e:
    assert "a CUDA buffer of 16777224 bytes exceeds" in str(e), str(e)
print("ok")
"""


def test_rows_that_fill_the_device_exactly(cuda_device):
    env = dict(os.environ, DRAVENT_CUDA_STANDIN="memory=16777220")
    out = subprocess.run([sys.executable, "-c", _ROWS_BOUNDARY], capture_output=True, text=True, env=env)
    assert out.returncode == 0 and out.stdout.split()[-1] == "ok", out.stdout + out.stderr


def test_mixed_backends_and_devices(wgpu_device, cuda_device):
    s = pydravent.SparseMatrix.from_dense(dense(wgpu_device, np.eye(2, dtype=np.float32)))
    for fn, operand, text in [
        (pydravent.spmv, pydravent.Array([1.0, 1.0], cuda_device), "spmv operands belong to different backends"),
        (pydravent.spmm, dense(cuda_device, np.ones((2, 2))), "spmm operands belong to different backends"),
        (pydravent.spmv_many, dense(cuda_device, np.ones((2, 2))), "spmv_many operands belong to different backends"),
        (pydravent.spmv, pydravent.Array([1.0, 1.0], pydravent.Device("wgpu")),
         "array operands belong to different devices"),
        # The backends are matched before the operand's size is checked.
        (pydravent.spmv, pydravent.Array([1.0, 1.0, 1.0], cuda_device), "spmv operands belong to different backends"),
        (pydravent.spmm, dense(pydravent.Device("wgpu"), np.ones((3, 2))), "array operands belong to different devices"),
    ]:
        with pytest.raises(RuntimeError) as info:
            fn(s, operand)
        assert str(info.value) == "kernel dispatch failed: " + text


def test_matrix_outlives_its_source(device):
    a = dense(device, np.diag([1.0, 2.0]).astype(np.float32))
    s = pydravent.SparseMatrix.from_dense(a)
    del a
    assert s.to_dense().tolist() == [1.0, 0.0, 0.0, 2.0]
