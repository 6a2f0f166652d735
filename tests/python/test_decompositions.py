"""Decompositions, the pseudo-inverse and the matrix exponential on both backends: the
factors reconstruct the operand against NumPy/SciPy references, their stored structure
is exact, and refusals carry their texts."""
import gc
import math
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pytest
import scipy.linalg

import pydravent as pd
from ops_support import EPS, host, peak_rss_growth, second_device, to_device, under_address_sanitizer

# Backward-stable factorisations in f32 reconstruct their operand to within
# c·n·u·‖A‖ (Frobenius norms); c = 8 leaves room for the blocked updates' summation
# orders without hiding a wrong factor, whose error is of the order of ‖A‖ itself.
C = 8.0


def f64(x):
    return np.asarray(x, dtype=np.float64)


def assert_reconstructs(product, expected, scale, n, c=C):
    err = np.linalg.norm(f64(product) - f64(expected))
    bound = c * max(n, 1) * EPS * scale
    assert err <= bound, f"reconstruction error {err} above {bound}"


def assert_orthonormal_columns(q, c=C):
    q = f64(q)
    k = q.shape[1]
    err = np.linalg.norm(q.T @ q - np.eye(k))
    assert err <= c * max(q.shape[0], 1) * EPS * math.sqrt(max(k, 1)), f"orthogonality error {err}"


def is_permutation(p, n):
    return isinstance(p, list) and all(type(i) is int for i in p) and sorted(p) == list(range(n))


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(108)


def random_matrix(rng, m, n):
    return rng.normal(size=(m, n)).astype(np.float32)


def spd_matrix(rng, n):
    g = rng.normal(size=(n, n))
    return (g @ g.T / n + np.eye(n)).astype(np.float32)


def symmetric_matrix(rng, n):
    g = rng.normal(size=(n, n))
    return ((g + g.T) / 2).astype(np.float32)


# ---- LU, Cholesky, QR -----------------------------------------------------------------


@pytest.mark.parametrize("n", [7, 70])  # 70: two panels of the blocked driver
def test_lu(device, rng, n):
    a = random_matrix(rng, n, n)
    A = to_device(a, device)
    for L, U, perm in (pd.lu(A), pd.lu(a=A)):
        assert L.shape == [n, n] and U.shape == [n, n] and is_permutation(perm, n)
        l, u = host(L), host(U)
        assert (np.diag(l) == 1.0).all() and (np.triu(l, 1) == 0.0).all() and (np.tril(u, -1) == 0.0).all()
        # Partial pivoting: |L| ≤ 1 and PA − LU bounded by n·u·|L||U|.
        assert np.abs(l).max() <= 1.0
        assert_reconstructs(f64(l) @ u, a[perm], np.linalg.norm(np.abs(f64(l)) @ np.abs(u)), n)
    assert (host(A) == a).all()


def lu_backward_error(a, l, u, perm):
    return np.linalg.norm(f64(a)[perm] - f64(l) @ f64(u)) / np.linalg.norm(f64(a))


