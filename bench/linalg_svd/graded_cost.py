"""Cost of `singular_values` on graded and structured matrices beside a Gaussian matrix.

n × n matrices of entries ±U(0.5, 1): bidiagonal, tridiagonal, upper triangular and dense, graded
on both sides by 2^-k, k spread evenly over 0 … 60 in decreasing or shuffled order; a periodic
tridiagonal (entries in both corners) graded alike; a tridiagonal whose rows alone are graded
to 2^-20 (below the rounding of f32, so it keeps the f32 path); and a dense integer product of
rank n/2 whose rows are graded by 2^-U(0, 40) in random order; and two Gaussian matrices whose
copy scaled into the f32 window would lose a row below the normal range: one entry × 2^100 beside
a row × 2^-140, and rows graded over 2^120 … 2^-100 in shuffled order. Bands and triangles graded
beyond 2^24 are reduced in double, and so are the last two; other dense matrices stay in f32. CPU seconds of the process for
one call on the chosen device (the values are computed on the host, so a loaded machine moves
them less than wall time), the median of three after a first call, beside a Gaussian matrix of
the same order measured in alternation with it, and the ratio of the two.

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp \\
        .venv/bin/python bench/linalg_svd/graded_cost.py [1000,2000] [--device cuda] [--only WORD]
"""
import sys
import time

import numpy as np

import pydravent as pd

FAMILIES = [
    ("Gaussian", None), ("bidiagonal", "decreasing"), ("bidiagonal", "shuffled"),
    ("tridiagonal", "decreasing"), ("tridiagonal", "shuffled"), ("periodic tridiagonal", "decreasing"),
    ("tridiagonal, rows to 2^-20", "decreasing"), ("upper triangle", "decreasing"), ("upper triangle", "shuffled"),
    ("dense", "decreasing"), ("dense", "shuffled"), ("dense of rank n/2, rows 2^-U(0,40)", "shuffled"),
    ("Gaussian, an entry x 2^100, a row x 2^-140", None), ("Gaussian, rows 2^120 ... 2^-100", "shuffled"),
]


def matrix(kind, order, n, rng):
    if kind == "Gaussian":
        return rng.standard_normal((n, n)).astype(np.float32)
    if kind.startswith("Gaussian, an entry"):
        a = rng.standard_normal((n, n))
        a[3, 7] *= 2.0 ** 100
        a[11, :] *= 2.0 ** -140
        return a.astype(np.float32)
    if kind.startswith("Gaussian, rows"):
        a = rng.standard_normal((n, n)) * 2.0 ** rng.permutation(np.round(np.linspace(120, -100, n)))[:, None]
        return a.astype(np.float32)
    if kind.startswith("dense of rank"):
        b = rng.integers(-3, 4, (n, n // 2)).astype(np.float64) @ rng.integers(-3, 4, (n // 2, n))
        return (b * 2.0 ** -rng.uniform(0, 40, n)[:, None]).astype(np.float32)
    a = rng.uniform(0.5, 1.0, (n, n)) * rng.choice([-1.0, 1.0], (n, n))
    i, j = np.indices((n, n))
    keep = {"bidiagonal": (j == i) | (j == i + 1), "tridiagonal": np.abs(i - j) <= 1,
            "periodic tridiagonal": (np.abs(i - j) <= 1) | (np.abs(i - j) == n - 1),
            "tridiagonal, rows to 2^-20": np.abs(i - j) <= 1, "upper triangle": j >= i,
            "dense": np.ones((n, n), bool)}[kind]
    a = np.where(keep, a, 0.0)
    if kind == "tridiagonal, rows to 2^-20":
        return (a * 2.0 ** -np.round(np.linspace(0, 20, n))[:, None]).astype(np.float32)
    g = -np.round(np.linspace(0, 60, n))
    rows = rng.permutation(g) if order == "shuffled" else g
    cols = rng.permutation(g) if order == "shuffled" else g
    return (a * 2.0 ** rows[:, None] * 2.0 ** cols[None, :]).astype(np.float32)


def median_times(call, gaussian):
    """Medians of three CPU times of `call` and of the Gaussian matrix's call, alternating, after
    a first call of each (on a shared machine the two see the same load)."""
    call()
    gaussian()
    ours, base = [], []
    for _ in range(3):
        for f, out in ((call, ours), (gaussian, base)):
            t = time.process_time()
            f()
            out.append(time.process_time() - t)
    return sorted(ours)[1], sorted(base)[1]


def main():
    args = [a for a in sys.argv[1:]]
    only = None
    if "--only" in args:
        k = args.index("--only")
        only = args[k + 1]
        del args[k:k + 2]
    device_name = None
    if "--device" in args:
        k = args.index("--device")
        device_name = args[k + 1]
        del args[k:k + 2]
    sizes = [int(x) for x in (args[0] if args else "1000,2000").split(",")]
    device = pd.Device(device_name) if device_name else pd.Device()
    print("| matrix | order | n | singular_values | Gaussian | ratio |")
    print("|---|---|---|---|---|---|")
    for n in sizes:
        g = pd.Array.from_numpy(matrix("Gaussian", None, n, np.random.default_rng(5)).reshape(-1), device).reshape([n, n])
        for kind, order in FAMILIES[1:]:
            if only is not None and only not in kind:
                continue
            a = matrix(kind, order, n, np.random.default_rng(5))
            x = pd.Array.from_numpy(a.reshape(-1), device).reshape([n, n])
            t, base = median_times(lambda: pd.singular_values(x).to_numpy(), lambda: pd.singular_values(g).to_numpy())
            print(f"| {kind} | {order or ''} | {n} | {t:.3f} s | {base:.3f} s | {t / base:.2f} |", flush=True)


if __name__ == "__main__":
    main()
