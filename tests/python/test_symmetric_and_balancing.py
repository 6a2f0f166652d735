# Symmetric indefinite factorisation at scale, the symmetry test the two symmetric
# factorisations share, and eigenvalues of badly scaled matrices, each held against
# float32 LAPACK (SciPy on the same float32 input) with errors measured in float64.

import time
import warnings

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


def graded_chain(seed, kind, spread=None):
    """A random tridiagonal, pentadiagonal or cyclic matrix of order 6 to 59 graded by
    powers of two that drift along the diagonal (steps of about 2^±8). With `spread` the
    exponents are centred and clipped to ±spread, keeping the entries finite."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(6, 60))
    band = 2 if kind == "penta" else 1
    g = np.triu(np.tril(rng.standard_normal((n, n)), band), -band)
    if kind == "cyclic":
        g[0, -1], g[-1, 0] = rng.standard_normal(2)
    e = np.round(np.cumsum(rng.normal(0, 8, n)))
    if spread is not None:
        e = np.clip(e - e.mean(), -spread, spread)
    d = 2.0**e
    return (d[:, None] * g / d[None, :]).astype(np.float32)


def error_against_lapack(device, a):
    exact = np.linalg.eigvals(f64(a))
    ours = worst_pairing_error(pd.eigenvalues(to_device(a, device)), exact)
    lapack = worst_pairing_error(scipy.linalg.eigvals(a), exact)
    # Where LAPACK happens to be exact, the rounding of the largest eigenvalue to f32.
    return ours, max(lapack, ULP * np.abs(exact).max())


KINDS = ["tri", "penta", "cyclic"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", [7591, 2772, 7665, 5010])
def test_eigenvalues_of_graded_chains(device, seed, kind):
    # On a chain the scale moves one index per balancing sweep: late sweeps each gain
    # little but together resolve the small eigenvalues. Stopping on a small gain lost
    # 3 to 5 digits on such chains (7591 tridiagonal: 3.5e-2 of max|λ| against LAPACK's
    # 5.7e-5).
    ours, lapack = error_against_lapack(device, graded_chain(seed, kind))
    assert ours <= 10 * lapack, f"error {ours} vs LAPACK {lapack}"


# Over 1,500 seeds of each kind with entries within 1e±30, nine chains are over 30×
# LAPACK after balancing to convergence, each with the same error as under the rule before
# the early stop (which gave the same errors on every seed; the early stop put 37 more
# over). These are the ones among the first 300 seeds; their bounds are the measured
# ratios 52, 73 and 224 with a quarter's room.
OVER_30 = {(4, "tri"): 65, (98, "penta"): 90, (153, "penta"): 280}


def test_eigenvalues_of_a_sweep_of_graded_chains(device):
    worst = []
    for seed in range(300):
        for kind in KINDS:
            ours, lapack = error_against_lapack(device, graded_chain(seed, kind, spread=50))
            if ours > OVER_30.get((seed, kind), 30) * lapack:
                worst.append((seed, kind, ours, lapack))
    assert not worst


# ---- Upper Hessenberg matrices -----------------------------------------------------------


def hessenberg_form(n, seed):
    """The Hessenberg form of a Gaussian matrix, computed in float64 and rounded."""
    a = np.random.default_rng(seed).standard_normal((n, n)).astype(np.float32)
    return scipy.linalg.hessenberg(f64(a)).astype(np.float32)


def grcar(n):
    # Ones on the diagonal and the three superdiagonals, −1 on the first subdiagonal.
    return (np.triu(np.tril(np.ones((n, n)), 3)) - np.eye(n, k=-1)).astype(np.float32)


def gaussian_hessenberg(n, seed):
    return np.triu(np.random.default_rng(seed).standard_normal((n, n)), -1).astype(np.float32)


def own_hessenberg_form(n, seed):
    """The Hessenberg form the module itself gives of a Gaussian matrix, fed back."""
    a = np.random.default_rng(seed).standard_normal((n, n)).astype(np.float32)
    return lambda device: pd.hessenberg(to_device(a, device))[1]


HESSENBERG = {**{f"Hessenberg form of a Gaussian, order {n}": (lambda n=n: hessenberg_form(n, 7))
                 for n in (30, 56, 100, 200)},
              **{f"pd.hessenberg of a Gaussian, order {n}": (lambda n=n: own_hessenberg_form(n, 7))
                 for n in (56, 200)},
              "Gaussian upper Hessenberg, order 60": lambda: gaussian_hessenberg(60, 7),
              "Grcar, order 50": lambda: grcar(50)}


@pytest.mark.parametrize("make", HESSENBERG.values(), ids=HESSENBERG.keys())
def test_eigenvalues_of_hessenberg_matrices(device, make):
    # Balancing by the least sum of the off-diagonal magnitudes graded these by up to
    # 2^±38 (order 200) while their Frobenius norm barely moved or grew, and the
    # iteration lost up to every digit (0.54 of max|λ| at order 100). They are nearly
    # balanced as they stand: float32 LAPACK leaves them so and loses nothing.
    a = make()
    if callable(a):
        h = a(device)
        a = host(h)
    else:
        h = to_device(a, device)
    exact = np.linalg.eigvals(f64(a))
    ours = worst_pairing_error(pd.eigenvalues(h), exact)
    lapack = worst_pairing_error(scipy.linalg.eigvals(a), exact)
    assert ours <= 10 * lapack, f"error {ours} vs LAPACK {lapack} (max |λ| {np.abs(exact).max()})"


# ---- Graded matrices over the whole float32 range --------------------------------------


def graded_similarity(n, decades, seed=0):
    """D·B·D⁻¹ with B Gaussian and D = diag(10^linspace(−decades, decades, n)): entries
    from about 10^(−2·decades) to 10^(2·decades), every one a normal float32."""
    g = np.random.default_rng(seed).standard_normal((n, n))
    d = 10.0 ** np.linspace(-decades, decades, n)
    a = (d[:, None] * g / d[None, :]).astype(np.float32)
    assert np.abs(a).min() >= np.finfo(np.float32).tiny
    return a


def balanced_lapack_error(a, exact):
    # Float32 LAPACK on the matrix balanced beforehand (in float64, exact powers of two):
    # on the matrix as given it loses every digit of these.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # SciPy casts its unused permutation
        b, _ = scipy.linalg.matrix_balance(f64(a), permute=False)
    return worst_pairing_error(scipy.linalg.eigvals(b.astype(np.float32)), exact)


# Eigenvalues are computed on the host for both backends; order 1000 runs once.
GRADED = [(backend, n, decades) for backend in ("wgpu", "cuda")
          for n, decades in [(20, 5), (20, 16), (20, 17), (50, 18), (200, 12), (200, 18)]] + [("wgpu", 1000, 18)]


@pytest.mark.parametrize("backend_name, n, decades", GRADED)
def test_eigenvalues_of_graded_matrices_over_the_whole_range(request, backend_name, n, decades):
    # Scaled into the safe window before balancing, entries of 1e-32 beside 1e32 fell
    # below 2^-149 and every digit was lost (0.04 to 0.26 of max|λ|); balanced first,
    # they are as accurate as LAPACK on the balanced matrix.
    device = request.getfixturevalue(f"{backend_name}_device")
    a = graded_similarity(n, decades)
    exact = np.linalg.eigvals(f64(a))
    ours = worst_pairing_error(pd.eigenvalues(to_device(a, device)), exact)
    lapack = balanced_lapack_error(a, exact)
    assert ours <= 10 * lapack, f"error {ours} vs LAPACK on the balanced matrix {lapack} (max |λ| {np.abs(exact).max()})"


def stepped_chain(n, step, seed):
    """A tridiagonal chain: Gaussian diagonal, a[i, i+1] = c_i·2^(−step·i) and
    a[i+1, i] = c_i·2^(step·i) with c_i in [1, 2). The similarity diag(2^(step·i(i−1)/2))
    balances it into the symmetric chain with off-diagonals c_i, whose eigenvalues are
    the exact ones; its factors span 2^(step·(n−1)(n−2)/2), centred 2^±(half of that)."""
    rng = np.random.default_rng(seed)
    a = np.diag(rng.standard_normal(n))
    c = rng.uniform(1, 2, n - 1)
    i = np.arange(n - 1)
    a[i, i + 1] = c * 2.0 ** (-step * i)
    a[i + 1, i] = c * 2.0 ** (step * i)
    exact = scipy.linalg.eigvalsh_tridiagonal(np.diag(a), c)
    return a.astype(np.float32), exact.astype(np.complex128)


# (n, step): the factors the balancing needs, and the largest entry.
WITHIN_RANGE = {"factors 2^+-90, entries to 2^121": (4, 60), "factors 2^+-120, entries to 2^121": (5, 40),
                "factors 2^+-74, entries to 2^43": (8, 7)}


@pytest.mark.parametrize("seed", [0, 1])
@pytest.mark.parametrize("n, step", WITHIN_RANGE.values(), ids=WITHIN_RANGE.keys())
def test_eigenvalues_of_chains_whose_balancing_fits_the_range(device, n, step, seed):
    a, exact = stepped_chain(n, step, seed)
    ours = worst_pairing_error(pd.eigenvalues(to_device(a, device)), exact)
    lapack = max(balanced_lapack_error(a, exact), ULP * np.abs(exact).max())
    assert ours <= 10 * lapack, f"error {ours} vs LAPACK on the balanced matrix {lapack}"


# ---- Balancing as given: blocks near the top of the range, chains in any order ------


def exactly_balanced(a, e):
    """D⁻¹·A·D with D = diag(2^e), each entry scaled by the difference of its exponents
    in float64 (any span) and rounded to float32: exact, as every entry stays a normal
    float32 or zero."""
    e = np.asarray(e, np.int64)
    b = np.ldexp(f64(a), np.clip(e[None, :] - e[:, None], -2000, 2000).astype(np.int32))
    tiny = np.finfo(np.float32).tiny
    assert np.all((b == 0) | ((np.abs(b) >= tiny) & (np.abs(b) <= np.finfo(np.float32).max)))
    return b.astype(np.float32)


def module_error(device, a, exact):
    return worst_pairing_error(pd.eigenvalues(to_device(a, device)), exact)


def assert_as_accurate_as(device, a, balanced, exact=None):
    # Within 10× of the module's own error on the balanced form of the same matrix, or of
    # the rounding of the largest eigenvalue to f32 where that error happens to be 0. The
    # exact eigenvalues are float64's of the balanced form: on a matrix graded beyond the
    # float32 range float64 LAPACK's own balancing loses them too.
    if exact is None:
        exact = np.linalg.eigvals(f64(balanced))
    ours = module_error(device, a, exact)
    reference = max(module_error(device, balanced, exact), ULP * np.abs(exact).max())
    assert ours <= 10 * reference, f"error {ours} vs {reference} on the balanced form (max |λ| {np.abs(exact).max()})"


def near_the_top():
    # (matrix, the exponents of its balancing): 2 × 2 blocks whose eigenvalues are
    # carried by a subnormal entry beside one near the float32 maximum, a 3-ring of such
    # entries, and dense D·B·D⁻¹ (D of 2^±68) moved to the top of the range.
    cases = {
        "[[0, 3e38], [1e-45, 0]]": ([[0, 3e38], [1e-45, 0]], [0, -138]),
        "[[1, 3e38], [-1e-45, 1]]": ([[1, 3e38], [-1e-45, 1]], [0, -138]),
        "[[0, 1.5*2^125], [2^-149, 0]]": ([[0, 1.5 * 2.0**125], [2.0**-149, 0]], [0, -137]),
        "[[0, 1e38], [1e-40, 0]]": ([[0, 1e38], [1e-40, 0]], [0, -129]),
        "3-ring": ([[0, 3e38, 0], [0, 0, 2e-2], [2e-40, 0, 0]], [0, -131, -129]),
    }
    out = [pytest.param(np.array(m, np.float32), np.array(e), id=k) for k, (m, e) in cases.items()]
    for n in (2, 10, 200):
        g = np.random.default_rng(n).standard_normal((n, n))
        e = np.round(np.linspace(-68, 68, n))
        b = g * 2.0 ** (e[:, None] - e[None, :])
        a = (b * 2.0 ** (127 - np.ceil(np.log2(np.abs(b).max())))).astype(np.float32)
        out.append(pytest.param(a, e, id=f"dense D·B·D⁻¹ at the top, n = {n}"))
    return out


@pytest.mark.parametrize("a, e", near_the_top())
def test_eigenvalues_near_the_top_of_the_range(device, a, e):
    # Moved down into the safe window before balancing, the subnormal entries were flushed
    # ([[0, 3e38], [1e-45, 0]] gave 0, 0 for ±6.5e-4; dense n = 200, 0.03 of max|λ|).
    assert_as_accurate_as(device, a, exactly_balanced(a, e))


def linked_chain(n, step, seed, order=None):
    """A symmetric tridiagonal chain (Gaussian diagonal, links c_i in [1, 2)) made
    non-symmetric by links c_i·2^(∓step·(i+1)) above and below the diagonal, optionally
    with its indices permuted. Gives it, the symmetric chain in the same order (its
    balanced form) and the exact eigenvalues."""
    rng = np.random.default_rng(seed)
    d, c = rng.standard_normal(n), rng.uniform(1, 2, n - 1)
    i = np.arange(n - 1)
    a, s = np.diag(d), np.diag(d)
    a[i, i + 1], a[i + 1, i] = c * 2.0 ** (-step * (i + 1)), c * 2.0 ** (step * (i + 1))
    s[i, i + 1] = s[i + 1, i] = c
    p = np.arange(n) if order is None else np.random.default_rng(order).permutation(n)
    exact = scipy.linalg.eigvalsh_tridiagonal(d, c).astype(np.complex128)
    return a[p][:, p].astype(np.float32), s[p][:, p].astype(np.float32), exact


# (order, step): factors 2^(step·n(n−1)/2) apart, from 2^6 to 2^1305; the balancing of
# 1.0 gain per sweep stopped short of the longer ones (order 12, step 2: 0.14 of max|λ|;
# permuted order 10, step 6: complex pairs for real eigenvalues).
CHAINS = [(4, 1), (4, 16), (6, 16), (8, 8), (8, 12), (10, 6), (12, 2), (12, 3), (12, 8), (16, 6), (20, 1),
          (20, 4), (30, 1), (30, 3)]


@pytest.mark.parametrize("order", [None, 0, 1], ids=["in order", "permuted", "permuted again"])
@pytest.mark.parametrize("n, step", CHAINS, ids=[f"order {n}, step 2^{s}" for n, s in CHAINS])
def test_eigenvalues_of_linked_chains_in_any_order(device, n, step, order):
    a, symmetric, exact = linked_chain(n, step, n + step, order)
    assert_as_accurate_as(device, a, symmetric, exact)


def graded_sparse(n, spread, seed):
    """An irreducible sparse B (a cycle through the indices in random order and 2n more
    entries) graded by D = 2^e, e uniform integers in [−spread, spread] in no order; the
    entries the grading takes out of the normal float32 range are left out (with spread
    60 none is)."""
    rng = np.random.default_rng(seed)
    b = np.zeros((n, n))
    p = rng.permutation(n)
    b[p, np.roll(p, 1)] = rng.standard_normal(n)
    b[rng.integers(n, size=2 * n), rng.integers(n, size=2 * n)] = rng.standard_normal(2 * n)
    e = rng.integers(-spread, spread + 1, n)
    d = e[:, None] - e[None, :]
    a = np.where((d <= 126) & (d >= -125), b * 2.0 ** np.clip(d, -1000, 1000), 0.0)
    return a.astype(np.float32), e


@pytest.mark.parametrize("n, spread", [(10, 60), (30, 60), (100, 60), (30, 126), (200, 126)])
@pytest.mark.parametrize("seed", [0, 1])
def test_eigenvalues_of_graded_sparse_matrices(device, n, spread, seed):
    # With factors 2^±126 the grading spans far more than the float32 range, and the
    # balanced block's links are up to 2^252 apart before balancing.
    a, e = graded_sparse(n, spread, seed)
    assert_as_accurate_as(device, a, exactly_balanced(a, e))


# ---- Balancing factors of any span ---------------------------------------------------


def steep_chain(n, k, seed, diagonal=None, ones=False, permute=False):
    """The chain of order n with a[i, i+1] = c_i·2^-k_i and a[i+1, i] = c_i·2^k_i (c_i in
    [1, 2), or 1), a Gaussian diagonal unless one is given, its indices in order or
    permuted. Its balanced form is the symmetric chain with links c_i, so its factors
    span 2^Σk_i. Gives the chain, that form in the same order and the exact eigenvalues."""
    rng = np.random.default_rng(seed)
    k = np.broadcast_to(np.asarray(k, np.float64), (n - 1,))
    c = np.ones(n - 1) if ones else rng.uniform(1, 2, n - 1)
    d = rng.standard_normal(n) if diagonal is None else np.asarray(diagonal, np.float64)
    i = np.arange(n - 1)
    a, s = np.diag(d), np.diag(d)
    a[i, i + 1], a[i + 1, i] = c * 2.0**-k, c * 2.0**k
    s[i, i + 1] = s[i + 1, i] = c
    p = rng.permutation(n) if permute else np.arange(n)
    exact = scipy.linalg.eigvalsh_tridiagonal(d, c).astype(np.complex128)
    return a[p][:, p].astype(np.float32), s[p][:, p].astype(np.float32), exact


# (order, link exponents k_i, diagonal, links of 1): every one needs factors more than
# 2^1536 apart, each link inside the float32 range. The first is the documented chain (exact
# eigenvalues 2·cos(jπ/15)); the last but one has links in both directions at random.
STEEP_CHAINS = {
    "order 14, links 2^-+126, zero diagonal": (14, 126, np.zeros(14), True),
    "order 14, links 2^-+126, diagonal 1 to 14": (14, 126, np.arange(1.0, 15), True),
    "order 14, links 2^-+121 (2^1573)": (14, 121, None, False),
    "order 20, links 2^-+min(16(i+1), 125) (2^1948)": (20, np.minimum(16 * np.arange(1, 20), 125), None, False),
    "order 40, links 2^-+min(4(i+1), 125) (2^2984)": (40, np.minimum(4 * np.arange(1, 40), 125), None, False),
    "order 200, links 2^-+126 (2^25074)": (200, 126, None, False),
    "order 200, links 2^+-k, k uniform in [-126, 126]": (200, np.random.default_rng(5).integers(-126, 127, 199),
                                                         None, False),
    "order 200, links 2^-+126, zero diagonal": (200, 126, np.zeros(200), True),
}


@pytest.mark.parametrize("permute", [False, True], ids=["in order", "permuted"])
@pytest.mark.parametrize("n, k, diagonal, ones", STEEP_CHAINS.values(), ids=STEEP_CHAINS.keys())
def test_eigenvalues_of_chains_beyond_any_fixed_span(device, n, k, diagonal, ones, permute):
    # Factors were capped at 2^±768, and beyond 2^1536 eigenvalues came back wrong by any
    # size without an error (the documented chain of order 14: ±1.23e11 for ±1.956, orders
    # 15, 16 and 20 all zeros).
    a, symmetric, exact = steep_chain(n, k, n, diagonal, ones, permute)
    assert_as_accurate_as(device, a, symmetric, exact)


def steep_tree(n, seed):
    """A random tree (index i joined to one before it) with links c·2^∓k, c in [1, 2) and k
    uniform in [−126, 126], a Gaussian diagonal, its indices permuted. Gives it, its
    balanced form (the symmetric tree with links c) and the exact eigenvalues."""
    rng = np.random.default_rng(seed)
    a = np.diag(rng.standard_normal(n))
    s = a.copy()
    for i in range(1, n):
        j, c, k = rng.integers(0, i), rng.uniform(1, 2), rng.integers(-126, 127)
        a[j, i], a[i, j] = c * 2.0**-k, c * 2.0**k
        s[j, i] = s[i, j] = c
    p = rng.permutation(n)
    exact = np.linalg.eigvalsh(s).astype(np.complex128)
    return a[p][:, p].astype(np.float32), s[p][:, p].astype(np.float32), exact


@pytest.mark.parametrize("n, seed", [(12, 0), (60, 1), (200, 2)])
def test_eigenvalues_of_steep_trees(device, n, seed):
    a, symmetric, exact = steep_tree(n, seed)
    assert_as_accurate_as(device, a, symmetric, exact)


def beyond_the_range(n, span, seed):
    """D·G·D⁻¹ with G Gaussian and D = 2^e, e = round(linspace(−span/2, span/2)), formed
    exactly; the entries out of the normal float32 range left out, which leaves a band."""
    e = np.round(np.linspace(-span / 2, span / 2, n)).astype(np.int64)
    d = e[:, None] - e[None, :]
    g = np.random.default_rng(seed).standard_normal((n, n))
    a = np.where((d <= 126) & (d >= -125), np.ldexp(g, np.clip(d, -1000, 1000).astype(np.int32)), 0.0)
    return a.astype(np.float32), e


@pytest.mark.parametrize("n, span", [(60, 1700), (200, 3000)])
def test_eigenvalues_of_dense_similarities_beyond_any_fixed_span(device, n, span):
    a, e = beyond_the_range(n, span, n)
    assert_as_accurate_as(device, a, exactly_balanced(a, e))


# ---- The cost of balancing --------------------------------------------------------------


def drifting(n, rng):
    # Exponents that drift along the indices (steps N(0, 8)), centred and clipped to ±60.
    e = np.round(np.cumsum(rng.normal(0, 8, n)))
    return np.clip(e - np.round(e.mean()), -60, 60)


def chain_over_background(n, seed=0):
    """A symmetric Gaussian chain graded by drifting exponents over a dense Gaussian
    background of 2^-100."""
    rng = np.random.default_rng(seed)
    e = drifting(n, rng)
    t = np.diag(rng.standard_normal(n))
    i = np.arange(n - 1)
    t[i, i + 1] = t[i + 1, i] = rng.standard_normal(n - 1)
    return (t * 2.0 ** (e[:, None] - e[None, :]) + 2.0**-100 * rng.standard_normal((n, n))).astype(np.float32)


def ring_over_background(n, seed=0):
    """A cycle through the indices with independent Gaussian links each way, graded by
    drifting exponents, over a dense Gaussian background of 2^-60."""
    rng = np.random.default_rng(seed)
    e = drifting(n, rng)
    t = np.diag(rng.standard_normal(n))
    i = np.arange(n)
    t[i, (i + 1) % n] = rng.standard_normal(n)
    t[(i + 1) % n, i] = rng.standard_normal(n)
    return (t * 2.0 ** (e[:, None] - e[None, :]) + 2.0**-60 * rng.standard_normal((n, n))).astype(np.float32)


def cost_ratio(device, a, b, calls=5):
    """The least CPU time of the calling thread (the host iteration runs there) of
    `eigenvalues` on a over that on b, the calls alternating so that a loaded machine
    slows both alike."""
    x, y = to_device(a, device), to_device(b, device)
    best = [float("inf"), float("inf")]
    for _ in range(calls):
        for k, z in enumerate((x, y)):
            start = time.thread_time()
            pd.eigenvalues(z)
            best[k] = min(best[k], time.thread_time() - start)
    return best[0] / best[1]


@pytest.mark.parametrize("make", [chain_over_background, ring_over_background], ids=["chain", "ring"])
def test_balancing_a_graded_background_costs_no_more_than_the_iteration(device, make):
    # Balancing that ran its sweeps to a work bound of 2^26 entries made the chain 3.7
    # times and the ring 1.4 times as costly as a Gaussian matrix of the same order;
    # balanced by Newton's method they cost 1.35 and 1.1 times as much (the graded
    # iteration's own share), so twice leaves room for a loaded machine.
    n = 200
    gaussian = np.random.default_rng(0).standard_normal((n, n)).astype(np.float32)
    ratio = cost_ratio(device, make(n), gaussian)
    assert ratio <= 2.0, f"{ratio:.2f} times a Gaussian matrix of order {n}"


# ---- Eigenvalues the zero pattern isolates ---------------------------------------------


def chain(n=12):
    # diag(−1 … −n) with 1e3 on the subdiagonal: as non-normal as a matrix of this size
    # gets, so the iteration could find its eigenvalues only to about 1e3·‖A‖.
    return (np.diag(-np.arange(1.0, n + 1)) + np.diag(np.full(n - 1, 1e3), -1)).astype(np.float32)


def lower_triangular(n, seed):
    rng = np.random.default_rng(seed)
    return (np.tril(rng.standard_normal((n, n)) * 100, -1) + np.diag(rng.standard_normal(n))).astype(np.float32)


def permuted(a, seed):
    p = np.random.default_rng(seed).permutation(a.shape[0])
    return a[p][:, p]


def block_triangular(seed):
    # Upper triangular corners of orders 2 and 3 around a dense 4 × 4 block, everything
    # above the diagonal blocks filled, then symmetrically permuted: the corners are
    # found from both ends (empty columns to the top, empty rows to the bottom).
    rng = np.random.default_rng(seed)
    a = np.triu(rng.standard_normal((9, 9)) * 100)
    a[2:6, 2:6] = rng.standard_normal((4, 4))
    isolated = np.concatenate([np.diag(a)[:2], np.diag(a)[6:]]).astype(np.float32)
    return permuted(a.astype(np.float32), seed), isolated


LOWER_3 = np.array([[1, 0, 0], [1e4, 2, 0], [-1e4, 1e4, 3]], dtype=np.float32)


def isolating_cases():
    # (matrix, the eigenvalues its zero pattern isolates, exact in f32)
    cases = {
        "chain of 12": chain(),
        "3x3 lower triangular": LOWER_3,
        "10x10 lower triangular": lower_triangular(10, 4),
        "1000x1000 lower triangular": lower_triangular(1000, 5),
        "permuted upper triangular": permuted(lower_triangular(30, 6).T.copy(), 7),
    }
    out = [pytest.param(a, np.diag(a).copy(), id=name) for name, a in cases.items()]
    a, isolated = block_triangular(8)
    out.append(pytest.param(a, isolated, id="permuted block triangular"))
    return out


@pytest.mark.parametrize("a, isolated", isolating_cases())
def test_eigenvalues_the_zero_pattern_isolates(device, a, isolated):
    ours = np.asarray(pd.eigenvalues(to_device(a, device)), np.complex128)
    # The isolated eigenvalues are the diagonal entries themselves, real, bit for bit.
    real = ours[ours.imag == 0].real
    for v in isolated:
        assert np.count_nonzero(real == v) >= np.count_nonzero(isolated == v), f"{v} not among {ours}"
    exact = np.linalg.eigvals(f64(a)) if len(isolated) < len(a) else f64(isolated).astype(np.complex128)
    err = worst_pairing_error(ours, exact)
    lapack = worst_pairing_error(scipy.linalg.eigvals(a), exact)
    # 10× LAPACK's error, or the rounding of the largest eigenvalue to f32 where LAPACK's
    # happens to be exact.
    assert err <= max(10 * lapack, ULP * np.abs(exact).max()), f"error {err} vs LAPACK {lapack}"


@pytest.mark.parametrize("a", [LOWER_3, chain(), lower_triangular(10, 4)],
                         ids=["3x3 lower triangular", "chain of 12", "10x10 lower triangular"])
def test_schur_and_hessenberg_of_triangular_input_stay_orthogonal(device, a):
    # Only the eigenvalues isolate: the Schur form and the Hessenberg reduction keep the
    # orthogonal similarity of the whole matrix, as they were.
    n = a.shape[0]
    A = to_device(a, device)
    norm = np.linalg.norm(f64(a))
    for q, f in ((host(m) for m in pd.schur(A)), (host(m) for m in pd.hessenberg(A))):
        q, f = f64(q), f64(f)
        assert np.linalg.norm(q.T @ q - np.eye(n)) <= 8 * n * ULP
        assert np.linalg.norm(q @ f @ q.T - a) <= 8 * n * ULP * norm
    # An upper triangular input is its own Schur form.
    Q, T = pd.schur(to_device(a.T.copy(), device))
    assert np.array_equal(host(T), a.T) and np.array_equal(host(Q), np.eye(n, dtype=np.float32))


# ---- Eigenvalues of block triangular matrices ------------------------------------------


def block_triangular(index):
    """Matrix `index` of 120: 2 or 3 Gaussian diagonal blocks of orders 2 to 50, each
    D·G·D⁻¹ with D = 2^e, e integers uniform within ±0, ±10 or ±20 (the first block's by
    the index, the others' at random), Gaussian × 2^0 … 2^40 everywhere below or everywhere
    above the diagonal blocks, half of them symmetrically permuted. Gives the float32 matrix
    and the index lists of its diagonal blocks."""
    blocks, grading, coupling, lower, permute = np.unravel_index(index, (2, 3, 5, 2, 2))
    rng = np.random.default_rng(index)
    orders = rng.integers(2, 51, blocks + 2)
    at = np.concatenate([[0], np.cumsum(orders)])
    n = at[-1]
    a = rng.standard_normal((n, n)) * 2.0 ** (10 * coupling)
    for b in range(len(orders)):
        part = slice(at[b], at[b + 1])
        s = 10 * (grading if b == 0 else rng.integers(0, 3))
        e = rng.integers(-s, s + 1, orders[b])
        a[part, part] = rng.standard_normal((orders[b], orders[b])) * 2.0 ** (e[:, None] - e[None, :])
        if lower:
            a[part, at[b + 1]:] = 0
        else:
            a[at[b + 1]:, part] = 0
    parts = [np.arange(at[b], at[b + 1]) for b in range(len(orders))]
    if permute:
        p = rng.permutation(n)
        a = a[p][:, p]
        where = np.argsort(p)
        parts = [np.sort(where[q]) for q in parts]
    return a.astype(np.float32), parts


def banded_with_gaps(seed, n=30):
    """A Gaussian band of width 2 with about a third of its entries zero, graded by
    D·B·D⁻¹ with D = diag(2^(40·i)): entries of 2^±40 and 2^±80 beside the diagonal,
    a pattern that falls apart into parts of orders 1 to 30. Gives the float32 matrix and B,
    whose eigenvalues are its own exactly."""
    rng = np.random.default_rng(seed)
    b = np.triu(np.tril(rng.standard_normal((n, n)), 2), -2)
    b[rng.random((n, n)) < 0.35] = 0
    b = b.astype(np.float32)
    i = np.arange(n)
    return np.ldexp(f64(b), 40 * (i[:, None] - i[None, :])).astype(np.float32), b


def coupled_gaussians(scale_lower_block):
    """Two Gaussian 10 × 10 diagonal blocks with a Gaussian one below them, 2^20 times the
    rest: the coupling block, or the lower diagonal block."""
    rng = np.random.default_rng(11)
    a = rng.standard_normal((20, 20))
    a[:10, 10:] = 0
    if scale_lower_block:
        a[10:, 10:] *= 2.0**20
    else:
        a[10:, :10] *= 2.0**20
    return a.astype(np.float32), [np.arange(10), np.arange(10, 20)]


K = 16
TWO_PAIRS = np.array([[1, 2**-K, 0, 0], [-4 * 2**K, 1, 0, 0], [2**K, 0, 5, 2**-K], [0, 0, 3 * 2**K, 5]],
                     dtype=np.float32)


def block_triangular_cases():
    """(name, matrix, its diagonal blocks' indices, the matrix whose eigenvalues are the
    same and on which float32 LAPACK is the peer: the matrix itself unless given)."""
    yield "1 ± 2i and 5 ± √3 coupled by 2^16", TWO_PAIRS, [np.arange(2), np.arange(2, 4)], None
    yield "Gaussian blocks, coupling × 2^20", *coupled_gaussians(False), None
    yield "Gaussian blocks, lower block × 2^20", *coupled_gaussians(True), None
    for seed in (3, 4, 11, 19, 30, 99):
        # LAPACK's balancing does not reach these (its error is about max|λ|): its peer is
        # LAPACK on B, the balanced form. Seeds 19, 30 and 99 need a dozen Newton steps
        # that each at least halve the norm, past the balancing's bound on work.
        a, b = banded_with_gaps(seed)
        yield f"band of width 2 with gaps, D = 2^(40 i), seed {seed}", a, [np.arange(len(a))], b
    for index in range(120):
        yield f"family {index}", *block_triangular(index), None


def block_triangular_errors(values, a, parts, balanced=None):
    """The worst error of `values` and of float32 LAPACK's against the eigenvalues of the
    diagonal blocks in float64, relative to the largest, LAPACK's no less than the
    rounding of that largest to float32."""
    peer = a if balanced is None else balanced
    exact = np.concatenate([np.linalg.eigvals(f64(peer)[np.ix_(q, q)]) for q in parts])
    scale = np.abs(exact).max()
    ours = worst_pairing_error(values, exact) / scale
    lapack = worst_pairing_error(scipy.linalg.eigvals(peer), exact) / scale
    return ours, max(lapack, ULP)


# CI runs every seventh of the 120 (each of the five settings by turns);
# bench/linalg_eigen/block_triangular.py runs them all, on both backends and beside another build.
CI_CASES = [c for k, c in enumerate(block_triangular_cases()) if k < 9 or (k - 9) % 7 == 0]


@pytest.mark.parametrize("name, a, parts, balanced", CI_CASES, ids=[c[0] for c in CI_CASES])
def test_eigenvalues_of_block_triangular_matrices(device, name, a, parts, balanced):
    # Balanced as a whole with the parts placed side by side, a coupling block that stays
    # large beside the blocks took their eigenvalues up to 1e8 × max|λ| off (the band was
    # refused outright); the iteration on each diagonal block alone sees no coupling.
    ours, lapack = block_triangular_errors(pd.eigenvalues(to_device(a, device)), a, parts, balanced)
    assert ours <= 10 * lapack, f"error {ours:.3g} vs LAPACK {lapack:.3g} of max|λ|"


# ---- Bunch–Kaufman at any scale ------------------------------------------------------


def saddle_point(m, seed):
    b = np.random.default_rng(seed).standard_normal((m, m))
    z = np.zeros((m, m))
    return np.block([[z, b], [b.T, z]]).astype(np.float32)


@pytest.mark.parametrize("scale", [1e-30, 1e-25, 1e-21, 1e19, 1e20, 1e30])
@pytest.mark.parametrize("kind", ["gaussian", "saddle point"])
def test_bunch_kaufman_at_any_scale(device, kind, scale):
    # (G + Gᵀ)/2 and [[0, B], [Bᵀ, 0]] (2 × 2 pivots throughout) at scales where the
    # squares of entries overflow (from 1.8e19) or are subnormal (below 1e-19).
    base = symmetric_gaussian(20, 9) if kind == "gaussian" else saddle_point(10, 10)
    a = (f64(base) * scale).astype(np.float32)
    L, D, perm = pd.bunch_kaufman(to_device(a, device))
    a64 = f64(a)
    l = f64(host(L))
    ours = np.linalg.norm(a64[perm][:, perm] - l @ f64(host(D)) @ l.T)
    lu, d, _ = scipy.linalg.ldl(a, lower=True)
    lapack = np.linalg.norm(a64 - f64(lu) @ f64(d) @ f64(lu).T)
    norm = np.linalg.norm(a64)
    assert ours <= 10 * lapack, f"backward error {ours / norm} vs LAPACK {lapack / norm}"


# ---- symmetric_eigen on fresh seeds: float32 LAPACK's accuracy and the invariances ----


def _symmetric_family(kind, n, rng):
    g = rng.standard_normal((n, n))
    s = (g + g.T) / 2
    if kind == "graded":
        d = 2.0 ** rng.uniform(-12, 12, n)
        s = d[:, None] * s * d[None, :]
    elif kind == "clustered":
        q, _ = np.linalg.qr(rng.standard_normal((n, n)))
        lam = rng.choice([-1.0, 0.5, 2.0], n) + 1e-6 * rng.standard_normal(n)
        s = (q * lam) @ q.T
    elif kind == "reducible":
        cut = int(rng.integers(1, n))
        perm = rng.permutation(n)
        s[:cut, cut:] = s[cut:, :cut] = 0
        s = s[perm][:, perm]
    elif kind == "affinity":
        p = rng.standard_normal((5, 2))[rng.integers(0, 5, n)] * 4 + rng.standard_normal((n, 2))
        d2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(-1)
        s = np.exp(-d2 / np.median(d2))
    return ((s + s.T) / 2).astype(np.float32)


def _eigen_errors(a, w, v):
    a64, w64, v64 = f64(a), f64(w), f64(v)
    exact = np.linalg.eigvalsh(a64)
    n = a.shape[0]
    return (np.abs(np.sort(w64) - exact).max() / np.abs(exact).max(),
            np.linalg.norm(v64.T @ v64 - np.eye(n), 2),
            np.linalg.norm(a64 @ v64 - v64 * w64, 2) / np.linalg.norm(a64, 2))


import fresh_seeds  # noqa: E402


@pytest.mark.parametrize("kind", ["gaussian", "graded", "clustered", "reducible", "affinity"])
def test_symmetric_eigen_beside_lapack_on_fresh_seeds(device, kind):
    # Orders on both sides of the solver's blocks of 24 and of a round with an empty
    # place; the values' error within 10 times the larger of syevd's and syevr's (and a
    # few units of max|λ|), the vectors orthogonal and the residual small at f32's scale.
    for seed in fresh_seeds.seeds(f"symmetric_eigen/{kind}", 3):
        rng = np.random.default_rng(seed)
        for n in (23, 49, 73):
            a = _symmetric_family(kind, n, rng)
            w, v = pd.symmetric_eigen(to_device(a, device))
            values, orth, resid = _eigen_errors(a, host(w), host(v))
            lapack = max(_eigen_errors(a, *scipy.linalg.eigh(a, driver=d))[0] for d in ("evd", "evr"))
            where = f"{kind}, n {n}, seed {seed}"
            assert values <= 10 * lapack + 4 * ULP, f"{where}: values {values / ULP} ulp, LAPACK {lapack / ULP}"
            assert orth <= 4 * n * ULP and resid <= 4 * n * ULP, f"{where}: orthogonality {orth}, residual {resid}"


def test_symmetric_eigen_invariances_on_fresh_seeds(device):
    # P·A·Pᵀ has A's eigenvalues (to the rounding of either); 2^k·A has exactly 2^k times
    # A's, up to the ends of the range, where the scaling gate moves the matrix back.
    for seed in fresh_seeds.seeds("symmetric_eigen/invariances", 3):
        rng = np.random.default_rng(seed)
        a = _symmetric_family("gaussian", 61, rng)
        w = f64(host(pd.symmetric_eigen(to_device(a, device))[0]))
        perm = rng.permutation(61)
        wp = f64(host(pd.symmetric_eigen(to_device(a[perm][:, perm], device))[0]))
        lapack = _eigen_errors(a, *scipy.linalg.eigh(a, driver="evd"))[0] * np.abs(w).max()
        assert np.abs(wp - w).max() <= 20 * lapack + 8 * ULP * np.abs(w).max(), f"seed {seed}"
        top, least = np.abs(a).max(), np.abs(a[a != 0]).min()
        for k in (-126 - int(np.floor(np.log2(least))), -60, 60, 126 - int(np.ceil(np.log2(top)))):
            scaled = (f64(a) * 2.0 ** k).astype(np.float32)
            assert np.array_equal(f64(scaled) * 2.0 ** -k, f64(a)), k  # exact: no entry left the normal range
            ws = f64(host(pd.symmetric_eigen(to_device(scaled, device))[0]))
            assert np.array_equal(ws, w * 2.0 ** k), f"seed {seed}, 2^{k}"
