"""Singular values of triangles graded by rows beside float32 LAPACK.

Upper and lower triangles R and Rᵀ, R the triangular factor of a 2n × n Gaussian matrix (so
the triangle itself is well conditioned, κ₂ a few units, and its grading alone makes the small
values small), orders 5, 10, 20 and 40, rows scaled by 2^(−g·k/(n−1)), k = 0 … n−1, with g = 60, 100 and 150 (the last reaches
entries below the normal range), the rows placed in three orders: large rows first, small rows
first, shuffled (the triangle keeps its pattern), and the first with its rows then reversed or
shuffled (no longer triangular in pattern). Reference: one-sided Jacobi in float64 on the transpose (the scaled side), which
gets each value to high relative accuracy.

Each value is judged by its own size:
- a value in the normal range (reference ≥ 2⁻¹²⁶): |σ − σ*| / σ*;
- a value below it: |σ − σ*| in units of 2⁻¹⁴⁹, the spacing of float32 there.
The table gives the largest of each over the seeds for `singular_values` and for float32
LAPACK (scipy.linalg.svd on float32, values only, gesdd).

    PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp OPENBLAS_NUM_THREADS=1 \\
        .venv/bin/python bench/figures/graded_triangles.py [--seeds 0-99] [--jobs 3]
"""
import argparse
import pathlib
import sys
import warnings

import numpy as np
import scipy.linalg

import pydravent as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools"))
from opcheck.corpus import jacobi_singular_values  # noqa: E402

import draws  # noqa: E402

TINY = 2.0**-126
SUB = 2.0**-149


ARRANGEMENTS = ("large rows first", "small rows first", "shuffled",
                "large rows first, rows reversed", "large rows first, rows shuffled")


def triangle(n, seed, upper, grade, order):
    """The graded triangle in one of ARRANGEMENTS: the first three place the grading along the
    rows of a triangle that keeps its pattern; the last two permute the rows of the first
    (the pattern is then no longer triangular; the values are those of the first)."""
    rng = np.random.default_rng(seed)
    r = np.linalg.qr(rng.standard_normal((2 * n, n)), mode="r")
    t = r if upper else r.T
    scale = 2.0 ** (-grade * np.arange(n) / (n - 1))
    rows = {"small rows first": np.arange(n)[::-1], "shuffled": rng.permutation(n)}.get(order, np.arange(n))
    a = t * scale[np.argsort(rows)][:, None]
    if order.endswith("rows reversed"):
        a = a[::-1]
    elif order.endswith("rows shuffled"):
        a = a[np.random.default_rng(seed + 1).permutation(n)]
    return a.astype(np.float32)


def judged(values, exact):
    values = np.sort(np.asarray(values, np.float64))[::-1]
    normal = exact >= TINY
    rel = (np.abs(values - exact)[normal] / exact[normal]).max() if normal.any() else 0.0
    sub = (np.abs(values - exact)[~normal] / SUB).max() if (~normal).any() else None
    return rel, sub


def draw(job):
    """{arrangement: [(ours (rel, sub), LAPACK (rel, sub)) per order and side]} for one grading and seed."""
    grade, seed, orders, backend = job
    warnings.simplefilter("ignore", RuntimeWarning)  # the reference's rotations of tiny columns
    dev = draws.device(backend)
    out = {k: [] for k in ARRANGEMENTS}
    for n in orders:
        for upper in (True, False):
            for order in ARRANGEMENTS:
                a = triangle(n, seed, upper, grade, order)
                exact = jacobi_singular_values(a.T.astype(np.float64))[:n]
                x = pd.Array.from_numpy(np.ascontiguousarray(a).ravel(), dev).reshape([n, n])
                out[order].append((judged(pd.singular_values(x).to_numpy(), exact),
                                   judged(scipy.linalg.svd(a, compute_uv=False), exact)))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0-99", help="ranges and seeds: 0-99,1000-1099")
    ap.add_argument("--orders", default="5,10,20,40")
    ap.add_argument("--grades", default="60,100,150")
    ap.add_argument("--backend", default="wgpu")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes")
    args = ap.parse_args()
    seeds = draws.parse(args.seeds)
    orders = [int(x) for x in args.orders.split(",")]
    print(f"Triangles graded by rows, orders {args.orders}, upper and lower, seeds {draws.label(seeds)} "
          f"({2 * len(orders) * len(seeds)} matrices a row)\n")
    print("| grading | row order | ours: normal-range values, largest relative error "
          "| LAPACK f32 | ours: values below 2⁻¹²⁶, largest error in units of 2⁻¹⁴⁹ | LAPACK f32 "
          "| ours / LAPACK, largest per matrix (normal range) |")
    print("|---|---|---|---|---|---|---|")
    floor = 2.0**-24  # a value within half an ulp of itself is as good as can be
    for grade in (int(x) for x in args.grades.split(",")):
        results = draws.run_all(draw, [(grade, s, orders, args.backend) for s in seeds], args.jobs)
        for order in ARRANGEMENTS:
            worst = {"ours": [0.0, None], "lapack": [0.0, None]}
            ratio = 0.0
            for res in results:
                for ours, lapack in res[order]:
                    for k, (rel, sub) in (("ours", ours), ("lapack", lapack)):
                        worst[k][0] = max(worst[k][0], rel)
                        if sub is not None:
                            worst[k][1] = max(worst[k][1] or 0.0, sub)
                    ratio = max(ratio, max(ours[0], floor) / max(lapack[0], floor))

            def sub(v):
                return "none below" if v is None else f"{v:.3g}"

            print(f"| 2⁻{grade} | {order} | {worst['ours'][0]:.3g} | {worst['lapack'][0]:.3g} | "
                  f"{sub(worst['ours'][1])} | {sub(worst['lapack'][1])} | {ratio:.3g} |", flush=True)


if __name__ == "__main__":
    main()