# Orders that cross several panels of 64, with moved rows wider than one workgroup of
# the row gather (330 − 64 > 256 columns). "far" adds a dominant anti-diagonal, so
# every pivot of the first half comes from the far end of the matrix and each panel
# moves rows from below the block in both directions.
@pytest.mark.parametrize("n", [200, 330])
@pytest.mark.parametrize("kind", ["gaussian", "far"])
def test_lu_across_panels_against_lapack(device, n, kind):
    a = np.random.default_rng(n).normal(size=(n, n)).astype(np.float32)
    if kind == "far":
        a += 20.0 * np.eye(n, dtype=np.float32)[::-1]
    L, U, perm = pd.lu(to_device(a, device))
    assert is_permutation(perm, n)
    p, l_ref, u_ref = scipy.linalg.lu(a)
    perm_ref = p.argmax(axis=0).tolist()
    ours = lu_backward_error(a, host(L), host(U), perm)
    lapack = lu_backward_error(a, l_ref, u_ref, perm_ref)
    assert ours <= 10 * lapack, f"backward error {ours:.3e} against LAPACK's {lapack:.3e}"
    if kind == "far":
        # Unambiguous pivots: the same interchanges as LAPACK, rows moved far.
        assert perm == perm_ref
        assert perm[0] == n - 1 and perm[n // 2 - 1] == n // 2


def test_lu_small_cases(device):
    L, U, perm = pd.lu(to_device([[2.5]], device))
    assert (L.tolist(), U.tolist(), perm) == ([1.0], [2.5], [0])
    L, U, perm = pd.lu(to_device(np.zeros((0, 0)), device))
    assert (L.shape, U.shape, perm) == ([0, 0], [0, 0], [])
    with pytest.raises(RuntimeError) as info:
        pd.lu(to_device([[0.0]], device))
    assert str(info.value) == "kernel dispatch failed: LU panel factorisation failed: pivot column 0 is exactly zero"


@pytest.mark.parametrize("n", [9, 70])
def test_cholesky(device, rng, n):
    a = spd_matrix(rng, n)
    A = to_device(a, device)
    for L in (pd.cholesky(A), pd.cholesky(a=A)):
        assert L.shape == [n, n]
        l = host(L)
        assert (np.triu(l, 1) == 0.0).all() and (np.diag(l) > 0).all()
        assert_reconstructs(f64(l) @ l.T, a, np.linalg.norm(a), n)
    assert pd.cholesky(to_device(np.zeros((0, 0)), device)).shape == [0, 0]


# cholesky reads only the lower triangle, at every size: a NaN or an infinity above the
# diagonal leaves the factor's bits as they are, inside a 64-column panel's diagonal block
# or outside every one; the same entry mirrored below the diagonal is refused, named where
# the input holds it (as a factor entry when it lies below its panel's diagonal block).
CHOLESKY_UPPER_ENTRIES = [
    # (n, row, col) above the diagonal
    (5, 1, 2),
    (5, 0, 4),
    (65, 10, 20),  # inside the first block
    (65, 0, 64),  # above the second block
    (100, 70, 90),  # inside the second block
    (100, 50, 98),
    (128, 64, 126),
    (128, 0, 127),
]


@pytest.mark.parametrize("n, i, j", CHOLESKY_UPPER_ENTRIES)
def test_cholesky_reads_only_the_lower_triangle(device, rng, n, i, j):
    a = spd_matrix(rng, n)
    clean = host(pd.cholesky(to_device(a, device))).view(np.uint32)
    for bad, shown in ((math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf")):
        upper = a.copy()
        upper[i, j] = bad
        assert np.array_equal(host(pd.cholesky(to_device(upper, device))).view(np.uint32), clean), shown
        lower = a.copy()
        lower[j, i] = bad
        with pytest.raises(RuntimeError) as info:
            pd.cholesky(to_device(lower, device))
        entry = "entry" if i // 64 == j // 64 else "factor entry"
        assert str(info.value) == (
            f"kernel dispatch failed: Cholesky panel factorisation failed: {entry} {j * n + i} is non-finite ({shown})")


def test_cholesky_refuses_an_indefinite_matrix(device):
    a = np.array([[1.0, 2.0], [2.0, 1.0]], dtype=np.float32)
    A = to_device(a, device)
    with pytest.raises(RuntimeError) as info:
        pd.cholesky(A)
    text = str(info.value)
    assert text.startswith("kernel dispatch failed: Cholesky panel factorisation failed: pivot ")
    assert text.endswith("matrix is not positive-definite")
    assert (host(A) == a).all()


@pytest.mark.parametrize("m, n", [(3, 2), (9, 5), (12, 12), (70, 40)])  # 70 × 40: two CUDA panels
def test_qr(device, rng, m, n):
    a = random_matrix(rng, m, n)
    A = to_device(a, device)
    Q, R = pd.qr(A)
    assert Q.shape == [m, m] and R.shape == [m, n]
    q, r = host(Q), host(R)
    assert (np.tril(r, -1) == 0.0).all()
    assert_orthonormal_columns(q)
    assert_reconstructs(f64(q) @ r, a, np.linalg.norm(a), m)
    assert (host(A) == a).all()


def test_qr_blocked_on_webgpu(wgpu_device, rng):
    # More than 128 columns take the blocked route on WebGPU.
    a = random_matrix(rng, 140, 130)
    Q, R = pd.qr(to_device(a, wgpu_device))
    q, r = host(Q), host(R)
    assert (np.tril(r, -1) == 0.0).all()
    assert_orthonormal_columns(q)
    assert_reconstructs(f64(q) @ r, a, np.linalg.norm(a), 140)


@pytest.mark.parametrize("scale", [1e-30, 1e30])
@pytest.mark.parametrize("m, n", [(4, 4), (140, 130)])  # 130 columns: the blocked route
def test_qr_far_from_one(device, rng, m, n, scale):
    # Squared column norms would leave f32 at these scales; a full-rank matrix still
    # factors, with the factors NumPy finds.
    a = (random_matrix(rng, m, n) * np.float32(scale)).astype(np.float32)
    Q, R = pd.qr(to_device(a, device))
    q, r = host(Q), host(R)
    assert (np.tril(r, -1) == 0.0).all()
    assert_orthonormal_columns(q)
    assert_reconstructs(f64(q) @ f64(r), a, np.linalg.norm(f64(a)), m)
    # Rows of R are unique up to sign (the last 1 × 1 reflector keeps or flips it).
    expected = np.linalg.qr(f64(a), mode="complete")[1]
    signs = np.sign(np.diag(r)) * np.sign(np.diag(expected))
    assert np.abs(f64(r)[:n] * signs[:, None] - expected[:n]).max() <= C * m * EPS * np.linalg.norm(f64(a))


def test_qr_edge_shapes(device):
    Q, R = pd.qr(to_device(np.zeros((3, 0)), device))
    assert host(Q).tolist() == np.eye(3).tolist() and R.shape == [3, 0]
    Q, R = pd.qr(a=to_device(np.zeros((0, 0)), device))
    assert Q.shape == [0, 0] and R.shape == [0, 0]
    with pytest.raises(RuntimeError) as info:
        pd.qr(to_device(np.ones((2, 3)), device))
    assert str(info.value) == "kernel dispatch failed: QR requires m ≥ n, got shape [2, 3]"


def test_qr_refuses_only_a_column_of_exactly_zero_norm(device):
    # The all-ones 3 × 3 meets a column of exactly zero norm at step 2 and is refused; in
    # np.arange(1, 10).reshape(3, 3), as rank-deficient, rounding leaves R[2, 2] a residue
    # and the matrix is factored.
    with pytest.raises(RuntimeError) as info:
        pd.qr(to_device(np.ones((3, 3)), device))
    text = "QR pivot column 2 has zero norm: matrix is rank-deficient"
    if device.backend_name == "wgpu":
        text = "QR decomposition failed: Storage error: " + text  # the host route's wording
    assert str(info.value) == "kernel dispatch failed: " + text
    a = np.arange(1, 10, dtype=np.float32).reshape(3, 3)
    Q, R = pd.qr(to_device(a, device))
    q, r = host(Q), host(R)
    assert 0 < abs(r[2, 2]) < 1e-6
    assert np.abs(f64(q) @ r - a).max() < 2e-6


# Failures name the matrix's own pivot, column or entry, whichever panel meets them: LU
# and Cholesky factor 64 columns a panel, QR 32, and WebGPU's QR takes the host route up
# to 128 columns (400 × 120 below). Pivot 700 at order 1000 on WebGPU; the stand-in CUDA
# driver interprets every update pass, so there at order 704 (pivot 700 in the last
# panel). LU and QR operands are diagonally dominant, so no interchange moves an entry.
CHOLESKY_ORDER_AT_700 = {"wgpu": 1000, "cuda": 704}
FAILURE_INDICES = [
    # (function, shape, fault, text after "kernel dispatch failed: ")
    ("lu", (200, 200), ("column", 150), "LU panel factorisation failed: pivot column 150 is exactly zero"),
    ("lu", (200, 200), ("column", 199), "LU panel factorisation failed: pivot column 199 is exactly zero"),
    ("lu", (200, 200), ("entry", 150, 150, math.nan), "LU panel factorisation failed: entry 30150 is non-finite (NaN)"),
    ("lu", (200, 200), ("entry", 199, 3, -math.inf), "LU panel factorisation failed: entry 39803 is non-finite (-inf)"),
    ("lu", (50, 50), ("entry", 30, 40, math.nan), "LU panel factorisation failed: entry 1540 is non-finite (NaN)"),
    ("cholesky", (200, 200), ("pivot", 150), "Cholesky panel factorisation failed: pivot 150 is not positive (-1)"),
    ("cholesky", (200, 200), ("pivot", 199), "Cholesky panel factorisation failed: pivot 199 is not positive (-1)"),
    ("cholesky", None, ("pivot", 700), "Cholesky panel factorisation failed: pivot 700 is not positive (-1)"),
    ("cholesky", (200, 200), ("entry", 150, 150, math.inf),
     "Cholesky panel factorisation failed: entry 30150 is non-finite (inf)"),
    ("cholesky", (50, 50), ("entry", 40, 30, -math.inf),
     "Cholesky panel factorisation failed: entry 2030 is non-finite (-inf)"),
    ("qr", (400, 200), ("column", 150), "QR pivot column 150 has zero norm: matrix is rank-deficient"),
    ("qr", (400, 200), ("column", 199), "QR pivot column 199 has zero norm: matrix is rank-deficient"),
    ("qr", (400, 120), ("column", 100), "QR pivot column 100 has zero norm: matrix is rank-deficient"),
    # Past the first panel the updates would spread a NaN over its column: still named
    # where the input holds it.
    ("qr", (400, 200), ("entry", 150, 150, math.nan), "QR panel factorisation failed: entry 30150 is non-finite (NaN)"),
    ("qr", (400, 200), ("entry", 399, 199, math.inf), "QR panel factorisation failed: entry 79999 is non-finite (inf)"),
    # WebGPU's host route (up to 128 columns) says the same.
    ("qr", (400, 120), ("entry", 300, 100, math.nan), "QR panel factorisation failed: entry 36100 is non-finite (NaN)"),
    ("qr", (5, 3), ("entry", 4, 0, -math.inf), "QR panel factorisation failed: entry 12 is non-finite (-inf)"),
]


def failing_operand(name, shape, fault):
    m, n = shape
    if name == "cholesky":
        a = np.eye(n)
    else:
        a = np.random.default_rng(m + n).normal(size=shape) + m * np.eye(m, n)
    if fault[0] == "column":
        a[:, fault[1]] = 0.0
    elif fault[0] == "pivot":
        a[fault[1], fault[1]] = -1.0
    else:
        a[fault[1], fault[2]] = fault[3]
    return a.astype(np.float32)


@pytest.mark.parametrize("name, shape, fault, text", FAILURE_INDICES)
def test_failures_name_the_matrix_index(device, name, shape, fault, text):
    if shape is None:
        order = CHOLESKY_ORDER_AT_700[device.backend_name]
        shape = (order, order)
    a = failing_operand(name, shape, fault)
    with pytest.raises(RuntimeError) as info:
        getattr(pd, name)(to_device(a, device))
    if name == "cholesky" and fault[0] == "pivot":
        text += "; matrix is not positive-definite"
    if name == "qr" and shape[1] <= 128 and device.backend_name == "wgpu" and fault[0] == "column":
        text = "QR decomposition failed: Storage error: " + text  # the host route's wording
    assert str(info.value) == "kernel dispatch failed: " + text


# ---- Pivoted and symmetric indefinite factorisations ----------------------------------


def test_full_piv_lu(device, rng):
    n = 12
    a = random_matrix(rng, n, n)
    L, U, rp, cp = pd.full_piv_lu(to_device(a, device))
    assert L.shape == [n, n] and U.shape == [n, n] and is_permutation(rp, n) and is_permutation(cp, n)
    l, u = host(L), host(U)
    assert (np.diag(l) == 1.0).all() and (np.triu(l, 1) == 0.0).all() and (np.tril(u, -1) == 0.0).all()
    assert_reconstructs(f64(l) @ u, a[rp][:, cp], np.linalg.norm(np.abs(f64(l)) @ np.abs(u)), n)
    # The first pivot is the unique largest entry.
    b = np.array([[1, 2, 0.5], [0.25, 3, 1], [2, 9, 1.5]], dtype=np.float32)
    _, _, rp, cp = pd.full_piv_lu(to_device(b, device))
    assert rp[0] == 2 and cp[0] == 1
    L, U, rp, cp = pd.full_piv_lu(to_device(np.zeros((0, 0)), device))
    assert (L.shape, U.shape, rp, cp) == ([0, 0], [0, 0], [], [])


def test_full_piv_lu_of_a_rank_deficient_matrix(device):
    a = np.array([[1, 2, 3], [2, 4, 6], [1, 0, 1]], dtype=np.float32)  # rank 2
    L, U, rp, cp = pd.full_piv_lu(to_device(a, device))
    l, u = host(L), host(U)
    assert_reconstructs(f64(l) @ u, a[rp][:, cp], np.linalg.norm(np.abs(f64(l)) @ np.abs(u)), 3)


def test_col_piv_qr(device, rng):
    m, n = 9, 5
    a = random_matrix(rng, m, n)
    a[:, 1] *= 10  # the second column has the largest norm
    Q, R, perm = pd.col_piv_qr(to_device(a, device))
    assert Q.shape == [m, m] and R.shape == [m, n] and is_permutation(perm, n) and perm[0] == 1
    q, r = host(Q), host(R)
    assert (np.tril(r, -1) == 0.0).all()
    # Column pivoting keeps |R| non-increasing down the diagonal.
    assert (np.abs(np.diag(r))[:-1] >= np.abs(np.diag(r))[1:]).all()
    assert_orthonormal_columns(q)
    assert_reconstructs(f64(q) @ r, a[:, perm], np.linalg.norm(a), m)
    Q, R, perm = pd.col_piv_qr(to_device(random_matrix(rng, 3, 2), device))
    assert Q.shape == [3, 3] and R.shape == [3, 2] and is_permutation(perm, 2)


def test_col_piv_qr_edge_shapes(device):
    Q, R, perm = pd.col_piv_qr(to_device(np.zeros((3, 0)), device))
    assert host(Q).tolist() == np.eye(3).tolist() and R.shape == [3, 0] and perm == []
    Q, R, perm = pd.col_piv_qr(to_device(np.zeros((0, 0)), device))
    assert (Q.shape, R.shape, perm) == ([0, 0], [0, 0], [])


def test_bunch_kaufman(device, rng):
    n = 10
    a = symmetric_matrix(rng, n)
    a[0, 0] = a[1, 1] = 0.0  # forces a 2 × 2 pivot somewhere near the top
    L, D, perm = pd.bunch_kaufman(to_device(a, device))
    assert L.shape == [n, n] and D.shape == [n, n] and is_permutation(perm, n)
    l, d = host(L), host(D)
    assert (np.diag(l) == 1.0).all() and (np.triu(l, 1) == 0.0).all()
    # D is block diagonal with symmetric 2 × 2 blocks that never touch.
    assert (np.tril(d, -2) == 0.0).all() and (np.triu(d, 2) == 0.0).all() and (d == d.T).all()
    sub = np.flatnonzero(np.diag(d, -1))
    assert not (np.diff(sub) == 1).any()
    scale = np.linalg.norm(np.abs(f64(l)) @ np.abs(d) @ np.abs(l.T))
    assert_reconstructs(f64(l) @ d @ l.T, a[perm][:, perm], scale, n)
    L, D, perm = pd.bunch_kaufman(to_device(np.zeros((0, 0)), device))
    assert (L.shape, D.shape, perm) == ([0, 0], [0, 0], [])


# ---- SVD, eigenvalues, Schur ----------------------------------------------------------


@pytest.mark.parametrize("m, n", [(3, 2), (2, 3), (9, 5), (5, 9)])
def test_svd_and_singular_values(device, rng, m, n):
    a = random_matrix(rng, m, n)
    A = to_device(a, device)
    k = min(m, n)
    U, S, Vt = pd.svd(A)
    assert U.shape == [m, k] and S.shape == [k] and Vt.shape == [k, n]
    u, s, vt = host(U), host(S), host(Vt)
    assert (s >= 0).all() and (s[:-1] >= s[1:]).all()
    assert_orthonormal_columns(u)
    assert_orthonormal_columns(vt.T)
    assert_reconstructs(f64(u) * s @ vt, a, np.linalg.norm(a), max(m, n))
    # Singular values are perfectly conditioned: each within c·n·u·‖A‖₂ of the exact one.
    exact = np.linalg.svd(f64(a), compute_uv=False)
    bound = C * max(m, n) * EPS * exact[0]
    assert np.abs(s - exact).max() <= bound
    sv = pd.singular_values(a=A)
    assert sv.shape == [k] and np.abs(host(sv) - exact).max() <= bound
    assert (host(A) == a).all()


@pytest.mark.parametrize("m, n", [(300, 300), (400, 240), (240, 400)])
def test_singular_values_hold_what_the_bands_hold(device, m, n):
    # The values-only reduction to bidiagonal form holds each value to about one unit of
    # 2⁻²⁴·σ_max at these orders (the one with vectors to about four), and finding the bands'
    # values must not lose more: a QR iteration in f32 on the bands lost up to 260 units here
    # (float32 LAPACK's values-only route about 12).
    a = np.random.default_rng(m + n).standard_normal((m, n)).astype(np.float32)
    A = to_device(a, device)
    exact = np.linalg.svd(f64(a), compute_uv=False)
    assert np.abs(f64(host(pd.singular_values(A))) - exact).max() <= 4 * EPS * exact[0]
    assert np.abs(f64(host(pd.svd(A)[1])) - exact).max() <= 16 * EPS * exact[0]


@pytest.mark.parametrize("shape", [(3, 0), (0, 3), (0, 0)])
def test_svd_of_empty_operands(device, shape):
    A = to_device(np.zeros(shape), device)
    assert [x.shape for x in pd.svd(A)] == [[0, 0], [0], [0, 0]]
    assert pd.singular_values(A).shape == [0]


def test_eigenvalues(device, rng):
    rot = pd.eigenvalues(to_device([[0, -1], [1, 0]], device))
    assert rot.dtype == np.complex64 and rot.shape == (2,)
    assert rot.tolist() == [1j, -1j]
    diag = pd.eigenvalues(a=to_device(np.diag([3.0, -1.0, 2.0]), device))
    assert diag.tolist() == [3, -1, 2]
    n = 12
    a = random_matrix(rng, n, n)
    ours = pd.eigenvalues(to_device(a, device))
    exact = np.linalg.eigvals(f64(a))
    # Random matrices have well-separated eigenvalues; a few n·u·‖A‖ apart at most.
    tol = 100 * n * EPS * np.linalg.norm(a)
    assert all(np.abs(exact - z).min() <= tol for z in ours)
    assert all(np.abs(ours - z).min() <= tol for z in exact)
    # Complex pairs come as (λ, conj λ), the non-negative imaginary part first.
    i = 0
    while i < n:
        if ours[i].imag != 0:
            assert ours[i].imag > 0 and ours[i + 1] == np.conj(ours[i])
            i += 2
        else:
            i += 1


def test_eigenvalues_array_owns_its_data(backend):
    dev = pd.Device(backend)
    A = to_device(np.diag([1.0, 2.0]), dev)
    values = pd.eigenvalues(A)
    empty = pd.eigenvalues(to_device(np.zeros((0, 0)), dev))
    del A, dev
    gc.collect()
    assert values.flags.writeable and values.base is not None
    values[0] = 5 + 1j
    assert values.tolist() == [5 + 1j, 2]
    assert empty.dtype == np.complex64 and empty.shape == (0,)


def test_symmetric_eigen(device, rng):
    values, vectors = pd.symmetric_eigen(to_device(np.diag([3.0, 1.0, 2.0]), device))
    assert values.tolist() == [1.0, 2.0, 3.0]
    assert (np.abs(host(vectors)) == np.eye(3)[:, [1, 2, 0]]).all()
    n = 12
    a = symmetric_matrix(rng, n)
    values, vectors = pd.symmetric_eigen(a=to_device(a, device))
    assert values.shape == [n] and vectors.shape == [n, n]
    w, v = host(values), host(vectors)
    assert (w[:-1] <= w[1:]).all()
    exact = np.linalg.eigvalsh(f64(a))
    assert np.abs(w - exact).max() <= C * n * EPS * np.abs(exact).max()
    assert_orthonormal_columns(v)
    assert_reconstructs(f64(a) @ v, f64(v) * w, np.linalg.norm(a), n)
    values, vectors = pd.symmetric_eigen(to_device(np.zeros((0, 0)), device))
    assert values.shape == [0] and vectors.shape == [0, 0]


def assert_standard_quasi_triangular(t):
    assert (np.tril(t, -2) == 0.0).all()
    sub = np.flatnonzero(np.diag(t, -1))
    assert not (np.diff(sub) == 1).any(), "2 × 2 blocks never touch"
    for i in sub:  # a complex pair: equal diagonal, off-diagonals of opposite signs
        assert t[i, i] == t[i + 1, i + 1] and t[i, i + 1] * t[i + 1, i] < 0


def test_schur(device, rng):
    upper = np.triu(random_matrix(rng, 5, 5))
    Q, T = pd.schur(to_device(upper, device))
    q, t = host(Q), host(T)
    assert (np.tril(t, -1) == 0.0).all()
    assert np.allclose(np.sort(np.diag(t)), np.sort(np.diag(upper)), atol=C * 5 * EPS * np.abs(upper).max())
    assert_reconstructs(f64(q) @ t @ q.T, upper, np.linalg.norm(upper), 5)
    n = 12
    a = random_matrix(rng, n, n)
    Q, T = pd.schur(a=to_device(a, device))
    assert Q.shape == [n, n] and T.shape == [n, n]
    q, t = host(Q), host(T)
    assert_standard_quasi_triangular(t)
    assert_orthonormal_columns(q)
    assert_reconstructs(f64(q) @ t @ q.T, a, np.linalg.norm(a), n, c=4 * C)
    assert [x.shape for x in pd.schur(to_device(np.zeros((0, 0)), device))] == [[0, 0], [0, 0]]


# ---- Hessenberg and bidiagonal reductions --------------------------------------------


def test_hessenberg(device, rng):
    for n in (4, 12):
        a = random_matrix(rng, n, n)
        Q, H = pd.hessenberg(to_device(a, device))  # (Q, H), unlike SciPy's (H, Q)
        assert Q.shape == [n, n] and H.shape == [n, n]
        q, h = host(Q), host(H)
        assert (np.tril(h, -2) == 0.0).all()
        assert_orthonormal_columns(q)
        assert_reconstructs(f64(q) @ h @ q.T, a, np.linalg.norm(a), n)
        # The reduction is unique up to signs once Q's first column is e₁ (SciPy's too).
        h_ref = scipy.linalg.hessenberg(f64(a))
        assert np.allclose(np.abs(h), np.abs(h_ref), atol=C * n * EPS * np.linalg.norm(a))
    assert [x.shape for x in pd.hessenberg(a=to_device(np.zeros((0, 0)), device))] == [[0, 0], [0, 0]]


@pytest.mark.parametrize("m, n", [(4, 3), (9, 9), (12, 5)])
def test_bidiagonalize(device, rng, m, n):
    a = random_matrix(rng, m, n)
    U, B, V = pd.bidiagonalize(to_device(a, device))
    assert U.shape == [m, m] and B.shape == [m, n] and V.shape == [n, n]
    u, b, v = host(U), host(B), host(V)
    assert (np.tril(b, -1) == 0.0).all() and (np.triu(b, 2) == 0.0).all()
    assert_orthonormal_columns(u)
    assert_orthonormal_columns(v)
    assert_reconstructs(f64(u) @ b @ v.T, a, np.linalg.norm(a), m)
    # Orthogonal transformations keep the singular values.
    assert np.allclose(np.linalg.svd(f64(b), compute_uv=False), np.linalg.svd(f64(a), compute_uv=False),
                       atol=C * m * EPS * np.linalg.norm(a))


def test_bidiagonalize_edge_shapes(device):
    U, B, V = pd.bidiagonalize(to_device(np.zeros((3, 0)), device))
    assert host(U).tolist() == np.eye(3).tolist() and B.shape == [3, 0] and V.shape == [0, 0]
    assert [x.shape for x in pd.bidiagonalize(to_device(np.zeros((0, 0)), device))] == [[0, 0]] * 3
    with pytest.raises(RuntimeError) as info:
        pd.bidiagonalize(to_device(np.ones((2, 3)), device))
    assert str(info.value) == "kernel dispatch failed: Bidiagonalization requires m ≥ n, got shape [2, 3]"


# ---- Pseudo-inverse and matrix exponential -------------------------------------------


def test_pinv(device, rng):
    a = random_matrix(rng, 5, 7)
    A = to_device(a, device)
    exact = np.linalg.pinv(f64(a))
    kappa = np.linalg.cond(f64(a))
    for X in (A.pinv(), pd.pinv(A), pd.pinv(a=A)):
        assert X.shape == [7, 5]
        # Perturbation theory of the pseudo-inverse: relative error ≲ κ·n·u.
        assert np.linalg.norm(host(X) - exact) <= C * 7 * EPS * kappa * np.linalg.norm(exact)
    # Rank 2 in exact arithmetic: the Moore–Penrose conditions hold to f32 accuracy.
    r = np.array([[1, 2, 0, 1], [0, 1, 1, 1], [1, 3, 1, 2], [2, 5, 1, 3], [1, 1, -1, 0]], dtype=np.float32)
    x = host(pd.pinv(to_device(r, device)))
    tol = 1e-4 * np.linalg.norm(r) * np.linalg.norm(x)  # a few hundred n·u relative
    ax, xa = f64(r) @ x, f64(x) @ r
    assert np.linalg.norm(ax @ r - r) <= tol * np.linalg.norm(r)
    assert np.linalg.norm(xa @ x - x) <= tol * np.linalg.norm(x)
    assert np.linalg.norm(ax - ax.T) <= tol and np.linalg.norm(xa - xa.T) <= tol
    assert np.allclose(x, np.linalg.pinv(f64(r)), atol=1e-4 * np.linalg.norm(x))


def test_pinv_of_empty_and_shared_operands(device):
    assert pd.pinv(to_device(np.zeros((0, 4)), device)).shape == [4, 0]
    assert to_device(np.zeros((4, 0)), device).pinv().shape == [0, 4]
    flat = pd.Array([1, 2, 3, 4, 5, 6], device)
    m = flat.reshape([2, 3])  # shares the storage of `flat`
    x = m.pinv()
    assert x.shape == [3, 2]
    assert np.allclose(host(x), np.linalg.pinv(np.arange(1, 7).reshape(2, 3)), atol=1e-5)
    assert flat.tolist() == [1, 2, 3, 4, 5, 6] and m.tolist() == [1, 2, 3, 4, 5, 6]


@pytest.mark.parametrize("m, n", [(100_000, 3), (3, 100_000)])
def test_svd_and_pinv_of_long_matrices(device, m, n):
    # Least squares on long data: the thin factors only, in memory of the order of the
    # input, and NumPy's answers in float64.
    a = np.random.default_rng(26).normal(size=(m, n)).astype(np.float32)
    A = to_device(a, device)
    k = min(m, n)
    U, S, Vt = pd.svd(A)
    assert U.shape == [m, k] and S.shape == [k] and Vt.shape == [k, n]
    u, s, vt = host(U), host(S), host(Vt)
    assert_orthonormal_columns(u)
    assert_orthonormal_columns(vt.T)
    assert_reconstructs(f64(u) * s @ vt, a, np.linalg.norm(a), max(m, n))
    exact = np.linalg.svd(f64(a), compute_uv=False)
    assert np.abs(s - exact).max() <= C * max(m, n) * EPS * exact[0]
    x = host(pd.pinv(A))
    assert x.shape == (n, m)
    expected = np.linalg.pinv(f64(a))
    kappa = exact[0] / exact[-1]
    assert np.linalg.norm(x - expected) <= C * max(m, n) * EPS * kappa * np.linalg.norm(expected)


def test_pinv_whose_smallest_reciprocal_exceeds_the_range(device):
    # 1/σmin is beyond the f32 range, yet every entry of the pseudo-inverse fits: the
    # result comes back and matches NumPy's.
    q1, _ = np.linalg.qr(np.random.default_rng(7).normal(size=(4, 4)))
    q2, _ = np.linalg.qr(np.random.default_rng(8).normal(size=(4, 4)))
    a = ((q1 * np.array([4.0, 3.0, 2.0, 0.28])) @ q2.T * 1e-38).astype(np.float32)
    exact_s = np.linalg.svd(f64(a), compute_uv=False)
    expected = np.linalg.pinv(f64(a))
    f32_max = float(np.finfo(np.float32).max)
    assert 1.0 / exact_s[-1] > f32_max and np.abs(expected).max() < f32_max
    x = host(pd.pinv(to_device(a, device)))
    # Entries of 1e-38 carry about 2^-21 relative accuracy among the subnormals; the
    # condition number (about 14) multiplies it.
    assert np.abs(x - expected).max() <= 1e-4 * np.abs(expected).max()


# Matrices whose singular values leave the f32 range at either end. Singular values beyond
# it are +inf and pseudo-inverse entries beyond it ±inf, those below it subnormal or zero;
# the rank stays that of the power-of-two scaled copy.
RANGE_CASES = {
    "constant 1.71e38": (np.full((2, 2), 1.71e38), 1),
    "near-singular at 3e38": (np.array([[3e38, 3e38], [3e38, 3e38 * (1 - 1e-5)]]), 2),
    "3 x 2 at 3e38": (np.full((3, 2), 3e38), 1),
    "Gaussian 4 x 3 at 1e38": (np.random.default_rng(21).normal(size=(4, 3)) * 1e38, 3),
    "Gaussian 3 x 5 at 1e38": (np.random.default_rng(22).normal(size=(3, 5)) * 1e38, 3),
    "diag(1e-38, 1e-39)": (np.diag([1e-38, 1e-39]), 2),
    "[[1e-39]]": (np.array([[1e-39]]), 1),
    "subnormal 2 x 3": (np.random.default_rng(23).normal(size=(2, 3)) * 1e-41, 2),
}


@pytest.mark.parametrize("case", RANGE_CASES.values(), ids=RANGE_CASES.keys())
def test_singular_values_and_pinv_over_the_whole_float32_range(device, case):
    a, rank = case
    a = a.astype(np.float32)
    x = to_device(a, device)
    assert x.matrix_rank() == rank
    s = f64(host(pd.singular_values(x)))
    exact_s = np.linalg.svd(f64(a), compute_uv=False)
    with np.errstate(over="ignore"):
        want_s = exact_s.astype(np.float32).astype(np.float64)
    big = np.isinf(want_s)
    assert np.array_equal(np.isinf(s), big)
    # The finite ones to the SVD's accuracy relative to σmax (the copy's rounding).
    top = exact_s[0]
    assert np.all(np.abs(s[~big] - exact_s[~big]) <= 1e-5 * top + 2.0**-149)

    p = f64(host(pd.pinv(x)))
    u, sv, vt = np.linalg.svd(f64(a))
    inv = np.where(np.arange(len(sv)) < rank, 1.0 / np.where(sv > 0, sv, 1.0), 0.0)
    exact_p = (vt.T[:, : len(sv)] * inv) @ u[:, : len(sv)].T
    with np.errstate(over="ignore"):
        want_p = exact_p.astype(np.float32).astype(np.float64)
    assert np.array_equal(np.isinf(p), np.isinf(want_p)) and np.array_equal(p[np.isinf(p)], want_p[np.isinf(p)])
    finite = ~np.isinf(want_p)
    scale = np.abs(exact_p[finite]).max(initial=0.0)
    # Condition up to 1e5 (the near-singular case) times f32 rounding, and subnormals'
    # absolute spacing.
    assert np.all(np.abs(p[finite] - exact_p[finite]) <= 1e-2 * scale + 2.0**-148)
    if np.all(finite):
        # Each product term p·a is near 1 while the entries lie far apart: trace(A⁺·A) = rank.
        trace = np.trace(p @ f64(a)) if a.shape[0] >= a.shape[1] else np.trace(f64(a) @ p)
        assert round(trace) == rank


# Factors the device cannot hold, by backend: 8192 × 1 gives a Q of 8192² f32 (256 MiB,
# past WebGPU's largest buffer here), [65536, 0] one of 16 GiB (past the stand-in CUDA
# driver's total memory too).
OVERSIZED_FACTORS = {
    "wgpu": [("col_piv_qr", (8192, 1)), ("bidiagonalize", (8192, 1)),
             ("col_piv_qr", (65536, 0)), ("bidiagonalize", (65536, 0))],
    "cuda": [("col_piv_qr", (65536, 0)), ("bidiagonalize", (65536, 0)), ("qr", (65536, 0))],
}


@pytest.mark.parametrize("backend_name", ["wgpu", "cuda"])
def test_oversized_factors_are_refused_before_host_work(request, backend_name):
    device = request.getfixturevalue(f"{backend_name}_device")
    for name, shape in OVERSIZED_FACTORS[backend_name]:
        a = to_device(np.ones(shape, dtype=np.float32), device)
        errors = []

        def call():
            try:
                getattr(pd, name)(a)
            except RuntimeError as e:
                errors.append(str(e))

        growth = peak_rss_growth(call)
        assert len(errors) == 1 and errors[0].startswith("accelerator allocation failed: "), (name, shape, errors)
        assert growth < 8 * 2**20, (name, shape, growth)


@pytest.mark.parametrize("name", ["qr", "col_piv_qr", "bidiagonalize"])
def test_cuda_q_past_the_device_memory(cuda_device, name):
    # Q of 100000² f32 (40 GB) cannot exist on the device: every route refuses it with the
    # same message before any device work, never with the driver's allocation code.
    a = to_device(np.random.default_rng(6).normal(size=(100_000, 6)).astype(np.float32), cuda_device)
    with pytest.raises(RuntimeError) as info:
        getattr(pd, name)(a)
    assert re.fullmatch(
        r"accelerator allocation failed: a CUDA buffer of 40000000000 bytes exceeds the device's total memory of "
        r"\d+ bytes", str(info.value)), str(info.value)


@pytest.mark.parametrize("name, shape", [("col_piv_qr", (0, 2**62)), ("col_piv_qr", (2**40, 0)),
                                         ("bidiagonalize", (2**40, 0))])
def test_factor_sizes_beyond_the_address_space(device, name, shape):
    # The round trip sizes its results with checked arithmetic: an impossible size is
    # the host algorithm's overflow error, never a wrapped size or a stop.
    prefix = {"col_piv_qr": "ColPivQR decomposition failed", "bidiagonalize": "Bidiagonalization failed"}[name]
    a = pd.Array([], device).reshape(list(shape))
    with pytest.raises(RuntimeError) as info:
        getattr(pd, name)(a)
    assert str(info.value) == (
        f"kernel dispatch failed: {prefix}: Arithmetic overflow in layout calculations: layout shape product"
    )


def test_permutation_longer_than_any_device_array(device):
    # An empty [0, 2**31] operand has a permutation of 2**31 columns: held to the device's
    # largest array like a factor and refused before the host fills gigabytes with it.
    a = pd.Array([], device).reshape([0, 2**31])
    info = []
    growth = peak_rss_growth(lambda: info.append(pytest.raises(RuntimeError, pd.col_piv_qr, a)))
    assert str(info[0].value).startswith("accelerator allocation failed: ")
    assert growth < 8 * 2**20
    # A permutation as long as an operand row the device holds is still computed.
    q, r, perm = pd.col_piv_qr(to_device(np.arange(1, 6, dtype=np.float32).reshape(1, 5), device))
    assert sorted(perm) == list(range(5)) and perm[0] == 4


def test_matexp(device, rng):
    n = 6
    a = (random_matrix(rng, n, n) / 2).astype(np.float32)
    A = to_device(a, device)
    exact = scipy.linalg.expm(f64(a))
    # Scaling and squaring in f32: the error grows with ‖A‖ through the squarings;
    # c·n·u·e^‖A‖ bounds it for ‖A‖ of a few units.
    bound = 4 * C * n * EPS * math.exp(np.linalg.norm(a, 2)) * np.linalg.norm(exact)
    for E in (A.matexp(), pd.matexp(A), pd.matexp(a=A)):
        assert E.shape == [n, n]
        assert np.linalg.norm(host(E) - exact) <= bound
    assert pd.matexp(to_device(np.zeros((3, 3)), device)).tolist() == np.eye(3).ravel().tolist()
    assert pd.matexp(to_device(np.zeros((0, 0)), device)).shape == [0, 0]
    assert to_device(np.zeros((0, 0)), device).matexp().shape == [0, 0]
    assert (host(A) == a).all()


# ---- Refusals ------------------------------------------------------------------------

FUNCTIONS = [
    "cholesky", "lu", "hessenberg", "full_piv_lu", "bidiagonalize", "qr", "col_piv_qr", "svd",
    "symmetric_eigen", "singular_values", "schur", "bunch_kaufman", "matexp", "pinv", "eigenvalues",
]
SQUARE = {"cholesky", "lu", "hessenberg", "full_piv_lu", "symmetric_eigen", "schur", "bunch_kaufman", "eigenvalues"}


def shape_message(name):
    if name == "matexp":
        return "matexp requires a square 2D matrix"
    return f"{name} requires a {'square ' if name in SQUARE else ''}2D matrix"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_shape_refusals_of_the_module_functions(device, name):
    f = getattr(pd, name)
    shapes = [[4], [1, 2, 2]] + ([[2, 3], [3, 2]] if name in SQUARE or name == "matexp" else [])
    for shape in shapes:
        a = pd.Array([0.0] * math.prod(shape), device).reshape(shape)
        with pytest.raises(ValueError) as info:
            f(a)
        assert str(info.value) == shape_message(name)


def test_shape_refusals_of_the_methods(wgpu_device):
    flat = pd.Array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], wgpu_device)
    cases = [
        (flat.pinv, "pinv requires a 2D array"),
        (lambda: pd.pinv(flat), "pinv requires a 2D matrix"),
        (flat.matexp, "matexp requires a 2D array"),
        (flat.reshape([2, 3]).matexp, "matexp requires a square matrix, got shape [2, 3]"),
        (lambda: pd.matexp(flat.reshape([2, 3])), "matexp requires a square 2D matrix"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize("name", ["qr", "col_piv_qr", "bidiagonalize", "svd", "singular_values", "pinv"])
def test_layout_arithmetic_of_the_rectangular_functions(device, name):
    # [2**63, 0] holds no element but its row count does not fit a signed size.
    a = pd.Array([], device).reshape([2**63, 0])
    with pytest.raises(ValueError) as info:
        getattr(pd, name)(a)
    assert str(info.value) == "Arithmetic overflow in layout calculations: C-contiguous dimension conversion"


def test_element_counts_beyond_the_address_range(device):
    # Factors of m × m for an empty operand of 2**40 rows cannot exist: refused, never
    # wrapped around.
    a = pd.Array([], device).reshape([2**40, 0])
    for f in (pd.qr, pd.col_piv_qr, pd.bidiagonalize):
        with pytest.raises(RuntimeError):
            f(a)
    with pytest.raises(RuntimeError) as info:
        pd.bidiagonalize(a)
    assert str(info.value) == (
        "kernel dispatch failed: Bidiagonalization failed: Arithmetic overflow in layout calculations: "
        "layout shape product"
    )
    assert [x.shape for x in pd.svd(a)] == [[0, 0], [0], [0, 0]]
    assert a.pinv().shape == [0, 2**40]


# Runs in a child interpreter: the stand-in CUDA driver takes its memory size from the
# environment when it loads. Its device is made large enough to pass the capacity check,
# and the address space too small for the factor, so the host allocation is the refusal.
_REFUSED_HOST_ALLOCATION = r"""
import resource
import pydravent as pd

a = pd.Array([], pd.Device("cuda")).reshape([65536, 0])
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + 2**30, resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    pd.col_piv_qr(a)
    raise SystemExit("a Q factor of 16 GiB was built")
except MemoryError as e:
    print(e)
"""


# AddressSanitizer's operator new ends the process on a refused request instead of throwing,
# and its shadow memory does not fit under the address-space limit this test sets.
@pytest.mark.skipif(under_address_sanitizer(), reason="refused allocations abort under AddressSanitizer")
def test_refused_host_allocation_says_what(cuda_device):
    env = dict(os.environ, DRAVENT_CUDA_STANDIN=f"memory={2**40}")
    out = subprocess.run([sys.executable, "-c", _REFUSED_HOST_ALLOCATION], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "cannot allocate 17179869184 bytes for the Q factor"


def test_argument_errors(wgpu_device):
    a = pd.Array([1.0], wgpu_device).reshape([1, 1])
    cases = [
        (lambda: pd.lu(), "lu() missing 1 required positional argument: 'a'", None),
        (lambda: pd.svd(a, a), "svd() takes 1 positional arguments but 2 were given", None),
        (lambda: pd.schur(b=a), "schur() got an unexpected keyword argument 'b'", None),
        (lambda: pd.qr(a, a=a), "qr() got multiple values for argument 'a'", None),
        (lambda: pd.cholesky(wgpu_device), "'Device' object is not an instance of 'Array'", "a"),
        (lambda: pd.eigenvalues([[1.0]]), "'list' object is not an instance of 'Array'", "a"),
        (lambda: pd.pinv(None), "'None' is not an instance of 'Array'", "a"),
        (lambda: a.pinv(1), "Array.pinv() takes no arguments (1 given)", None),
    ]
    for call, message, note in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


# The entries' texts around the host error; what the host says inside is its own.
NON_FINITE = {
    "lu": "LU panel factorisation failed: entry 1 is non-finite (NaN)",
    # (1, 0): cholesky reads only the lower triangle.
    "cholesky": "Cholesky panel factorisation failed: entry 2 is non-finite (NaN)",
    "qr": "QR panel factorisation failed: entry 1 is non-finite (NaN)",
    "full_piv_lu": "FullPivLU decomposition failed: ",
    "col_piv_qr": "ColPivQR decomposition failed: ",
    "bunch_kaufman": "Bunch-Kaufman decomposition failed: ",
    "svd": "SVD decomposition failed: ",
    "singular_values": "Singular values failed: ",
    "eigenvalues": "General eigenvalues failed: ",
    "symmetric_eigen": "Symmetric eigendecomposition failed: ",
    "schur": "Schur decomposition failed: ",
    "hessenberg": "Hessenberg reduction failed: ",
    "bidiagonalize": "Bidiagonalization failed: ",
    "pinv": "Pseudoinverse failed: Storage error: SVD input contains a non-finite value",
    "matexp": "Matrix exponential failed: Storage error: matrix exponential requires finite entries",
}


def test_non_finite_operands(device):
    for bad in (math.nan, math.inf):
        a = np.array([[1.0, bad], [bad, 3.0]], dtype=np.float32)
        A = to_device(a, device)
        for name, text in NON_FINITE.items():
            with pytest.raises(RuntimeError) as info:
                getattr(pd, name)(A)
            message = str(info.value)
            if bad == math.inf and name in ("lu", "cholesky", "qr"):
                text = text.replace("NaN", "inf")
            assert message.startswith("kernel dispatch failed: " + text), (name, message)
        with pytest.raises(RuntimeError):
            A.pinv()
        with pytest.raises(RuntimeError):
            A.matexp()
        assert np.array_equal(host(A), a, equal_nan=True)


def test_non_symmetric_operands(device):
    a = np.array([[1.0, 2.0], [-2.0, 1.0]], dtype=np.float32)
    A = to_device(a, device)
    for name, text in (("symmetric_eigen", "Symmetric eigendecomposition failed: "),
                       ("bunch_kaufman", "Bunch-Kaufman decomposition failed: ")):
        with pytest.raises(RuntimeError) as info:
            getattr(pd, name)(A)
        assert str(info.value).startswith("kernel dispatch failed: " + text)
    assert (host(A) == a).all()


def test_operands_are_never_written(device, rng):
    a = spd_matrix(rng, 6)  # symmetric positive-definite: every function accepts it
    A = to_device(a, device)
    for name in FUNCTIONS:
        getattr(pd, name)(A)
        assert (host(A) == a).all(), name
    A.pinv(), A.matexp()
    assert (host(A) == a).all()


# ---- Devices -------------------------------------------------------------------------


def test_results_live_on_the_operands_device(backend, request, rng):
    own = request.getfixturevalue(f"{backend}_device")
    other = second_device(backend)
    a = random_matrix(rng, 4, 4)
    A = to_device(a, other)
    Q, R = pd.qr(A)
    assert_reconstructs(host(Q.matmul(R)), a, np.linalg.norm(a), 4)
    results = [Q, *pd.lu(A)[:2], *pd.svd(A), pd.matexp(A), A.pinv(), *pd.hessenberg(A)]
    stranger, stranger_vector = to_device(np.eye(4), own), to_device(np.ones(4), own)
    for r in results:
        with pytest.raises(RuntimeError) as info:
            r.matmul(stranger) if len(r.shape) == 2 else r.dot(stranger_vector)
        assert str(info.value) == "kernel dispatch failed: array operands belong to different devices"


def test_results_and_other_backends(wgpu_device, cuda_device, rng):
    a = random_matrix(rng, 3, 3)
    L, U, perm = pd.lu(to_device(a, cuda_device))
    Lw, Uw, perm_w = pd.lu(to_device(a, wgpu_device))
    assert perm == perm_w
    with pytest.raises(RuntimeError) as info:
        L.matmul(Uw)
    assert str(info.value) == "kernel dispatch failed: matmul operands belong to different backends"
    assert_reconstructs(host(L.matmul(U)), a[perm], np.linalg.norm(a), 3)


def test_results_outlive_operand_and_device(backend, rng):
    dev = pd.Device(backend)
    a = random_matrix(rng, 5, 3)
    U, B, V = pd.bidiagonalize(to_device(a, dev))
    del dev
    gc.collect()
    assert_reconstructs(host(U) @ host(B) @ host(V).T, a, np.linalg.norm(a), 5)


def test_other_threads_run_during_a_decomposition(device, rng):
    # With a switch interval far longer than the calls, the main thread can get the
    # interpreter lock while the worker is between entering and leaving `svd` only if the
    # call released it. The worker repeats the call until the main thread has looked, so
    # how late a loaded machine wakes the main thread does not matter.
    A = to_device(random_matrix(rng, 200, 200), device)
    started, stop = threading.Event(), []
    calls = {"entered": 0, "left": 0}

    def worker():
        started.set()
        while not stop:
            calls["entered"] += 1
            pd.svd(A)
            calls["left"] += 1

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        t = threading.Thread(target=worker)
        t.start()
        started.wait()
        ran_during_call = calls["entered"] > calls["left"]
        stop.append(True)
        t.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_during_call and calls["left"] >= 1


# ---- Registration --------------------------------------------------------------------

DOCS = {
    "hessenberg": "Hessenberg reduction on the GPU: returns `(Q, H)` with `A = Q H Qᵀ`,\n"
    "`H` upper-Hessenberg, `Q` orthogonal. Mirrors `scipy.linalg.hessenberg`\n(which returns `(H, Q)`).",
    "full_piv_lu": "Full-pivoting LU on the GPU: returns `(L, U, row_perm, col_perm)` with\n"
    "`A[row_perm][:, col_perm] = L U`, `L` unit-lower, `U` upper.",
    "bidiagonalize": "Bidiagonalization on the GPU: `A = U B Vᵀ` with `B` upper-bidiagonal,\n"
    "`U`/`V` orthogonal. Returns `(U, B, V)` for `A` of shape `[m, n]`\n(`U: [m, m]`, `B: [m, n]`, `V: [n, n]`).",
}


def test_registration():
    assert pd.__all__[25:40] == FUNCTIONS
    assert len(pd.__all__) == 45 and pd.__all__[-5:] == [
        "spmv", "spmv_many", "spmm", "uniform_with_seed", "normal_with_seed"]
    for name in FUNCTIONS:
        f = getattr(pd, name)
        assert f.__text_signature__ == "(a)" and f.__doc__ == DOCS.get(name), name
        assert f.__self__ is pd and f.__module__ == "pydravent"
    assert pd.Array.pinv.__text_signature__ == "($self)"
    assert pd.Array.pinv.__doc__ == (
        "Moore-Penrose pseudo-inverse of a 2-D matrix (shape `[cols, rows]`); singular values at or "
        "below 4.5 * log2(max(rows, cols)) * 2**-23 times the largest count as zero, as in matrix_rank.")
    assert pd.Array.matexp.__text_signature__ == "($self)"
    assert pd.Array.matexp.__doc__ == "Matrix exponential `expm(A)` of a square matrix."
