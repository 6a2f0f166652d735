"""Numerical rank at f32's rounding scale and matrix powers without the identity, against
NumPy's float32 results."""
import numpy as np
import pytest
import scipy.linalg

from ops_support import host, to_device


def gaussian(seed, *shape):
    return np.random.default_rng(seed).standard_normal(shape)


def product(seed, m, k, n):
    """An m × n product of Gaussian m × k and k × n factors: rank k."""
    rng = np.random.default_rng(seed)
    return rng.standard_normal((m, k)) @ rng.standard_normal((k, n))


# Rank-deficient matrices whose dependent rows leave pivots of rounding size.
DEFICIENT = {
    "arange 5 x 5": lambda: np.arange(1, 26).reshape(5, 5),
    "outer 10 x 10": lambda: np.outer(np.arange(1, 11), np.arange(1, 11)),
    "outer of Gaussian vectors 200 x 200": lambda: product(0, 200, 1, 200),
    "rank 43 of 130 x 130": lambda: product(8, 130, 43, 130),
    "rank 1 of 4 x 4": lambda: product(2, 4, 1, 4),
    "rank 10 of 30 x 50": lambda: product(0, 30, 10, 50),
    "[G, G] of 20 x 10": lambda: np.hstack([gaussian(4, 20, 10)] * 2),
}

# Products of Gaussian factors over several draws. The rounding-size pivots vary from
# draw to draw; the listed extra draws are ones where an elimination that pivots by rows
# only keeps a noise pivot above any threshold at this scale (a small genuine pivot
# early on magnifies the rounding left in the remaining rows).
SWEEP = [((130, 43, 130), seed) for seed in range(8)]
SWEEP += [((30, 10, 50), seed) for seed in [*range(8), 23, 56, 93]]
SWEEP += [((50, 10, 30), 12), ((60, 30, 60), 73), ((60, 30, 60), 90), ((20, 19, 20), 22), ((20, 19, 20), 0)]
# The smallest genuine pivots met: the last ones of nearly full products.
SWEEP += [((300, 299, 300), 2)]

# Full-rank matrices the threshold must not cut. (A square Gaussian matrix is singular at
# f32's scale now and then: NumPy's float32 rank of the 300 x 300 draw of seed 6 is 299,
# its smallest singular value lying below NumPy's tolerance while the last pivot of any
# elimination stays near 1/max|A^-1| = 300 times higher, so that draw is left out.)
FULL = {
    **{f"Gaussian {m} x {n} seed {seed}": (lambda m=m, n=n, seed=seed: gaussian(seed, m, n))
       for m, n in [(300, 300), (200, 100), (100, 200)] for seed in (5, 7, 9)},
    "Gaussian 40 x 40": lambda: gaussian(8, 40, 40),
    "diag(1, 1e-3)": lambda: np.diag([1.0, 1e-3]),
}

# The threshold is on the scale of the entries and both backends scale a matrix whose
# entries reach 2^64 by a power of two, so every sweep holds at the extremes of f32.
SCALES = [1e-30, 1.0, 1e30]


def assert_rank_is_numpy_float32(device, a):
    a = np.asarray(a, dtype=np.float32)
    want = int(np.linalg.matrix_rank(a))
    assert to_device(a, device).matrix_rank() == want
    return want


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("make", DEFICIENT.values(), ids=DEFICIENT.keys())
def test_rank_deficient_matrices_match_numpy_float32(device, make, scale):
    a = make() * scale
    assert assert_rank_is_numpy_float32(device, a) < min(a.shape)


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("mkn, seed", SWEEP, ids=[f"{m}x{n} rank {k} seed {s}" for (m, k, n), s in SWEEP])
def test_rank_of_gaussian_products_over_draws(device, mkn, seed, scale):
    m, k, n = mkn
    assert assert_rank_is_numpy_float32(device, product(seed, m, k, n) * scale) == k


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("make", FULL.values(), ids=FULL.keys())
def test_full_rank_matrices_stay_full(device, make, scale):
    a = np.asarray(make() * scale, dtype=np.float32)
    assert np.linalg.matrix_rank(a) == min(a.shape)
    assert to_device(a, device).matrix_rank() == min(a.shape)


def sum_column(seed, m):
    """Gaussian m × 5 whose last column is the sum of the first two: rank 4."""
    a = gaussian(seed, m, 5)
    a[:, 4] = a[:, 0] + a[:, 1]
    return a


def repeated_rows(seed, n):
    """50 × n: 25 Gaussian rows, each twice: rank 25."""
    return np.vstack([gaussian(seed, 25, n)] * 2)


