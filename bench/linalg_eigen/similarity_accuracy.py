"""Accuracy of `eigenvalues` on D·B·D⁻¹ (B Gaussian, D = diag(10^linspace(−18, 18, n)),
entries from about 1e-38 to 1e36) against float32 LAPACK on the same matrix balanced
beforehand (SciPy's matrix_balance in float64, then eigvals on its float32 rounding):
per order, the median and the range over the draws of the ratio of the two errors, each
the largest distance of a nearest pairing to NumPy's float64 eigenvalues of the float32
input. The module is the one on PYTHONPATH.

    python bench/linalg_eigen/similarity_accuracy.py [--draws 20:100,40:100,100:100,200:40,500:20,1000:10]
        [--backend wgpu|cuda] [--seed0 0]"""
import argparse
import statistics
import warnings

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

import pydravent as pd


def similarity(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    d = 10.0 ** np.linspace(-18, 18, n)
    return (d[:, None] * g / d[None, :]).astype(np.float32)


def pairing_error(values, exact):
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - exact[None, :])
    rows, cols = linear_sum_assignment(cost)
    return cost[rows, cols].max()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--draws", default="20:100,40:100,100:100,200:40,500:20,1000:10")
    p.add_argument("--backend", default="wgpu")
    p.add_argument("--seed0", type=int, default=0)
    args = p.parse_args()
    device = pd.Device(args.backend)
    print("| n | draws | median | smallest | largest | seed of the largest |")
    print("|---|---|---|---|---|---|")
    for item in args.draws.split(","):
        n, draws = (int(v) for v in item.split(":"))
        ratios = []
        for seed in range(args.seed0, args.seed0 + draws):
            a = similarity(n, seed)
            exact = np.linalg.eigvals(a.astype(np.float64))
            x = pd.Array.from_numpy(a.reshape(-1), device).reshape([n, n])
            ours = pairing_error(pd.eigenvalues(x), exact)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                b, _ = scipy.linalg.matrix_balance(a.astype(np.float64), permute=False)
            lapack = pairing_error(scipy.linalg.eigvals(b.astype(np.float32)), exact)
            ratios.append((ours / lapack, seed))
        values = [r for r, _ in ratios]
        worst = max(ratios)
        print(f"| {n} | {draws} | {statistics.median(values):.2f} | {min(values):.2f} | {worst[0]:.2f} | {worst[1]} |",
              flush=True)


if __name__ == "__main__":
    main()
