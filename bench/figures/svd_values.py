"""Singular values of Gaussian square matrices beside float32 LAPACK.

For each order and seed, the largest error of a value against NumPy's float64 values of the
same float32 matrix, in units of 2⁻²³·σ_max: `singular_values` (the values-only reduction and
bisection on its bands, on the host, the same computation on both backends), float32
LAPACK's values-only routes (gesdd and gesvd without vectors: a differential qd iteration on
the bidiagonal) and its QR iteration with vectors (gesvd, thin factors). The table gives, per
order, the range over the seeds of each error and of the ratio of ours to LAPACK's values-only
error (gesdd) on the same matrix, with its median and the seed of the largest ratio.

    PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp OPENBLAS_NUM_THREADS=1 \\
        .venv/bin/python bench/figures/svd_values.py [--orders 200,400,1000] [--seeds 0-99] [--jobs 3]
"""
import argparse
import statistics

import numpy as np
import scipy.linalg

import pydravent as pd

import draws

UNIT = 2.0**-23


def err(values, exact):
    return np.abs(np.sort(np.asarray(values, np.float64))[::-1] - exact).max() / (UNIT * exact[0])


def draw(job):
    """(ours, gesdd, gesvd values only, gesvd with vectors) on one matrix."""
    n, seed, backend = job
    a = np.random.default_rng(seed).standard_normal((n, n)).astype(np.float32)
    exact = np.linalg.svd(a.astype(np.float64), compute_uv=False)
    x = pd.Array.from_numpy(a.ravel(), draws.device(backend)).reshape([n, n])
    ours = err(pd.singular_values(x).to_numpy(), exact)
    dd = err(scipy.linalg.svd(a, compute_uv=False, lapack_driver="gesdd"), exact)
    sv = err(scipy.linalg.svd(a, compute_uv=False, lapack_driver="gesvd"), exact)
    qr = err(scipy.linalg.svd(a, full_matrices=False, lapack_driver="gesvd")[1], exact)
    return ours, dd, sv, qr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", default="200,400,1000")
    ap.add_argument("--seeds", default="0-99", help="ranges and seeds: 0-99,1000-1099")
    ap.add_argument("--backend", default="wgpu")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes")
    args = ap.parse_args()
    seeds = draws.parse(args.seeds)
    print(f"Gaussian n × n, seeds {draws.label(seeds)} ({len(seeds)} matrices an order); errors in units of "
          "2⁻²³·σ_max, smallest … largest over the seeds; ours / gesdd on the same matrix, smallest … "
          "largest (median; seed of the largest)\n")
    print("| n | singular_values | LAPACK values-only (gesdd) | LAPACK values-only (gesvd) "
          "| LAPACK QR iteration with vectors (gesvd) | ours / gesdd values-only |")
    print("|---|---|---|---|---|---|")
    for n in (int(x) for x in args.orders.split(",")):
        rows = draws.run_all(draw, [(n, s, args.backend) for s in seeds], args.jobs)
        rows = [(*r, r[0] / r[1], s) for r, s in zip(rows, seeds)]

        def span(k, f="{:.1f}"):
            xs = [r[k] for r in rows]
            return f"{f.format(min(xs))} … {f.format(max(xs))}"

        worst = max(rows, key=lambda r: r[4])
        med = statistics.median(r[4] for r in rows)
        print(f"| {n} | {span(0)} | {span(1)} | {span(2)} | {span(3)} | {span(4, '{:.2f}')} "
              f"({med:.2f}; seed {worst[5]}) |", flush=True)


if __name__ == "__main__":
    main()
