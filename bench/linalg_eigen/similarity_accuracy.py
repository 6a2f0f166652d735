"""Accuracy of `eigenvalues` on D·B·D⁻¹ (B Gaussian, D = diag(10^linspace(−18, 18, n)),
entries from about 1e-38 to 1e36) against float32 LAPACK on the same matrix balanced
beforehand (SciPy's matrix_balance in float64, then eigvals on its float32 rounding):
per order, the median and the range over the draws of the ratio of the two errors, each
the largest distance of a nearest pairing to NumPy's float64 eigenvalues of the float32
input. The module is the one on PYTHONPATH.

    python bench/linalg_eigen/similarity_accuracy.py [--draws 20:100,40:100,100:100,200:100,500:100,1000:100]
        [--backend wgpu|cuda] [--seed0 0] [--jobs 3]

The ratio's tail is long (two errors of a few units each, one of them small by chance on some
draws): quote the largest over the named draws with its margin, the median and the 99th
percentile beside it."""
import argparse
import pathlib
import sys
import statistics
import warnings

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

import pydravent as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "figures"))
import draws  # noqa: E402


def similarity(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    d = 10.0 ** np.linspace(-18, 18, n)
    return (d[:, None] * g / d[None, :]).astype(np.float32)


def pairing_error(values, exact):
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - exact[None, :])
    rows, cols = linear_sum_assignment(cost)
    return cost[rows, cols].max()


def ratio(job):
    """ours / float32 LAPACK on the balanced matrix, for one draw."""
    n, seed, backend = job
    a = similarity(n, seed)
    exact = np.linalg.eigvals(a.astype(np.float64))
    x = pd.Array.from_numpy(a.reshape(-1), draws.device(backend)).reshape([n, n])
    ours = pairing_error(pd.eigenvalues(x), exact)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        b, _ = scipy.linalg.matrix_balance(a.astype(np.float64), permute=False)
    lapack = pairing_error(scipy.linalg.eigvals(b.astype(np.float32)), exact)
    return ours / lapack


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--draws", default="20:100,40:100,100:100,200:100,500:100,1000:100")
    p.add_argument("--backend", default="wgpu")
    p.add_argument("--seed0", type=int, default=0)
    p.add_argument("--jobs", type=int, default=3, help="worker processes")
    args = p.parse_args()
    print(f"Seeds from {args.seed0}, {args.backend}\n")
    print("| n | draws (seeds) | median | 99th percentile | smallest | largest | seed of the largest |")
    print("|---|---|---|---|---|---|---|")
    for item in args.draws.split(","):
        n, count = (int(v) for v in item.split(":"))
        seeds = range(args.seed0, args.seed0 + count)
        values = draws.run_all(ratio, [(n, s, args.backend) for s in seeds], args.jobs)
        worst = draws.worst(list(zip(values, seeds)))
        p99 = float(np.percentile(values, 99))
        print(f"| {n} | {count} ({draws.label(seeds)}) | {statistics.median(values):.2f} | {p99:.2f} | "
              f"{min(values):.2f} | {worst[0]:.2f} | {worst[1]} |", flush=True)


if __name__ == "__main__":
    main()