# Long thin shapes, where a threshold that grows with the long dimension passes the first
# pivot. (make(length), rank, long length, short length): WebGPU runs the long lengths at
# scale 1; the CUDA stand-in, which runs the kernel's one thread through its PTX
# interpreter at a few million element updates a second, and the scales 1e-30 and 1e30
# (a power-of-two scaling that does not look at the lengths) run the short ones.
LONG = {
    "Gaussian L x 4": (lambda L: gaussian(0, L, 4), 4, 1_000_000, 100_000),
    "Gaussian 4 x L": (lambda L: gaussian(1, 4, L), 4, 1_000_000, 100_000),
    "Gaussian L x 20": (lambda L: gaussian(2, L, 20), 20, 100_000, 20_000),
    "Gaussian L x 100": (lambda L: gaussian(3, L, 100), 100, 100_000, 2_000),
    "Gaussian L x 3": (lambda L: gaussian(4, L, 3), 3, 200_000, 100_000),
    "Gaussian 3 x L": (lambda L: gaussian(5, 3, L), 3, 200_000, 100_000),
    "ones 1 x L": (lambda L: np.ones((1, L)), 1, 1_000_000, 1_000_000),
    "ones L x 1": (lambda L: np.ones((L, 1)), 1, 1_000_000, 1_000_000),
    "last column the sum of two, L x 5": (lambda L: sum_column(6, L), 4, 100_000, 100_000),
    "repeated rows, 50 x L": (lambda L: repeated_rows(7, L), 25, 20_000, 2_000),
    "rank 10 of L x 20": (lambda L: product(8, L, 10, 20), 10, 100_000, 20_000),
    "rank 10 of 20 x L": (lambda L: product(9, 20, 10, L), 10, 100_000, 20_000),
}


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("case", LONG.values(), ids=LONG.keys())
def test_rank_of_long_shapes_matches_numpy_float32(backend, request, case, scale):
    make, rank, long_length, short_length = case
    device = request.getfixturevalue(f"{backend}_device")
    a = make(long_length if backend == "wgpu" and scale == 1.0 else short_length) * scale
    assert assert_rank_is_numpy_float32(device, a) == rank


def test_rank_threshold_boundary(device):
    # A pivot counts only above min(m, n) · 2^-22 · max|a|, however many pivots came before
    # and however long the other dimension: the second pivot of diag(1, x) above 2^-21, the
    # fourth of diag(1, 1, 1, x) above 2^-20. The determinant keeps every non-zero pivot.
    rank = lambda m: to_device(m, device).matrix_rank()
    assert rank([[1, 0], [0, 1e-10]]) == 1
    assert rank([[1, 0], [0, 2.0**-21]]) == 1
    assert rank([[1, 0], [0, 2.0**-20]]) == 2
    assert to_device([[1, 0], [0, 2.0**-21]], device).det().tolist() == [2.0**-21]
    assert rank(np.diag([1, 1, 1, 2.0**-20])) == 3
    assert rank(np.diag([1, 1, 1, 2.0**-19])) == 4
    # A million unit entries beside the small pivot move the threshold nowhere.
    wide = np.zeros((2, 500_000))
    wide[0] = 1
    wide[1, 1] = 2.0**-20
    assert rank(wide) == 2
    wide[1, 1] = 2.0**-21
    assert rank(wide) == 1


def tridiagonal_dominated(n):
    a = 4 * np.eye(n) + np.eye(n, k=1) + np.eye(n, k=-1)
    a[0, 0] = 4000
    return a


# Well-conditioned matrices whose largest entry is σ_max (diagonal, banded, dominated,
# graded), where a threshold that grew with every accepted pivot cut genuine pivots, and
# their NumPy float32 ranks (the float64 ranks too, but for the Vandermonde matrix, whose
# tenth singular value lies below float32's reach). NumPy checks the table where its SVD
# is quick.
WELL_CONDITIONED = {
    "diag(1, 1e-6)": (lambda: np.diag([1, 1e-6]), 2),
    "diag(1000, 1 x 299)": (lambda: np.diag([1000.0] + [1.0] * 299), 300),
    "diag(1, 1e-3 x 299)": (lambda: np.diag([1.0] + [1e-3] * 299), 300),
    "tridiagonal 4, 1, 1 of order 500, a[0, 0] = 4000": (lambda: tridiagonal_dominated(500), 500),
    "diag(logspace(0, -3, 1000))": (lambda: np.diag(np.logspace(0, -3, 1000)), 1000),
    "Hilbert(5)": (lambda: scipy.linalg.hilbert(5), 5),
    "Vandermonde(linspace(0, 1, 10))": (lambda: np.vander(np.linspace(0, 1, 10)), 9),
}


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("case", WELL_CONDITIONED.values(), ids=WELL_CONDITIONED.keys())
def test_rank_of_well_conditioned_matrices_is_numpy_float32(backend, request, case, scale):
    make, want = case
    a = np.asarray(make() * scale, np.float32)
    if a.size <= 100_000:
        assert np.linalg.matrix_rank(a) == want
    if backend == "cuda" and a.size > 300_000:
        pytest.skip("the stand-in's one-thread elimination of order 1000 takes minutes; WebGPU runs the same text")
    assert to_device(a, request.getfixturevalue(f"{backend}_device")).matrix_rank() == want


