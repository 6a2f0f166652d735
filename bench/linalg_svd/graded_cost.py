"""Cost of `singular_values` on graded bands and triangles beside float32 LAPACK.

Bidiagonal, tridiagonal, upper triangular and dense n × n matrices of entries ±U(0.5, 1),
graded on both sides by 2^-k, k spread evenly over 0 … 60 in decreasing or shuffled order, and
a Gaussian matrix for scale. Bands and triangles graded beyond 2^24 are reduced in double;
dense ones and the Gaussian stay in f32. Wall seconds of one call on the default device, the
median of three after a first call; beside it scipy.linalg.svdvals on the float32 matrix
(LAPACK values only), and the ratio.

    OPENBLAS_NUM_THREADS=1 PYTHONPATH=build/python XDG_RUNTIME_DIR=/tmp \\
        .venv/bin/python bench/linalg_svd/graded_cost.py [100,400,1000]
"""
import sys
import time

import numpy as np
import scipy.linalg

import pydravent as pd


def graded(kind, n, order, rng):
    a = rng.uniform(0.5, 1.0, (n, n)) * rng.choice([-1.0, 1.0], (n, n))
    if kind == "gaussian":
        return rng.standard_normal((n, n)).astype(np.float32)
    i, j = np.indices((n, n))
    keep = {"bidiagonal": (j == i) | (j == i + 1), "tridiagonal": np.abs(i - j) <= 1,
            "triangle": j >= i, "dense": np.ones((n, n), bool)}[kind]
    a = np.where(keep, a, 0.0)
    g = -np.round(np.linspace(0, 60, n))
    rows = rng.permutation(g) if order == "shuffled" else g
    cols = rng.permutation(g) if order == "shuffled" else g
    return (a * 2.0 ** rows[:, None] * 2.0 ** cols[None, :]).astype(np.float32)


def median_time(call):
    call()
    times = []
    for _ in range(3):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return sorted(times)[1]


def main():
    sizes = [int(x) for x in (sys.argv[1] if len(sys.argv) > 1 else "100,400,1000").split(",")]
    device = pd.Device()
    rng = np.random.default_rng(5)
    print("| matrix | order | n | singular_values | LAPACK values only | ratio |")
    print("|---|---|---|---|---|---|")
    for kind in ["bidiagonal", "tridiagonal", "triangle", "dense", "gaussian"]:
        for order in (["decreasing"] if kind == "gaussian" else ["decreasing", "shuffled"]):
            for n in sizes:
                a = graded(kind, n, order, rng)
                x = pd.Array.from_numpy(a.reshape(-1), device).reshape([n, n])
                ours = median_time(lambda: pd.singular_values(x).to_numpy())
                lapack = median_time(lambda: scipy.linalg.svdvals(a))
                print(f"| {kind} | {order} | {n} | {ours * 1e3:.2f} ms | {lapack * 1e3:.2f} ms | {ours / lapack:.2f} |",
                      flush=True)


if __name__ == "__main__":
    main()
