"""What singular_values, matrix_rank, svd (with vectors) and pinv cost on structured matrices
beside a Gaussian matrix of the same shape: CPU seconds of the process (every thread), the
least of --repeat calls after a warm-up call, one process per build and backend, builds
alternating over --rounds rounds (the figure is the least over the rounds). With all three
of singular_values, svd and pinv measured, a second table gives the values' cost against
svd's and pinv's against the two together.

    .venv/bin/python bench/rank/structured.py --build new=build/python:build/tools/cuda_standin/lib \\
        [--build old=build-old/python:build-old/tools/cuda_standin/lib] [--backend wgpu] [--shapes 1000x1000,...]
"""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np


def gaussian(shape, seed=1):
    return np.random.default_rng(seed).standard_normal(shape)


def column_copies(shape, factor=1.0):
    m, n = shape
    c = gaussian((m, 1), 2)
    return np.repeat(c, n, axis=1) * np.where(np.arange(n) % 2 == 0, 1.0, factor)


def row_copies(shape, factor=1.0):
    return column_copies(shape[::-1], factor).T


def integer_product(shape, r):
    rng = np.random.default_rng(3)
    return rng.integers(-3, 4, (shape[0], r)).astype(np.float64) @ rng.integers(-3, 4, (r, shape[1]))


def outer(shape):
    return gaussian((shape[0], 1), 4) @ gaussian((1, shape[1]), 5)


def zero_block(shape):
    a = np.zeros(shape)
    a[: shape[0] // 2, : shape[1] // 2] = gaussian((shape[0] // 2, shape[1] // 2), 6)
    return a


def diagonal(shape, values):
    a = np.zeros(shape)
    k = min(shape)
    a[np.arange(k), np.arange(k)] = values(k)
    return a


def block_rank_one(shape):
    a = np.zeros(shape)
    m, n = shape[0] // 2, shape[1] // 2
    a[:m, :n] = gaussian((m, n), 7)
    a[m:, n:] = 1.0
    return a


FAMILIES = {
    "Gaussian": lambda s: gaussian(s),
    "constant": lambda s: np.ones(s),
    "copies of a column": column_copies,
    "copies of a column, x3 every other": lambda s: column_copies(s, 3.0),
    "copies of a row": row_copies,
    "copies of a row, x0.7 every other": lambda s: row_copies(s, 0.7),
    "integer product, rank 1": lambda s: integer_product(s, 1),
    "integer product, rank 3": lambda s: integer_product(s, 3),
    "integer product, rank 5": lambda s: integer_product(s, 5),
    "outer product": outer,
    "zero blocks beside a Gaussian block": zero_block,
    "identity": lambda s: diagonal(s, np.ones),
    "diagonal 1 ... k": lambda s: diagonal(s, lambda k: np.arange(1.0, k + 1)),
    "upper triangular of ones": lambda s: np.triu(np.ones(s)),
    "Gaussian block beside a rank-one block": block_rank_one,
}
OPS = ["singular_values", "matrix_rank", "svd", "pinv"]


def worker(backend, shapes, ops, repeat):
    import pydravent as pd

    dev = pd.Device(backend)
    out = {}
    for shape in shapes:
        for name, make in FAMILIES.items():
            a = np.ascontiguousarray(make(shape), dtype=np.float32)
            x = pd.Array.from_numpy(a.reshape(-1), dev).reshape(list(shape))
            calls = {
                "singular_values": lambda: pd.singular_values(x).to_numpy(),
                "matrix_rank": lambda: x.matrix_rank(),
                "svd": lambda: [f.to_numpy() for f in pd.svd(x)],
                "pinv": lambda: pd.pinv(x).to_numpy(),
            }
            for op in ops:
                calls[op]()
                best = float("inf")
                for _ in range(repeat):
                    c = time.process_time()
                    calls[op]()
                    best = min(best, time.process_time() - c)
                out[f"{shape[0]}x{shape[1]}|{name}|{op}"] = best
    print(json.dumps(out))


def run(path, backend, shapes, ops, repeat):
    python, standin = path.split(":")
    # One BLAS thread: NumPy's idle BLAS workers spin for a while after a product, and
    # the process's CPU time would count them.
    env = dict(os.environ, PYTHONPATH=python, LD_LIBRARY_PATH=standin, OPENBLAS_NUM_THREADS="1")
    args = [sys.executable, __file__, "--worker", backend, "--shapes", shapes, "--ops", ops, "--repeat", str(repeat)]
    return json.loads(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--worker")
    ap.add_argument("--build", action="append", default=[], help="label=pythonpath:standin-lib")
    ap.add_argument("--backend", default="wgpu")
    ap.add_argument("--shapes", default="1000x1000,2000x2000,100000x100")
    ap.add_argument("--ops", default=",".join(OPS))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    shapes = [tuple(int(v) for v in s.split("x")) for s in args.shapes.split(",")]
    ops = args.ops.split(",")
    if args.worker:
        worker(args.worker, shapes, ops, args.repeat)
        return
    builds = [b.split("=", 1) for b in args.build]
    best = {label: {} for label, _ in builds}
    for _ in range(args.rounds):
        for label, path in builds:
            for key, v in run(path, args.backend, args.shapes, args.ops, args.repeat).items():
                best[label][key] = min(best[label].get(key, v), v)
    for label, _ in builds:
        print(f"\n{label} ({args.backend}): CPU seconds; in brackets the ratio to the Gaussian matrix of the shape")
        print("| shape | matrix | " + " | ".join(ops) + " |")
        print("|---|---|" + "---|" * len(ops))
        for shape in shapes:
            tag = f"{shape[0]}x{shape[1]}"
            for name in FAMILIES:
                cells = []
                for op in ops:
                    v = best[label][f"{tag}|{name}|{op}"]
                    g = best[label][f"{tag}|Gaussian|{op}"]
                    cells.append(f"{v:.3f} ({v / g:.2f})")
                print(f"| {shape[0]} × {shape[1]} | {name} | " + " | ".join(cells) + " |")
        if {"singular_values", "svd", "pinv"} <= set(ops):
            print(f"\n{label} ({args.backend}): the values against `svd` with vectors, `pinv` against both")
            print("| shape | matrix | singular_values / svd | pinv / (singular_values + svd) |")
            print("|---|---|---|---|")
            for shape in shapes:
                tag = f"{shape[0]}x{shape[1]}"
                for name in FAMILIES:
                    v, d, p = (best[label][f"{tag}|{name}|{op}"] for op in ("singular_values", "svd", "pinv"))
                    print(f"| {shape[0]} × {shape[1]} | {name} | {v / d:.2f} | {p / (v + d):.2f} |")


if __name__ == "__main__":
    main()
