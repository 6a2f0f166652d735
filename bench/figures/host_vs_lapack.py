"""The host decompositions beside float32 LAPACK, one thread each, in turns in one process.

Each case times one call of the module (upload of the operand excluded: it stays on the device;
the results read back to NumPy included) and one call of SciPy on the same float32 matrix
(`svd`: gesdd, `pinv`: SciPy's pinv over gesdd, `singular_values`: svdvals, `eigenvalues`: eigvals
(geev, values only), `schur`: gees, `hessenberg`: gehrd with Q formed, `symmetric_eigen`: eigh
with the divide-and-conquer driver), alternating the two after a first call of each, and prints
the medians and the median of the pair-by-pair ratios. The dense family that takes the double path
of `singular_values` is timed beside a Gaussian matrix of the same order instead (no LAPACK
route is alike). Wall seconds; the machine may be shared, so quote the median ratio.

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp \\
        .venv/bin/python bench/figures/host_vs_lapack.py [--pairs 5] [--only svd,pinv] [--device cuda]
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import scipy.linalg as sl  # noqa: E402

import pydravent as pd  # noqa: E402


def gaussian(m, n, seed=5):
    return np.random.default_rng(seed).standard_normal((m, n)).astype(np.float32)


def symmetric(n, seed=5):
    a = np.random.default_rng(seed).standard_normal((n, n))
    return ((a + a.T) / 2).astype(np.float32)


def double_path(kind, n, seed=5):
    """Dense structured matrices whose values `singular_values` finds in double: a large scale
    with one row far below it, which the scaled f32 copy would lose below the normal range."""
    rng = np.random.default_rng(seed)
    if kind == "ones":
        a = np.ones((n, n)) * 2.0 ** 58
    elif kind == "row copies":
        a = np.tile(rng.standard_normal(n), (n, 1)) * 2.0 ** 55
    elif kind == "integer rank 3":
        a = rng.integers(-3, 4, (n, 3)).astype(np.float64) @ rng.integers(-3, 4, (3, n)) * 2.0 ** 50
    else:  # Gaussian
        a = rng.standard_normal((n, n)) * 2.0 ** 58
    a[n - 1, :] = rng.standard_normal(n) * 2.0 ** -110
    return a.astype(np.float32)


def ours(name):
    def call(x):
        out = getattr(pd, name)(x)
        if isinstance(out, tuple):
            return [o.to_numpy() if hasattr(o, "to_numpy") else o for o in out]
        return out.to_numpy() if hasattr(out, "to_numpy") else out
    return call


LAPACK = {
    "svd": lambda a: sl.svd(a, full_matrices=False, lapack_driver="gesdd", check_finite=False),
    "pinv": lambda a: sl.pinv(a, check_finite=False),
    "singular_values": lambda a: sl.svdvals(a, check_finite=False),
    "eigenvalues": lambda a: sl.eigvals(a, check_finite=False),
    "schur": lambda a: sl.schur(a, check_finite=False),
    "hessenberg": lambda a: sl.hessenberg(a, calc_q=True, check_finite=False),
    "symmetric_eigen": lambda a: sl.eigh(a, driver="evd", check_finite=False),
}

CASES = [
    ("svd", 1000, 1000), ("pinv", 1000, 1000), ("svd", 4000, 500),
    ("singular_values", 4000, 500), ("singular_values", 1000, 1000), ("singular_values", 2000, 2000),
    ("eigenvalues", 1000, 1000), ("eigenvalues", 2000, 2000),
    ("schur", 1000, 1000), ("hessenberg", 1000, 1000),
    ("symmetric_eigen", 200, 200), ("symmetric_eigen", 500, 500), ("symmetric_eigen", 1000, 1000),
    ("symmetric_eigen", 2000, 2000),
]


def structured_symmetric(kind, n, seed=5):
    """Symmetric matrices whose structure a blocked Jacobi solver meets: its cost beside
    syevd's on the same matrix, next to the Gaussian one."""
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n))
    s = (g + g.T) / 2
    if kind == "diagonal":
        s = np.diag(np.diag(s))
    elif kind == "nearly diagonal":
        s = np.diag(rng.uniform(1, 2, n) * n) + 1e-3 * s
    elif kind == "graded 2^±12":
        d = 2.0 ** rng.uniform(-12, 12, n)
        s = d[:, None] * s * d[None, :]
    elif kind == "clustered eigenvalues":
        q, _ = np.linalg.qr(rng.standard_normal((n, n)))
        s = (q * (rng.choice([-1.0, 0.5, 2.0], n) + 1e-6 * rng.standard_normal(n))) @ q.T
    elif kind == "block diagonal, 10 blocks":
        for b in range(10):
            lo, hi = b * n // 10, (b + 1) * n // 10
            s[lo:hi, :lo] = s[lo:hi, hi:] = 0
    return ((s + s.T) / 2).astype(np.float32)


