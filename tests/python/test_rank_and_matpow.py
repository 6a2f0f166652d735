"""Numerical rank at f32's rounding scale and matrix powers without the identity, against
NumPy's float32 results."""
import numpy as np
import pytest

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
SWEEP += [((50, 10, 30), 12), ((60, 30, 60), 73), ((60, 30, 60), 90), ((20, 19, 20), 22)]

# Full-rank matrices the threshold must not cut. (A square Gaussian matrix is singular at
# f32's scale now and then: NumPy's float32 rank of the 300 x 300 draw of seed 6 is 299,
# its smallest singular value lying below NumPy's tolerance, so that draw is left out.)
FULL = {
    **{f"Gaussian {m} x {n} seed {seed}": (lambda m=m, n=n, seed=seed: gaussian(seed, m, n))
       for m, n in [(300, 300), (200, 100), (100, 200)] for seed in (5, 7, 9)},
    "Gaussian 40 x 40": lambda: gaussian(8, 40, 40),
    "diag(1, 1e-3)": lambda: np.diag([1.0, 1e-3]),
}


def assert_rank_is_numpy_float32(device, a):
    a = np.asarray(a, dtype=np.float32)
    want = int(np.linalg.matrix_rank(a))
    assert to_device(a, device).matrix_rank() == want
    return want


@pytest.mark.parametrize("make", DEFICIENT.values(), ids=DEFICIENT.keys())
def test_rank_deficient_matrices_match_numpy_float32(device, make):
    a = make()
    assert assert_rank_is_numpy_float32(device, a) < min(a.shape)


@pytest.mark.parametrize("mkn, seed", SWEEP, ids=[f"{m}x{n} rank {k} seed {s}" for (m, k, n), s in SWEEP])
def test_rank_of_gaussian_products_over_draws(device, mkn, seed):
    m, k, n = mkn
    assert assert_rank_is_numpy_float32(device, product(seed, m, k, n)) == k


@pytest.mark.parametrize("make", FULL.values(), ids=FULL.keys())
def test_full_rank_matrices_stay_full(device, make):
    a = np.asarray(make(), dtype=np.float32)
    assert np.linalg.matrix_rank(a) == min(a.shape)
    assert to_device(a, device).matrix_rank() == min(a.shape)


def test_rank_threshold_boundary(device):
    # A pivot of 1e-10 (or 2^-23 · 2) lies at or below max(m, n) · 2^-23 · ‖A‖_F = 2^-22:
    # not counted; 2^-21 is above it. The determinant keeps every non-zero pivot.
    rank = lambda m: to_device(m, device).matrix_rank()
    assert rank([[1, 0], [0, 1e-10]]) == 1
    assert rank([[1, 0], [0, 2.0**-22]]) == 1
    assert rank([[1, 0], [0, 2.0**-21]]) == 2
    assert to_device([[1, 0], [0, 2.0**-22]], device).det().tolist() == [2.0**-22]
    # The threshold follows the Frobenius norm, not the largest entry: with four unit
    # entries ‖A‖_F = 2 and the threshold is 5 · 2^-23 · 2, so 8 · 2^-23 is not counted
    # (it would be above 5 · 2^-23 · max|a|) and 12 · 2^-23 is.
    assert rank(np.diag([1, 1, 1, 1, 8 * 2.0**-23])) == 4
    assert rank(np.diag([1, 1, 1, 1, 12 * 2.0**-23])) == 5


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

