"""Dense products and blocked factorisations on the WebGPU device, two builds side by side.

    bench_gemm.py OLD_PYTHONPATH NEW_PYTHONPATH [--rounds N] [--only OP[:N]]

Each case runs in a fresh worker process per build (the two builds' modules share a
name, so they cannot share a process); the driver alternates old and new for each
round and keeps each side's fastest round. A worker makes its device and operand,
runs the operation once to compile its pipelines, then times one call followed by
the read-back of its result. Wall time and the process's CPU time (lavapipe's worker
threads included) are reported; GFLOP per CPU-second uses the operation's nominal
flop count (2mnk for a product, n³/3 for Cholesky, 2n³/3 for LU).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

CASES = [
    ("matmul", 256),
    ("matmul", 512),
    ("matmul", 1024),
    ("matmul", 2048),
    ("cholesky", 500),
    ("cholesky", 1000),
    ("cholesky", 2000),
    ("lu", 2000),
    ("full_piv_lu", 2000),
]


def flops(op, n):
    return {"matmul": 2.0 * n**3, "cholesky": n**3 / 3.0, "lu": 2.0 * n**3 / 3.0, "full_piv_lu": 2.0 * n**3 / 3.0}[op]


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def worker(op, n):
    import numpy as np

    import pydravent as pd

    rng = np.random.default_rng(n)
    device = pd.Device("wgpu")

    def upload(x):
        x = np.ascontiguousarray(x, dtype=np.float32)
        return pd.Array.from_numpy(x.reshape(-1), device).reshape(list(x.shape))

    if op == "matmul":
        a, b = upload(rng.standard_normal((n, n))), upload(rng.standard_normal((n, n)))
        call = lambda: pd.matmul(a, b)  # noqa: E731
    else:
        g = rng.standard_normal((n, n))
        m = upload(g @ g.T / n + 0.5 * np.eye(n) if op == "cholesky" else g)
        fn = getattr(pd, op)
        call = lambda: fn(m)  # noqa: E731

    def run():
        out = call()
        first = out[0] if isinstance(out, tuple) else out
        first.to_numpy()

    run()  # compiles the pipelines
    wall0, cpu0 = time.perf_counter(), cpu_seconds()
    run()
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    print(json.dumps({"wall": wall, "cpu": cpu}))


def measure(pythonpath, op, n):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, __file__, "--worker", op, str(n)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", nargs=2)
    p.add_argument("old", nargs="?")
    p.add_argument("new", nargs="?")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--only", default="")
    args = p.parse_args()
    if args.worker:
        worker(args.worker[0], int(args.worker[1]))
        return
    cases = CASES
    if args.only:
        op, _, size = args.only.partition(":")
        cases = [c for c in CASES if c[0] == op and (not size or c[1] == int(size))]
    print("| op | n | old wall | new wall | old/new wall | old CPU | new CPU | old GFLOP/CPU-s | new GFLOP/CPU-s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for op, n in cases:
        best = {"old": None, "new": None}
        for _ in range(args.rounds):
            for side, path in (("old", args.old), ("new", args.new)):
                r = measure(path, op, n)
                if best[side] is None or r["wall"] < best[side]["wall"]:
                    best[side] = r
        o, w = best["old"], best["new"]
        f = flops(op, n) / 1e9
        print(f"| {op} | {n} | {o['wall']:.3f} s | {w['wall']:.3f} s | {o['wall'] / w['wall']:.2f}× | "
              f"{o['cpu']:.2f} s | {w['cpu']:.2f} s | {f / o['cpu']:.2f} | {f / w['cpu']:.2f} |", flush=True)


if __name__ == "__main__":
    main()