# The structured families at 1000, and orders one past a multiple of the solver's blocks of 24.
SYMMETRIC_STRUCTURED = [(kind, 1000) for kind in ("Gaussian", "diagonal", "nearly diagonal", "graded 2^±12",
                                                 "clustered eigenvalues", "block diagonal, 10 blocks")]
SYMMETRIC_STRUCTURED += [("Gaussian", n) for n in (25, 49, 241, 1009)]


def paired(f, g, a, b, pairs):
    """Medians of f(a) and g(b) and of their pair-by-pair ratio, in turns after a first call."""
    f(a)
    g(b)
    tf, tg = [], []
    for _ in range(pairs):
        for fn, x, out in ((f, a, tf), (g, b, tg)):
            t = time.perf_counter()
            fn(x)
            out.append(time.perf_counter() - t)
    ratios = [x / y for x, y in zip(tf, tg)]
    return statistics.median(tf), statistics.median(tg), statistics.median(ratios), min(ratios), max(ratios)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pairs", type=int, default=5)
    p.add_argument("--only", default="", help="comma-separated function names ('double' for the double path, "
                                             "'symmetric_structured' for symmetric_eigen's structured families)")
    p.add_argument("--device", default=None)
    args = p.parse_args()
    only = {w for w in args.only.split(",") if w}
    dev = pd.Device(args.device) if args.device else pd.Device()

    def up(a):
        m, n = a.shape
        return pd.Array.from_numpy(np.ascontiguousarray(a).reshape(-1), dev).reshape([m, n])

    print(f"one thread, {args.pairs} pairs in turns after a first call, device {dev.backend_name}")
    print()
    print("| call | shape | ours (s) | float32 LAPACK (s) | ratio, median (range) |")
    print("|---|---|---|---|---|")
    for name, m, n in CASES:
        if only and name not in only:
            continue
        a = symmetric(n) if name == "symmetric_eigen" else gaussian(m, n)
        t_ours, t_lapack, r, lo, hi = paired(ours(name), LAPACK[name], up(a), a, args.pairs)
        print(f"| `{name}` | {m} × {n} | {t_ours:.3f} | {t_lapack:.3f} | {r:.2f} ({lo:.2f}–{hi:.2f}) |", flush=True)
    if not only or "symmetric_structured" in only:
        print()
        print("| `symmetric_eigen`, structured | order | ours (s) | syevd (s) | ratio, median (range) |")
        print("|---|---|---|---|---|")
        for kind, n in SYMMETRIC_STRUCTURED:
            a = symmetric(n) if kind == "Gaussian" else structured_symmetric(kind, n)
            t_ours, t_lapack, r, lo, hi = paired(ours("symmetric_eigen"), LAPACK["symmetric_eigen"], up(a), a,
                                                 args.pairs)
            print(f"| {kind} | {n} | {t_ours:.4f} | {t_lapack:.4f} | {r:.2f} ({lo:.2f}–{hi:.2f}) |", flush=True)
    if not only or "double" in only:
        print()
        print("| `singular_values`, double path | order | ours (s) | Gaussian (s) | ratio, median (range) |")
        print("|---|---|---|---|---|")
        f = ours("singular_values")
        for kind in ("Gaussian", "ones", "row copies", "integer rank 3"):
            n = 1000
            t, tg, r, lo, hi = paired(f, f, up(double_path(kind, n)), up(gaussian(n, n)), args.pairs)
            print(f"| {kind} | {n} | {t:.3f} | {tg:.3f} | {r:.2f} ({lo:.2f}–{hi:.2f}) |", flush=True)


if __name__ == "__main__":
    main()