# The pseudo-inverse keeps the singular values above min(m, n) · 2^-23 · σ_max: on the
# matrices whose rank is unambiguous in float32 it has matrix_rank's rank, trace(A⁺·A).
UNAMBIGUOUS = {
    **{name: make for name, (make, _) in WELL_CONDITIONED.items() if "Vandermonde" not in name and "1000" not in name},
    **{name: DEFICIENT[name] for name in ["arange 5 x 5", "outer 10 x 10", "rank 10 of 30 x 50", "[G, G] of 20 x 10"]},
    "ones 1 x 1000": lambda: np.ones((1, 1000)),
    "graded column 1000 x 1": lambda: np.logspace(0, -6, 1000)[:, None],
}


# The cut-off is relative to σ_max, so the scale of the entries moves nothing.
@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("make", UNAMBIGUOUS.values(), ids=UNAMBIGUOUS.keys())
def test_pinv_keeps_the_rank_matrix_rank_counts(device, make, scale):
    a = np.asarray(make() * scale, np.float32)
    p = host(to_device(a, device).pinv()).astype(np.float64)
    assert round(np.trace(p @ a.astype(np.float64))) == to_device(a, device).matrix_rank()


# Float32-rounded products n × r · r × n have rank r exactly: r = n − 1, n/2 and 10. The
# CUDA stand-in eliminates at a few million updates a second, so it runs order 130; WebGPU
# runs the same elimination at every order. (NumPy's float32 rank of the nearly full
# products of order 500 and 1000 falls short of r: its threshold grows with σ_max.)
PRODUCT_ORDERS = {"wgpu": [130, 500, 1000], "cuda": [130]}


@pytest.mark.parametrize("scale", SCALES)
def test_rank_of_float32_products_is_exactly_their_inner_dimension(backend, request, scale):
    device = request.getfixturevalue(f"{backend}_device")
    for n in PRODUCT_ORDERS[backend]:
        for r in (n - 1, n // 2, 10):
            a = np.asarray(product(n + r, n, r, n), np.float32) * np.float32(scale)
            assert to_device(a, device).matrix_rank() == r, (n, r)


def huge_block(n, seed):
    """n × n, entries of magnitude 2e38 … 3.3e38 and random sign: full rank."""
    rng = np.random.default_rng(seed)
    return np.sign(rng.standard_normal((n, n))) * rng.uniform(2.0e38, 3.3e38, (n, n))


def bordered(n, where):
    """The huge block bordered by one tiny normal entry in a new corner, column or row."""
    b = huge_block(n, n)
    shape = {"corner": (n + 1, n + 1), "column": (n, n + 1), "row": (n + 1, n)}[where]
    a = np.zeros(shape)
    a[:n, :n] = b
    a[shape[0] - 1, shape[1] - 1] = 2e-38
    return a


@pytest.mark.parametrize("where", ["corner", "column", "row"])
@pytest.mark.parametrize("n", [4, 6, 10, 30])
def test_rank_near_the_float32_maximum_beside_a_tiny_entry(device, n, where):
    # The elimination is scaled by the largest entry, so a − b·f cannot overflow whatever
    # the smallest entry; the tiny one lies far below the threshold.
    a = np.asarray(bordered(n, where), np.float32)
    assert np.isfinite(a).all()
    assert to_device(huge_block(n, n), device).matrix_rank() == n
    assert to_device(a, device).matrix_rank() == n


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


INF = np.inf
POWERS = [
    ("A^1 is A", [[INF, -0.0], [0, 1]], 1),
    ("(2I)^128 overflows only the diagonal", 2 * np.eye(2), 128),
    ("diag(1e30, 1)^2", np.diag([1e30, 1.0]), 2),
    ("(2I)^127", 2 * np.eye(2), 127),
    ("Fibonacci^30", [[1, 1], [1, 0]], 30),
    ("3 x 3 integers^5", [[1, 2, 0], [0, 1, 1], [1, 0, 1]], 5),
]


@pytest.mark.parametrize("values, exponent", [p[1:] for p in POWERS], ids=[p[0] for p in POWERS])
def test_matpow_equals_numpy_float32_bit_for_bit(device, values, exponent):
    # Every case holds exact integers below 2^24, powers of two, or infinities next to
    # exact zeros, so any order of the products gives NumPy's bits; the zeros beside an
    # infinity stay zeros because no product with the identity forms 0 · inf.
    a = np.asarray(values, dtype=np.float32)
    with np.errstate(over="ignore"):
        want = np.linalg.matrix_power(a, exponent)
    assert want.dtype == np.float32
    got = host(to_device(a, device).matpow(exponent))
    assert (bits(got) == bits(want)).all(), (got, want)

