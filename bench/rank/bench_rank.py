"""matrix_rank beside singular_values, det and pinv of the same matrix, old build against
new, alternating in one run: each round starts one process per build that times every
case once (after a warm-up call), and each figure is the median over the rounds of wall
seconds and of the process's CPU seconds (every thread, lavapipe's included).

    .venv/bin/python bench/rank/bench_rank.py --old build-old/python:build-old/tools/cuda_standin/lib \\
        --new build/python:build/tools/cuda_standin/lib [--rounds 5]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

CASES = [
    ("wgpu", (1000, 1000)),
    ("cuda", (300, 300)),
    ("wgpu", (1_000_000, 4)),
    ("cuda", (1_000_000, 4)),
]
OPS = ["matrix_rank", "singular_values", "det", "pinv"]


def worker():
    import pydravent as pd

    out = {}
    for backend, shape in CASES:
        dev = pd.Device(backend)
        a = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
        x = pd.Array.from_numpy(a.reshape(-1), dev).reshape(list(shape))
        calls = {
            "matrix_rank": lambda: x.matrix_rank(),
            "singular_values": lambda: pd.singular_values(x).to_numpy(),
            "det": lambda: x.det().to_numpy(),
            "pinv": lambda: pd.pinv(x).to_numpy(),
        }
        for op in OPS:
            if op == "det" and shape[0] != shape[1]:
                continue
            calls[op]()
            w, c = time.perf_counter(), time.process_time()
            calls[op]()
            out[f"{backend} {shape[0]}x{shape[1]} {op}"] = (time.perf_counter() - w, time.process_time() - c)
    print(json.dumps(out))


def run(build):
    python, standin = build.split(":")
    env = dict(os.environ, PYTHONPATH=python, LD_LIBRARY_PATH=standin)
    done = subprocess.run([sys.executable, __file__, "--worker"], env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker()
        return
    runs = {"old": [], "new": []}
    for _ in range(args.rounds):
        for which in ("old", "new"):
            runs[which].append(run(getattr(args, which)))
    med = {w: {k: tuple(statistics.median(r[k][i] for r in runs[w]) for i in (0, 1)) for k in runs[w][0]}
           for w in runs}
    print("| case | old wall (CPU) s | new wall (CPU) s |")
    print("|---|---|---|")
    for k in med["new"]:
        o, n = med["old"][k], med["new"][k]
        print(f"| {k} | {o[0]:.3f} ({o[1]:.2f}) | {n[0]:.3f} ({n[1]:.2f}) |")
    print()
    for backend, shape in CASES:
        key = f"{backend} {shape[0]}x{shape[1]}"
        rank = med["new"][f"{key} matrix_rank"][0]
        line = f"{key}: new matrix_rank / singular_values {rank / med['new'][f'{key} singular_values'][0]:.2f}"
        if shape[0] == shape[1]:
            line += f", / det {rank / med['new'][f'{key} det'][0]:.2f}"
        print(line)


if __name__ == "__main__":
    main()
