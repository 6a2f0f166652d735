"""What det costs where its answer lies beyond the f32 range and is decided again on the
host, beside a Gaussian matrix of the same order scaled by a power of two to a determinant
inside the range (whose answer is the f32 elimination's alone), builds alternating: a
Gaussian matrix as drawn (its determinant beyond the range from order 60 or so), one column
2^-30 below the rest, columns graded by 2^-U(0, 40), a float32-rounded product of rank n − 1
(whose last pivot is rounding, some 24 bits below its column), and exactly singular integer
products B·C of rank n − 1, n − 100 and n/2 (B and C of entries in −1 … 1); and two integer
families whose answers need no proof of singularity: entries in −1 … 1 (non-singular, beyond the
range) and a unimodular product of sparse unit triangular factors (det 1, inside the range),
beside whose f32 elimination the eliminations modulo primes start all the same, for the CPU
time that costs. The figure that matters is each family's time over the in-range Gaussian
matrix's in the same build.

Each round starts one process per build that times every case --calls times (the cases taking
turns) after a warm-up call and keeps each case's least CPU and wall seconds: on a shared
machine one call in several runs slow, on whichever case it falls. Figures are medians over
the rounds of those least seconds (CPU seconds of every thread, lavapipe's included), each with
its ratio to the in-range Gaussian matrix's. The
eliminations modulo primes that prove a matrix singular run side by side where the processor
has cores for them: the wall seconds are what a caller waits, the CPU seconds the work done. WebGPU: its elimination and the second decision both run on
the host, so nothing else hides them. CUDA (--backend cuda): the stand-in driver runs the f32
elimination's one thread on the processor, far slower than the host's second decision.

    .venv/bin/python bench/rank/det_cost.py --build new=build/python:build/tools/cuda_standin/lib \\
        --build old=build-old/python:build-old/tools/cuda_standin/lib [--orders 1000 2000] [--rounds 3] \\
        [--calls 3] [--backend wgpu]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

FAMILIES = ("Gaussian in range", "Gaussian", "one column 2^-30", "columns 2^-U(0,40)", "product of rank n-1",
            "integer product of rank n-1", "integer product of rank n-100", "integer product of rank n/2",
            "integer entries -1..1", "unimodular integer product")
BASELINE = "Gaussian in range"


def matrix(family, n):
    rng = np.random.default_rng(n)
    g = rng.standard_normal((n, n))
    if family == BASELINE:
        g *= np.exp2(-np.linalg.slogdet(g)[1] / np.log(2) / n)
    elif family == "one column 2^-30":
        g[:, n // 2] *= 2.0**-30
    elif family == "columns 2^-U(0,40)":
        g *= np.exp2(-rng.uniform(0, 40, n))[None, :]
    elif family == "product of rank n-1":
        g = rng.standard_normal((n, n - 1)) @ rng.standard_normal((n - 1, n))
    elif family.startswith("integer product of rank"):
        r = {"n-1": n - 1, "n-100": n - 100, "n/2": n // 2}[family.split()[-1]]
        g = rng.integers(-1, 2, (n, r)) @ rng.integers(-1, 2, (r, n))
    elif family == "integer entries -1..1":
        g = rng.integers(-1, 2, (n, n))
    elif family == "unimodular integer product":
        # L·R of unit triangular factors with some four entries in -1 … 1 per row: det 1.
        def unit(triangle):
            t = triangle(np.where(rng.random((n, n)) < 4 / n, rng.integers(-1, 2, (n, n)), 0), -1 if triangle is np.tril else 1)
            return t + np.eye(n, dtype=t.dtype)
        g = unit(np.tril) @ unit(np.triu)
    return g.astype(np.float32)


def worker(orders, backend, calls):
    import pydravent as pd

    dev = pd.Device(backend)
    out = {}
    for n in orders:
        xs = {family: pd.Array.from_numpy(matrix(family, n).reshape(-1), dev).reshape([n, n]) for family in FAMILIES}
        for x in xs.values():
            x.det().to_numpy()
        # The families take turns, so that a slow spell of the machine falls on each alike,
        # and each keeps its least call's times.
        for _ in range(calls):
            for family, x in xs.items():
                w, c = time.perf_counter(), time.process_time()
                d = x.det().tolist()[0]
                t = (time.process_time() - c, time.perf_counter() - w, d)
                k = f"{n} {family}"
                out[k] = [min(out[k][0], t[0]), min(out[k][1], t[1]), d] if k in out else list(t)
    print(json.dumps(out))


def run(build, orders, backend, calls):
    python, standin = build.split(":")
    env = dict(os.environ, PYTHONPATH=python, LD_LIBRARY_PATH=standin)
    done = subprocess.run([sys.executable, __file__, "--worker", "--backend", backend, "--calls", str(calls),
                           "--orders", *map(str, orders)],
                          env=env, check=True, capture_output=True, text=True)
    return json.loads(done.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", action="append", default=[], help="NAME=PYTHONPATH:LD_LIBRARY_PATH")
    ap.add_argument("--orders", type=int, nargs="+", default=[1000])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--calls", type=int, default=3, help="timed calls of each case per process; the least counts")
    ap.add_argument("--backend", default="wgpu", choices=["wgpu", "cuda"])
    ap.add_argument("--worker", action="store_true")
    args = ap.parse_args()
    if args.worker:
        worker(args.orders, args.backend, args.calls)
        return
    builds = dict(b.split("=", 1) for b in args.build)
    runs = {name: [] for name in builds}
    for _ in range(args.rounds):
        for name, build in builds.items():
            runs[name].append(run(build, args.orders, args.backend, args.calls))
    med = {name: {k: [statistics.median(r[k][i] for r in rs) for i in (0, 1)] + [rs[0][k][2]] for k in rs[0]}
           for name, rs in runs.items()}
    names = list(builds)
    print(f"{args.backend}, medians of {args.rounds} rounds of the least of {args.calls} calls")
    print("| case | " + " | ".join(f"{b} CPU s (wall s) [× in-range Gaussian, CPU / wall] det" for b in names) + " |")
    print("|---|" + "---|" * len(names))
    for n in args.orders:
        for family in FAMILIES:
            k = f"{n} {family}"
            cells = []
            for b in names:
                cpu, wall, d = med[b][k]
                base_cpu, base_wall = med[b][f"{n} {BASELINE}"][:2]
                cells.append(f"{cpu:.3f} ({wall:.3f}) [{cpu / base_cpu:.2f} / {wall / base_wall:.2f}] {d:g}")
            print(f"| {n}² {family} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
