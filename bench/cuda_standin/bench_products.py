"""Thin products with a long inner dimension and batches of many small items on the
stand-in CUDA driver, two builds side by side.

    bench_products.py OLD_BUILD NEW_BUILD [--rounds N] [--only NAME]

A build is a CMake build directory: its module is BUILD/python and its stand-in driver
BUILD/tools/cuda_standin/lib. Each case runs in a fresh worker process per build (the
two modules share a name); the driver alternates old and new each round and reports
each side's median. A worker makes its device and operands, runs the operation once
(compiling its kernels), then times one call followed by the read-back of its
result. `dot` of the same length runs beside each 1 × K case, on the new build.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

# (name, kind, shape): kind "matmul" takes (m, k, n), "batched" (items, m, k, n),
# "dot" (k,).
CASES = []
for k in (100_000, 1_000_000):
    CASES += [
        (f"dot {k}", "dot", (k,)),
        (f"[1,K]x[K,1] K={k}", "matmul", (1, k, 1)),
        (f"[4,K]x[K,3] K={k}", "matmul", (4, k, 3)),
        (f"[16,K]x[K,16] K={k}", "matmul", (16, k, 16)),
    ]
CASES += [(f"batched {b} x 2x2", "batched", (b, 2, 2, 2)) for b in (1_000, 10_000, 30_000)]


def worker(kind, shape):
    import numpy as np
    import pydravent

    device = pydravent.Device("cuda")
    rng = np.random.default_rng(1)

    def array(*dims):
        x = rng.normal(size=dims).astype(np.float32)
        a = pydravent.Array.from_numpy(x.reshape(-1), device)
        return a if len(dims) == 1 else a.reshape(list(dims))

    if kind == "dot":
        a, b = array(shape[0]), array(shape[0])
        run = lambda: pydravent.dot(a, b)  # noqa: E731
    elif kind == "matmul":
        m, k, n = shape
        a, b = array(m, k), array(k, n)
        run = lambda: pydravent.matmul(a, b)  # noqa: E731
    else:
        items, m, k, n = shape
        a, b = array(items, m, k), array(items, k, n)
        run = lambda: a.batched_matmul(b)  # noqa: E731
    run().to_numpy()
    start = time.perf_counter()
    run().to_numpy()
    print(json.dumps({"wall": time.perf_counter() - start}))


def measure(build, kind, shape):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(build, "python")
    env["LD_LIBRARY_PATH"] = os.path.join(build, "tools", "cuda_standin", "lib")
    out = subprocess.run([sys.executable, __file__, "--worker", kind, json.dumps(shape)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["wall"]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--worker":
        worker(sys.argv[2], tuple(json.loads(sys.argv[3])))
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only")
    args = parser.parse_args()
    print("| case | old wall (s) | new wall (s) | old / new |")
    print("|---|---|---|---|")
    for name, kind, shape in CASES:
        if args.only and args.only not in name:
            continue
        if kind == "dot":
            new = statistics.median(measure(args.new, kind, shape) for _ in range(args.rounds))
            print(f"| {name} | | {new:.3f} | |", flush=True)
            continue
        old, new = [], []
        for _ in range(args.rounds):
            old.append(measure(args.old, kind, shape))
            new.append(measure(args.new, kind, shape))
        o, n = statistics.median(old), statistics.median(new)
        print(f"| {name} | {o:.3f} | {n:.3f} | {o / n:.1f}x |", flush=True)


if __name__ == "__main__":
    main()
