"""Products and the Cholesky factorisation held against float32 references at sizes
where rounding shows: long inner dimensions against NumPy float32, Cholesky against
float32 LAPACK (SciPy on float32 input). Errors are measured in float64.

Each output of a product sums its inner dimension in blocks whose partial sums are
combined in a fixed order, so its error grows like (block + K/block)·u rather than
K·u; a single running sum is tens of times NumPy's error at K = 10^6.

Both backends take the same shapes: the CUDA stand-in runs a K = 10^6 product of
4 × 3 outputs in about 10 s (the case a running sum got wrong by 84× there)."""
import numpy as np
import pytest
import scipy.linalg

import pydravent as pd
from ops_support import ULP, host, to_device

# Products: within a few times NumPy's error; errors below one ULP count as one.
PRODUCT_FACTOR = 4.0
# Decompositions: within 10× of LAPACK's.
LAPACK_FACTOR = 10.0


def f64(x):
    return np.asarray(x, dtype=np.float64)


def product_error(c, a, b):
    """Worst entry's error against the float64 product, relative to Σ|a||b| of the entry
    (the scale of its rounding, also where Gaussian data cancels)."""
    a64, b64 = f64(a), f64(b)
    exact = a64 @ b64
    scale = np.abs(a64) @ np.abs(b64)
    return float(np.max(np.abs(f64(c) - exact) / scale))


def draw(rng, kind, shape):
    if kind == "uniform":
        return rng.random(shape, dtype=np.float32)
    return rng.standard_normal(shape, dtype=np.float32)


def assert_near_numpy(what, ours, numpy_error):
    limit = PRODUCT_FACTOR * max(numpy_error, ULP)
    assert ours <= limit, f"{what}: {ours:.3e} against NumPy's {numpy_error:.3e} (limit {limit:.3e})"


@pytest.mark.parametrize("k", [10**3, 10**4, 10**5, 10**6])
@pytest.mark.parametrize("kind", ["uniform", "gaussian"])
def test_long_inner_dimension_within_a_few_times_numpy(device, kind, k):
    rng = np.random.default_rng(k + (kind == "gaussian"))
    a, b = draw(rng, kind, (4, k)), draw(rng, kind, (k, 3))
    ours = product_error(host(pd.matmul(to_device(a, device), to_device(b, device))), a, b)
    assert_near_numpy(f"matmul 4 x {k} x 3 ({kind})", ours, product_error(a @ b, a, b))


@pytest.mark.parametrize("kind", ["uniform", "gaussian"])
def test_batched_long_inner_dimension_within_a_few_times_numpy(device, kind):
    k = 10**5
    rng = np.random.default_rng(7)
    a, b = draw(rng, kind, (3, 4, k)), draw(rng, kind, (3, k, 3))
    got = host(to_device(a, device).batched_matmul(to_device(b, device)))
    assert got.shape == (3, 4, 3)
    for i in range(3):
        ours = product_error(got[i], a[i], b[i])
        assert_near_numpy(f"batched item {i} ({kind})", ours, product_error(a[i] @ b[i], a[i], b[i]))


def test_matpow_of_an_order_past_the_tile(device):
    # 130 = two full 64-wide tiles and an edge tile of 2; A^5 takes three products.
    rng = np.random.default_rng(11)
    a = (rng.standard_normal((130, 130)) / np.sqrt(130)).astype(np.float32)
    got = host(to_device(a, device).matpow(5))
    exact = np.linalg.matrix_power(f64(a), 5)
    numpy_error = np.linalg.norm(f64(np.linalg.matrix_power(a, 5)) - exact) / np.linalg.norm(exact)
    ours = np.linalg.norm(f64(got) - exact) / np.linalg.norm(exact)
    assert_near_numpy("matpow 130^5", ours, numpy_error)


# Around the 64 × 64 output tile and the 16-deep staging of the inner dimension:
# single rows and columns, K = 1, exact tiles, one past and one short of them.
EDGE_SHAPES = [(1, 1, 1), (1, 5000, 1), (65, 1, 63), (64, 64, 64), (63, 65, 129), (130, 17, 1), (2, 3, 200)]


@pytest.mark.parametrize("m, k, n", EDGE_SHAPES)
def test_edge_tiles_match_numpy(device, m, k, n):
    rng = np.random.default_rng(m * 10007 + k * 101 + n)
    a, b = draw(rng, "gaussian", (m, k)), draw(rng, "gaussian", (k, n))
    got = host(pd.matmul(to_device(a, device), to_device(b, device)))
    assert got.shape == (m, n)
    assert_near_numpy(f"{m} x {k} x {n}", product_error(got, a, b), product_error(a @ b, a, b))


def spd(rng, n):
    g = rng.standard_normal((n, n))
    return (g @ g.T / n + 0.5 * np.eye(n)).astype(np.float32)


def cholesky_errors(a, l):
    """Backward error ‖A − L·Lᵀ‖/‖A‖ and forward error against the float64 factor."""
    a64, l64 = f64(a), f64(l)
    exact = np.linalg.cholesky(a64)
    return {
        "backward": np.linalg.norm(a64 - l64 @ l64.T) / np.linalg.norm(a64),
        "forward": np.linalg.norm(l64 - exact) / np.linalg.norm(exact),
    }


# Orders that run several panels and trailing updates of several 64 × 64 tiles, with
# an edge tile (300, 1000 = 15 · 64 + 40). The stand-in takes the smaller one.
CHOLESKY_CASES = [
    pytest.param("wgpu", 300, id="wgpu-300"),
    pytest.param("wgpu", 1000, id="wgpu-1000"),
    pytest.param("cuda", 300, id="cuda-300"),
]


@pytest.mark.parametrize("backend, n", CHOLESKY_CASES)
def test_cholesky_within_ten_times_lapack(request, backend, n):
    device = request.getfixturevalue(f"{backend}_device")
    a = spd(np.random.default_rng(n), n)
    l = host(pd.cholesky(to_device(a, device)))
    assert (np.triu(l, 1) == 0.0).all()
    ours = cholesky_errors(a, l)
    lapack = cholesky_errors(a, scipy.linalg.cholesky(a, lower=True))
    for what, value in ours.items():
        limit = LAPACK_FACTOR * max(lapack[what], ULP)
        assert value <= limit, f"{what}: {value:.3e} against LAPACK's {lapack[what]:.3e} (limit {limit:.3e})"
