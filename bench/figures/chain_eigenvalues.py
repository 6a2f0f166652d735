"""Eigenvalues of the graded chain: a[i, i+1] = 2^-126, a[i+1, i] = 2^126 (zero diagonal), whose
balanced form is the symmetric chain of ones with eigenvalues 2·cos(kπ/(n+1)). In order and
under random symmetric permutations P·A·Pᵀ (seeds), for `eigenvalues` on the chain itself and
on its balanced form (what the module reaches on a matrix given balanced), beside float32 LAPACK
(scipy.linalg.eigvals) on the balanced form. Error: the largest distance of a nearest pairing to
the exact eigenvalues, over the largest exact magnitude.

    PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp OPENBLAS_NUM_THREADS=1 \\
        .venv/bin/python bench/figures/chain_eigenvalues.py [--orders 14,200] [--seeds 0-99] [--backend wgpu]
"""
import argparse

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

import pydravent as pd

import draws


def chain(n, up, down):
    a = np.zeros((n, n), np.float32)
    i = np.arange(n - 1)
    a[i, i + 1] = up
    a[i + 1, i] = down
    return a


def err(values, exact):
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - exact[None, :])
    r, c = linear_sum_assignment(cost)
    return cost[r, c].max() / np.abs(exact).max()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", default="14,200")
    ap.add_argument("--seeds", default="0-99", help="permutation seeds: 0-99,1000-1099")
    ap.add_argument("--backend", default="wgpu")
    args = ap.parse_args()
    seeds = draws.parse(args.seeds)
    dev = pd.Device(args.backend)

    def ours(a):
        n = a.shape[0]
        return pd.eigenvalues(pd.Array.from_numpy(a.ravel(), dev).reshape([n, n]))

    print(f"Permutations: seeds {draws.label(seeds)} ({len(seeds)}); in order alone, then the largest over "
          "the permutations; the last column the largest over the arrangements of ours on the chain / "
          "float32 LAPACK on the same arrangement's balanced form\n")
    print("| n | arrangement | chain (2^±126) | balanced form (ones) | float32 LAPACK, balanced form "
          "| chain / LAPACK, largest (seed) |")
    print("|---|---|---|---|---|---|")
    for n in (int(x) for x in args.orders.split(",")):
        exact = 2 * np.cos(np.arange(1, n + 1) * np.pi / (n + 1)).astype(np.complex128)
        graded, ones = chain(n, 2.0**-126, 2.0**126), chain(n, 1.0, 1.0)
        row = [err(ours(graded), exact), err(ours(ones), exact), err(scipy.linalg.eigvals(ones), exact)]
        print(f"| {n} | in order | {row[0]:.3g} | {row[1]:.3g} | {row[2]:.3g} | {row[0] / row[2]:.3g} |",
              flush=True)
        worst, ratio = [0.0, 0.0, 0.0], (0.0, None)
        for seed in seeds:
            p = np.random.default_rng(seed).permutation(n)
            g, o = graded[np.ix_(p, p)].copy(), ones[np.ix_(p, p)].copy()
            got = [err(ours(g), exact), err(ours(o), exact), err(scipy.linalg.eigvals(o), exact)]
            worst = [max(w, x) for w, x in zip(worst, got)]
            ratio = max(ratio, (got[0] / got[2], seed), key=lambda r: r[0])
        print(f"| {n} | permuted | {worst[0]:.3g} | {worst[1]:.3g} | {worst[2]:.3g} | {ratio[0]:.3g} ({ratio[1]}) |",
              flush=True)


if __name__ == "__main__":
    main()
