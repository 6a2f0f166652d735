"""Tall and wide factorisations held against float32 LAPACK (SciPy on the same float32
input), all errors measured in float64: the long dimension must not cost accuracy that
LAPACK keeps. Each figure of ours stays within 10× of LAPACK's."""
import numpy as np
import pytest
import scipy.linalg

import pydravent as pd
from ops_support import ULP, host, to_device

FACTOR = 10.0

# The stand-in CUDA driver moves the operand through its own host memory: the long
# shapes are a few seconds there too, so both backends take the same ones.
LONG_SHAPES = [(100_000, 10), (10, 100_000)]


def f64(x):
    return np.asarray(x, dtype=np.float64)


def assert_within(what, ours, lapack, floor=0.0):
    limit = FACTOR * max(lapack, floor)
    assert ours <= limit, f"{what}: {ours:.3e} against LAPACK's {lapack:.3e} (limit {limit:.3e})"


def svd_errors(a, u, s, vt):
    """Backward error, orthogonality of both factors, worst relative singular value."""
    a64, u64, vt64 = f64(a), f64(u), f64(vt)
    k = len(s)
    exact = np.linalg.svd(a64, compute_uv=False)
    return {
        "backward": np.linalg.norm(a64 - u64 * f64(s) @ vt64) / np.linalg.norm(a64),
        "U orthogonality": np.linalg.norm(u64.T @ u64 - np.eye(k)),
        "V orthogonality": np.linalg.norm(vt64 @ vt64.T - np.eye(k)),
        "singular values": np.max(np.abs(f64(s) - exact) / exact),
    }


def penrose_residuals(a, x):
    """‖A·X·A − A‖/‖A‖, ‖X·A·X − X‖/‖X‖ and the asymmetry of the small one of A·X, X·A."""
    a64, x64 = f64(a), f64(x)
    if a.shape[0] >= a.shape[1]:
        xa = x64 @ a64
        axa, xax, small = a64 @ xa, xa @ x64, xa
    else:
        ax = a64 @ x64
        axa, xax, small = ax @ a64, x64 @ ax, ax
    return {
        "A·X·A = A": np.linalg.norm(axa - a64) / np.linalg.norm(a64),
        "X·A·X = X": np.linalg.norm(xax - x64) / np.linalg.norm(x64),
        "symmetry": np.linalg.norm(small - small.T),
    }


def solution_error(x, b, exact):
    return np.linalg.norm(f64(x) @ f64(b) - exact) / np.linalg.norm(exact)


@pytest.fixture(scope="module")
def long_case():
    """Per shape: the Gaussian operand, a right-hand side, and LAPACK's figures."""
    cases = {}

    def make(shape):
        if shape not in cases:
            rng = np.random.default_rng(shape[0] * 7 + shape[1])
            a = rng.normal(size=shape).astype(np.float32)
            b = rng.normal(size=shape[0]).astype(np.float32)
            u, s, vt = scipy.linalg.svd(a, full_matrices=False)
            x = scipy.linalg.pinv(a)
            exact = np.linalg.lstsq(f64(a), f64(b), rcond=None)[0]
            cases[shape] = {
                "a": a,
                "b": b,
                "exact": exact,
                "svd": svd_errors(a, u, s, vt),
                "pinv": penrose_residuals(a, x),
                "solution": solution_error(x, b, exact),
            }
        return cases[shape]

    return make


@pytest.mark.parametrize("shape", LONG_SHAPES)
def test_svd_and_singular_values_of_long_matrices(device, long_case, shape):
    case = long_case(shape)
    a = case["a"]
    A = to_device(a, device)
    U, S, Vt = pd.svd(A)
    ours = svd_errors(a, host(U), host(S), host(Vt))
    for what, lapack in case["svd"].items():
        # Ten well-separated singular values: LAPACK's worst relative error can land
        # far below one rounding by luck, so the comparison starts at one ULP.
        assert_within(what, ours[what], lapack, ULP if what == "singular values" else 0.0)
    exact = np.linalg.svd(f64(a), compute_uv=False)
    values = np.max(np.abs(f64(host(pd.singular_values(A))) - exact) / exact)
    assert_within("singular_values", values, case["svd"]["singular values"], ULP)


@pytest.mark.parametrize("shape", LONG_SHAPES)
def test_pinv_and_least_squares_of_long_matrices(device, long_case, shape):
    case = long_case(shape)
    x = host(pd.pinv(to_device(case["a"], device)))
    assert x.shape == shape[::-1]
    ours = penrose_residuals(case["a"], x)
    for what, lapack in case["pinv"].items():
        assert_within(what, ours[what], lapack)
    # The solution error of a well-conditioned problem is one number of the order of
    # u·κ: LAPACK may land well under it by luck, so the comparison starts at one ULP.
    assert_within("least-squares solution", solution_error(x, case["b"], case["exact"]), case["solution"], ULP)


