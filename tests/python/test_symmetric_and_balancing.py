# Symmetric indefinite factorisation at scale, the symmetry test the two symmetric
# factorisations share, and eigenvalues of badly scaled matrices, each held against
# float32 LAPACK (SciPy on the same float32 input) with errors measured in float64.

import numpy as np
import pytest
import scipy.linalg
from scipy.optimize import linear_sum_assignment

import pydravent as pd
from ops_support import ULP, host, to_device


def f64(x):
    return np.asarray(x, dtype=np.float64)


def symmetric_gaussian(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return ((g + g.T) / 2).astype(np.float32)


# ---- Bunch–Kaufman against LAPACK's ldl -------------------------------------------------


@pytest.mark.parametrize("n", [200, 400, 800])
def test_bunch_kaufman_backward_error_matches_lapack(device, n):
    a = symmetric_gaussian(n, n)
    L, D, perm = pd.bunch_kaufman(to_device(a, device))
    a64 = f64(a)
    # bunch_kaufman: A[perm][:, perm] = L·D·Lᵀ; ldl: A = lu·d·luᵀ with lu a row
    # permutation of a unit lower triangle.
    ours = np.linalg.norm(a64[perm][:, perm] - f64(host(L)) @ f64(host(D)) @ f64(host(L)).T)
    lu, d, _ = scipy.linalg.ldl(a, lower=True)
    lapack = np.linalg.norm(a64 - f64(lu) @ f64(d) @ f64(lu).T)
    assert ours <= 10 * lapack, f"backward error {ours / np.linalg.norm(a64)} vs LAPACK {lapack / np.linalg.norm(a64)}"


# ---- One symmetry rule for both symmetric factorisations --------------------------------


def one_ulp_apart():
    # An entry above the diagonal one unit in the last place from its mirror, as a
    # product X·Xᵀ formed in f32 may leave it.
    a = symmetric_gaussian(6, 3)
    a[1, 4] = np.nextafter(a[1, 4], np.float32(np.inf))
    b = np.array([[2, 1], [1, 3]], dtype=np.float32)
    b[0, 1] = np.nextafter(b[0, 1], np.float32(0))
    return [a, b]


@pytest.mark.parametrize("a", one_ulp_apart(), ids=["6x6", "2x2"])
def test_one_ulp_asymmetry_is_accepted_by_both(device, a):
    assert (a != a.T).any()
    A = to_device(a, device)
    n = a.shape[0]
    values, vectors = pd.symmetric_eigen(A)
    v = f64(host(vectors))
    assert np.linalg.norm(v @ np.diag(f64(host(values))) @ v.T - a) <= 8 * n * ULP * np.linalg.norm(a)
    L, D, perm = pd.bunch_kaufman(A)
    l = f64(host(L))
    assert np.linalg.norm(l @ f64(host(D)) @ l.T - f64(a)[perm][:, perm]) <= 8 * n * ULP * np.linalg.norm(a)


def test_visible_asymmetry_is_refused_by_both(device):
    A = to_device([[2, 1], [1.5, 3]], device)
    for name, text in (("symmetric_eigen", "Symmetric eigendecomposition failed: Invalid input: symmetric "
                                           "eigensolver input is not symmetric at (0, 1)"),
                       ("bunch_kaufman", "Bunch-Kaufman decomposition failed: Storage error: "
                                         "Bunch-Kaufman requires a symmetric matrix")):
        with pytest.raises(RuntimeError) as info:
            getattr(pd, name)(A)
        assert str(info.value) == "kernel dispatch failed: " + text


# ---- Eigenvalues of badly scaled matrices --------------------------------------------


def scaled(seed, n, decades):
    g = np.random.default_rng(seed).standard_normal((n, n))
    d = np.diag(np.logspace(-decades, decades, n))
    return (d @ g @ np.linalg.inv(d)).astype(np.float32)


def companion(roots):
    p = np.poly(roots)
    c = np.zeros((len(roots), len(roots)))
    c[0] = -p[1:] / p[0]
    c[1:, :-1] = np.eye(len(roots) - 1)
    return c.astype(np.float32)


def worst_pairing_error(values, exact):
    # Nearest pairing of the two sets (an assignment, so no exact value is used twice).
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - exact[None, :])
    rows, cols = linear_sum_assignment(cost)
    return cost[rows, cols].max()


@pytest.mark.parametrize("a", [scaled(6, 6, 2), scaled(0, 10, 3), scaled(1, 10, 3),
                               companion(np.logspace(-3, 3, 10))],
                         ids=["6x6 over 4 decades", "10x10 over 6 decades (seed 0)",
                              "10x10 over 6 decades (seed 1)", "companion, roots 1e-3 to 1e3"])
def test_eigenvalues_of_badly_scaled_matrices(device, a):
    exact = np.linalg.eigvals(f64(a))
    ours = worst_pairing_error(pd.eigenvalues(to_device(a, device)), exact)
    lapack = worst_pairing_error(scipy.linalg.eigvals(a), exact)
    assert ours <= 100 * lapack, f"error {ours} vs LAPACK {lapack} (max |λ| {np.abs(exact).max()})"


def test_balancing_leaves_the_schur_form_orthogonal(device):
    # The Schur form keeps its orthogonal similarity on the same badly scaled input.
    a = scaled(6, 6, 2)
    Q, T = pd.schur(to_device(a, device))
    q, t = f64(host(Q)), f64(host(T))
    assert np.linalg.norm(q.T @ q - np.eye(6)) <= 8 * 6 * ULP
    assert np.linalg.norm(q @ t @ q.T - a) <= 8 * 6 * ULP * np.linalg.norm(a)
