"""Eigenvalues of upper Hessenberg matrices beside float32 LAPACK (SciPy's `eigvals`, sgeev) on
the same float32 matrix: each error is the largest distance of a nearest pairing to the
eigenvalues computed in float64, and the table gives, per family and backend, the median and
the largest ratio of the two over the seeds, with the seed of the largest.

Families: the Hessenberg form of a Gaussian matrix (SciPy's, in float64, rounded) of orders 30,
56, 100 and 200; the form `hessenberg` itself gives, fed back, at 56 and 200; a Gaussian upper
Hessenberg matrix of order 60; Grcar's matrix of order 50 (one matrix, no seed).

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib OPENBLAS_NUM_THREADS=1 \\
        .venv/bin/python bench/linalg_eigen/hessenberg_accuracy.py [--seeds 0-99] [--jobs 3]
"""
import argparse
import os
import statistics
import sys

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "figures"))
import draws  # noqa: E402

import pydravent as pd  # noqa: E402

FAMILIES = [("form", 30), ("form", 56), ("form", 100), ("form", 200), ("own", 56), ("own", 200),
            ("gaussian", 60), ("grcar", 50)]


def worst_pairing_error(values, exact):
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - exact[None, :])
    rows, cols = linear_sum_assignment(cost)
    return cost[rows, cols].max()


def up(a, dev):
    return pd.Array.from_numpy(np.ascontiguousarray(a, np.float32).ravel(), dev).reshape(list(a.shape))


def matrix(kind, n, seed, dev):
    if kind == "grcar":
        return (np.triu(np.tril(np.ones((n, n)), 3)) - np.eye(n, k=-1)).astype(np.float32)
    g = np.random.default_rng(seed).standard_normal((n, n)).astype(np.float32)
    if kind == "form":
        return scipy.linalg.hessenberg(g.astype(np.float64)).astype(np.float32)
    if kind == "own":
        return pd.hessenberg(up(g, dev))[1].to_numpy().reshape(n, n)
    return np.triu(g, -1)


def ratio(item):
    backend, kind, n, seed = item
    dev = draws.device(backend)
    a = matrix(kind, n, seed, dev)
    exact = np.linalg.eigvals(a.astype(np.float64))
    ours = worst_pairing_error(pd.eigenvalues(up(a, dev)), exact)
    lapack = worst_pairing_error(scipy.linalg.eigvals(a), exact)
    return ours / lapack


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--seeds", default="0-99")
    p.add_argument("--backends", default="wgpu,cuda")
    p.add_argument("--jobs", type=int, default=3)
    args = p.parse_args()
    seeds = draws.parse(args.seeds)
    print(f"Ours / float32 LAPACK on the same matrix, seeds {draws.label(seeds)}\n")
    print("| family | order | backend | median | largest | seed of the largest |")
    print("|---|---|---|---|---|---|")
    for backend in args.backends.split(","):
        for kind, n in FAMILIES:
            family_seeds = [0] if kind == "grcar" else seeds
            r = draws.run_all(ratio, [(backend, kind, n, s) for s in family_seeds], args.jobs)
            worst = max(range(len(r)), key=r.__getitem__)
            print(f"| {kind} | {n} | {backend} | {statistics.median(r):.2f} | {r[worst]:.2f} | "
                  f"{family_seeds[worst]} |", flush=True)


if __name__ == "__main__":
    main()