def regression_design(columns, m, seed):
    """m rows of an intercept and Gaussian columns of several scales and offsets (condition
    15 to 20), with exact coefficients."""
    rng = np.random.default_rng(seed)
    scales = [2.0, 1.0, 2.0, 0.5, 3.0, 1.0, 1.0, 0.2][: columns - 1]
    offsets = [5.0, 0.0, 1.0, -2.0, 4.0, 0.0, 3.0, 1.0][: columns - 1]
    x = np.column_stack([np.ones(m)] + [rng.standard_normal(m) * s + o for s, o in zip(scales, offsets)])
    return x.astype(np.float32), np.linspace(-2.0, 2.0, columns)


# 3 · 10^7 values: within lavapipe's largest buffer.
@pytest.mark.parametrize("columns, rows", [(3, 1_000_000), (8, 1_000_000), (3, 10_000_000)])
def test_pinv_solves_least_squares_of_long_designs(device, columns, rows):
    # The cut-off grows with log2 of the rows only: one that grew with the rows dropped a
    # genuine singular value of these designs at 10^6 rows and answered coefficients off
    # by 0.6 to 1.5.
    x, coefficients = regression_design(columns, rows, columns)
    y = (f64(x) @ coefficients).astype(np.float32)
    exact = np.linalg.lstsq(f64(x), f64(y), rcond=None)[0]
    p = f64(host(pd.pinv(to_device(x, device))))
    assert p.shape == (columns, x.shape[0])
    ours = np.abs(p @ f64(y) - exact).max()
    lapack = np.abs(f64(scipy.linalg.lstsq(x, y, lapack_driver="gelsd")[0]) - exact).max()
    assert_within("least-squares coefficients", ours, lapack)
    # The pseudo-inverse keeps the rank matrix_rank counts: trace(X⁺·X) is that rank.
    assert round(np.trace(p @ f64(x))) == to_device(x, device).matrix_rank() == columns


def qr_errors(a, q, r, perm):
    ap = f64(a)[:, perm]
    q64 = f64(q)
    return {
        "backward": np.linalg.norm(q64 @ f64(r) - ap) / np.linalg.norm(ap),
        "orthogonality": np.linalg.norm(q64.T @ q64 - np.eye(q.shape[1])),
    }


@pytest.mark.parametrize("pivoting", [False, True], ids=["qr", "col_piv_qr"])
def test_qr_of_a_tall_matrix(device, pivoting):
    # CUDA's blocked QR runs its device passes on the stand-in's PTX interpreter, about
    # 20 s at 2000 rows: there 1000 rows, still eight blocks of the row sums.
    m = 1000 if device.backend_name == "cuda" and not pivoting else 2000
    a = np.random.default_rng(2050).normal(size=(m, 50)).astype(np.float32)
    A = to_device(a, device)
    if pivoting:
        Q, R, perm = pd.col_piv_qr(A)
        lq, lr, lp = scipy.linalg.qr(a, pivoting=True)
    else:
        Q, R = pd.qr(A)
        perm = lp = np.arange(a.shape[1])
        lq, lr = scipy.linalg.qr(a)
    lapack = qr_errors(a, lq, lr, lp)
    ours = qr_errors(a, host(Q), host(R), perm)
    for what in lapack:
        assert_within(what, ours[what], lapack[what])


def test_blocked_qr_of_a_tall_matrix_on_webgpu(wgpu_device):
    # Above 128 columns WebGPU's QR takes the blocked route: host panels of 2100 rows
    # (their reflector sums), GPU trailing updates and Q formation whose sums over the
    # height take two passes of at most 2048 rows each.
    a = np.random.default_rng(2051).normal(size=(2100, 140)).astype(np.float32)
    Q, R = pd.qr(to_device(a, wgpu_device))
    perm = np.arange(a.shape[1])
    lq, lr = scipy.linalg.qr(a)
    lapack = qr_errors(a, lq, lr, perm)
    ours = qr_errors(a, host(Q), host(R), perm)
    for what in lapack:
        assert_within(what, ours[what], lapack[what])


