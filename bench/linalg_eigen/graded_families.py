"""Graded matrices for the eigenvalue benchmarks: each family gives a float32 matrix and,
where it is known, the exponents e of the diagonal similarity D = diag(2^e) whose
D⁻¹·A·D is the intended balanced form (None where only a computed balance gives it)."""
import numpy as np


def gaussian(n, seed=0):
    return np.random.default_rng(seed).standard_normal((n, n)).astype(np.float32), None


def graded_dense(n, spread, seed=0):
    """D·G·D⁻¹ with G Gaussian and D = 2^e, e uniform integers in [−spread, spread]."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n))
    e = rng.integers(-spread, spread + 1, n)
    return (g * 2.0 ** (e[:, None] - e[None, :])).astype(np.float32), e


def _walk(n, rng):
    # Exponents that drift along the indices (steps N(0, 8)), centred and clipped to ±60.
    e = np.round(np.cumsum(rng.normal(0, 8, n)))
    return np.clip(e - np.round(e.mean()), -60, 60).astype(np.int64)


def chain_in_background(n, background=-100, seed=0):
    """A symmetric Gaussian tridiagonal chain graded by drifting exponents (entries up to
    2^±120), over a dense Gaussian background of 2^background."""
    rng = np.random.default_rng(seed)
    e = _walk(n, rng)
    t = np.diag(rng.standard_normal(n))
    i = np.arange(n - 1)
    t[i, i + 1] = t[i + 1, i] = rng.standard_normal(n - 1)
    a = t * 2.0 ** (e[:, None] - e[None, :]) + 2.0**background * rng.standard_normal((n, n))
    return a.astype(np.float32), None


def ring(n, background=-60, seed=0):
    """A cycle through the indices with independent Gaussian links each way, graded by
    drifting exponents, over a dense Gaussian background of 2^background (None: none)."""
    rng = np.random.default_rng(seed)
    e = _walk(n, rng)
    t = np.diag(rng.standard_normal(n))
    i = np.arange(n)
    t[i, (i + 1) % n] = rng.standard_normal(n)
    t[(i + 1) % n, i] = rng.standard_normal(n)
    a = t * 2.0 ** (e[:, None] - e[None, :])
    if background is not None:
        a = a + 2.0**background * rng.standard_normal((n, n))
    return a.astype(np.float32), None


def sparse_graded(n, spread, seed=0):
    """A sparse B (a cycle through the indices in random order and 2n more Gaussian
    entries) graded by D = 2^e, e uniform integers in [−spread, spread]; entries whose
    factor takes them out of the normal float32 range are left out."""
    rng = np.random.default_rng(seed)
    b = np.zeros((n, n))
    p = rng.permutation(n)
    b[p, np.roll(p, 1)] = rng.standard_normal(n)
    b[rng.integers(n, size=2 * n), rng.integers(n, size=2 * n)] = rng.standard_normal(2 * n)
    e = rng.integers(-spread, spread + 1, n)
    d = e[:, None] - e[None, :]
    a = np.where((d <= 126) & (d >= -125), b * 2.0 ** np.clip(d, -1000, 1000), 0.0)
    return a.astype(np.float32), e


def band_similarity(n, span, seed=0):
    """D·G·D⁻¹ with G Gaussian and D = 2^e, e = round(linspace(−span/2, span/2, n)),
    formed exactly; entries whose factor takes them out of the normal float32 range are
    left out, which leaves a band about the diagonal."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n))
    e = np.round(np.linspace(-span / 2, span / 2, n)).astype(np.int64)
    d = e[:, None] - e[None, :]
    keep = (d <= 126) & (d >= -125)
    a = np.where(keep, np.ldexp(g, np.clip(d, -1000, 1000).astype(np.int32)), 0.0)
    return a.astype(np.float32), e


# The cost cases: (name, order, maker).
COST_CASES = [
    ("Gaussian", 200, lambda n: gaussian(n)),
    ("Gaussian", 500, lambda n: gaussian(n)),
    ("Gaussian", 1000, lambda n: gaussian(n)),
    ("Gaussian", 2000, lambda n: gaussian(n)),
    ("chain over 2^-100", 200, lambda n: chain_in_background(n)),
    ("chain over 2^-100", 1000, lambda n: chain_in_background(n)),
    ("chain over 2^-100", 2000, lambda n: chain_in_background(n)),
    ("ring over 2^-60", 200, lambda n: ring(n)),
    ("ring over 2^-60", 1000, lambda n: ring(n)),
    ("ring alone", 1000, lambda n: ring(n, None)),
    ("dense graded 2^±30", 500, lambda n: graded_dense(n, 30)),
    ("dense graded 2^±30", 1000, lambda n: graded_dense(n, 30)),
    ("dense graded 2^±60", 500, lambda n: graded_dense(n, 60)),
    ("dense graded 2^±60", 1000, lambda n: graded_dense(n, 60)),
    ("sparse graded 2^±60", 500, lambda n: sparse_graded(n, 60)),
    ("sparse graded 2^±60", 1000, lambda n: sparse_graded(n, 60)),
    ("sparse graded 2^±126", 1000, lambda n: sparse_graded(n, 126)),
    ("band, D over 2^2000", 500, lambda n: band_similarity(n, 2000)),
]
