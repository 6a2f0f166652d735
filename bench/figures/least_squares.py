"""A tall least-squares problem solved three ways, the accuracy of the solution: through
`pinv` (x = pinv(A)·b on the device), through `qr` and a triangular solve on the host
(x = R₁⁻¹·Q₁ᵀb, Q₁ and R₁ the first n columns and rows of pydravent's factors, the product and
the solve in float64 with SciPy), beside SciPy's `lstsq` on the float32 data (float32 LAPACK,
gelsd) and NumPy's `lstsq` (float32 in and out, but computed in float64), for scale.

The problem, for each seed: A is m × n Gaussian with its columns scaled by
logspace(0, −c, n) (a design whose features differ in scale; κ₂(A) about 10^c), x has
Gaussian entries and b = A·x + 10⁻³·‖A·x‖/√m · e with e Gaussian, all rounded to float32.
Error: ‖x̂ − x*‖₂ / ‖x*‖₂ with x* the float64 least-squares solution of the same float32 A and b.
The table gives the median and the largest over the seeds (seed of the largest).

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib XDG_RUNTIME_DIR=/tmp \\
        OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/figures/least_squares.py \\
        [--shapes 1000x50,2000x20] [--conds 2,4] [--seeds 0-99] [--backend wgpu] [--jobs 3]
"""
import argparse
import statistics

import numpy as np
import scipy.linalg

import pydravent as pd

import draws

ROUTES = ("pinv(A)·b", "qr, then a triangular solve", "SciPy lstsq, float32 LAPACK",
          "NumPy lstsq (float32 in and out, float64 inside)")


def problem(m, n, c, seed):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal((m, n)) * np.logspace(0, -c, n)[None, :]
    y = a @ rng.standard_normal(n)
    b = y + 1e-3 * np.linalg.norm(y) / np.sqrt(m) * rng.standard_normal(m)
    return a.astype(np.float32), b.astype(np.float32)


def draw(job):
    m, n, c, seed, backend = job
    a, b = problem(m, n, c, seed)
    exact = np.linalg.lstsq(a.astype(np.float64), b.astype(np.float64), rcond=None)[0]
    dev = draws.device(backend)
    A = pd.Array.from_numpy(a.ravel(), dev).reshape([m, n])
    B = pd.Array.from_numpy(b, dev).reshape([m, 1])
    x_pinv = pd.pinv(A).matmul(B).to_numpy().astype(np.float64)
    q, r = pd.qr(A)
    q1 = q.to_numpy().reshape(m, m)[:, :n].astype(np.float64)
    r1 = r.to_numpy().reshape(m, n)[:n].astype(np.float64)
    x_qr = scipy.linalg.solve_triangular(r1, q1.T @ b.astype(np.float64))
    x_sp = scipy.linalg.lstsq(a, b)[0].astype(np.float64)
    x_np = np.linalg.lstsq(a, b, rcond=None)[0].astype(np.float64)
    scale = np.linalg.norm(exact)
    return [float(np.linalg.norm(x - exact) / scale) for x in (x_pinv, x_qr, x_sp, x_np)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--shapes", default="1000x50,2000x20")
    ap.add_argument("--conds", default="2,4", help="c: the columns scaled by logspace(0, -c, n)")
    ap.add_argument("--seeds", default="0-99", help="ranges and seeds: 0-99,1000-1099")
    ap.add_argument("--backend", default="wgpu")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes")
    args = ap.parse_args()
    seeds = draws.parse(args.seeds)
    print(f"Relative error of the solution, seeds {draws.label(seeds)}, {args.backend}: median; largest "
          "(seed)\n")
    print("| A | columns scaled to | " + " | ".join(ROUTES) + " |")
    print("|---|---|" + "---|" * len(ROUTES))
    for shape in args.shapes.split(","):
        m, n = (int(v) for v in shape.split("x"))
        for c in (int(v) for v in args.conds.split(",")):
            rows = draws.run_all(draw, [(m, n, c, s, args.backend) for s in seeds], args.jobs)
            cells = []
            for k in range(len(ROUTES)):
                xs = [(r[k], s) for r, s in zip(rows, seeds)]
                top = draws.worst(xs)
                cells.append(f"{statistics.median(x for x, _ in xs):.2g}; {top[0]:.2g} ({top[1]})")
            print(f"| {m} × {n} | 10^−{c} | " + " | ".join(cells) + " |", flush=True)


if __name__ == "__main__":
    main()