# qr's device route (WebGPU above 128 columns, CUDA always): trailing updates and Q
# formation as GEMM passes whose sums over the height run in blocks of 2048 rows (the
# 2100-row WebGPU case below splits every sum over two passes). qr refuses m < n, so the
# widest shapes are the square and near-square ones. The stand-in CUDA driver interprets
# every GEMM pass on the CPU: its shapes stay below one row block (a second or two each
# there); the split itself is the shared driver's, tested against a host backend.
BLOCKED_QR_SHAPES = {
    "wgpu": [(300, 300), (420, 400)],
    "cuda": [(100, 100), (260, 70), (700, 40)],
}


@pytest.mark.parametrize("backend_name", ["wgpu", "cuda"])
def test_blocked_qr_against_lapack(request, backend_name):
    device = request.getfixturevalue(f"{backend_name}_device")
    for m, n in BLOCKED_QR_SHAPES[backend_name]:
        a = np.random.default_rng(m + n).normal(size=(m, n)).astype(np.float32)
        Q, R = pd.qr(to_device(a, device))
        q, r = host(Q), host(R)
        assert q.shape == (m, m) and r.shape == (m, n)
        assert (np.tril(r, -1) == 0.0).all()
        perm = np.arange(n)
        lq, lr = scipy.linalg.qr(a)
        lapack = qr_errors(a, lq, lr, perm)
        ours = qr_errors(a, q, r, perm)
        for what in lapack:
            assert_within(f"{m} x {n} {what}", ours[what], lapack[what])


def column_backward_error(a, q, r):
    """The worst column's ‖a_j − (Q·R)_j‖ / ‖a_j‖: columns of very different scales each
    count, not only the largest."""
    a64 = f64(a)
    return np.max(np.linalg.norm(a64 - f64(q) @ f64(r), axis=0) / np.linalg.norm(a64, axis=0))


# Entries near the f32 maximum whose R is still representable (LAPACK's largest |R| up
# to 3.0e38): no sum the reflectors form may overflow before R does. WebGPU takes the
# shapes the refusal was found on (600 × 100 and 200 × 40 on its host route); the
# stand-in CUDA driver interprets every device pass, so there the shapes are smaller,
# over three panels or more still. "mixed": columns of 2e11 (not prescaled) beside
# columns of 1e37.
NEAR_MAX_QR = {
    "wgpu": [(600, 300, 1e37), (2000, 200, 3e36), (600, 100, 1e37), (200, 40, 2e37), (300, 160, "mixed")],
    "cuda": [(600, 100, 1e37), (260, 70, 1.5e37), (200, 40, 2e37), (200, 40, "mixed")],
}


@pytest.mark.parametrize("backend_name", ["wgpu", "cuda"])
def test_qr_near_the_f32_maximum(request, backend_name):
    device = request.getfixturevalue(f"{backend_name}_device")
    for m, n, scale in NEAR_MAX_QR[backend_name]:
        if scale == "mixed":
            a = np.random.default_rng(5).standard_normal((m, n))
            a[:, : n // 2] *= 2e11
            a[:, n // 2 :] *= 1e37
        else:
            a = np.random.default_rng(1).standard_normal((m, n)) * scale
        a = a.astype(np.float32)
        lq, lr = scipy.linalg.qr(a, mode="economic")
        assert np.isfinite(lr).all()
        Q, R = pd.qr(to_device(a, device))
        q, r = host(Q), host(R)
        assert (np.tril(r, -1) == 0.0).all()
        # The first n columns of Q meet R's rows; the rest would only cost time here.
        q, r = q[:, :n], r[:n]
        perm = np.arange(n)
        lapack = {"column backward": column_backward_error(a, lq, lr), **qr_errors(a, lq, lr, perm)}
        ours = {"column backward": column_backward_error(a, q, r), **qr_errors(a, q, r, perm)}
        for what in lapack:
            assert_within(f"{m} x {n} at {scale} {what}", ours[what], lapack[what])


def test_hessenberg_at_an_order_where_rounding_shows(device):
    # Hessenberg's reflectors run over columns of up to n − 1 entries.
    n = 300
    a = np.random.default_rng(2052).normal(size=(n, n)).astype(np.float32)
    Q, H = pd.hessenberg(to_device(a, device))
    lh, lq = scipy.linalg.hessenberg(a, calc_q=True)

    def errors(q, h):
        q64, a64 = f64(q), f64(a)
        return {
            "backward": np.linalg.norm(q64 @ f64(h) @ q64.T - a64) / np.linalg.norm(a64),
            "orthogonality": np.linalg.norm(q64.T @ q64 - np.eye(n)),
        }

    lapack, ours = errors(lq, lh), errors(host(Q), host(H))
    for what in lapack:
        assert_within(what, ours[what], lapack[what])
