"""Products whose outputs or batch items pass a whole 64 × 64 tile, as a rate against the
square tile's, two builds side by side on the WebGPU device.

    bench_tile_edges.py OLD_PYTHONPATH NEW_PYTHONPATH [--rounds N] [--only GROUP[,GROUP...]]

Groups: `k10000`, `k100000`, `k1000000` (m × K · K × n for m, n from 16 to 1024 by
uneven steps; K = 10⁶ only up to 33 rows and columns, as far as lavapipe's 128 MB
buffers go) and `batched` (B items of s × s · s × s, s from 16 to 256, about 5·10⁸
flops a case).

Each group runs in a fresh worker process per build (both modules are named
`pydravent`), old and new alternating for each round; each side keeps its lowest CPU
time per case. A worker makes its device, times `matmul` of 1024 × 1024 (the square
tile's rate, best of 3), then for each case makes its operands, calls the product once
with a short inner dimension (or 2 items) to compile its pipelines, and times one call
followed by the read-back of its result: the process's CPU time (lavapipe's worker
threads included) and wall time. The rate is GFLOP (2mnK, or 2s³B) per CPU-second; its
ratio to the square rate of the same process is what the table compares, since the
machine's load moves both alike.
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

SIDES = [16, 17, 32, 48, 57, 64, 65, 80, 96, 100, 112, 127, 128, 129, 160, 192, 193, 256, 300, 500, 1024]
GROUPS = {
    "k10000": [(s, 10**4, s) for s in SIDES]
    + [(200, 10**4, 70), (70, 10**4, 200), (65, 10**4, 1024), (1024, 10**4, 65), (100, 10**4, 400)],
    "k100000": [(s, 10**5, s) for s in SIDES if s <= 300] + [(200, 10**5, 70), (65, 10**5, 300), (300, 10**5, 129)],
    "k1000000": [(s, 10**6, s) for s in (16, 17, 24, 32)] + [(32, 10**6, 17), (8, 10**6, 33)],
    "batched": [(s, max(2, round(5e8 / (2 * s**3)))) for s in
                (16, 17, 32, 48, 57, 63, 64, 65, 80, 96, 100, 112, 127, 128, 129, 160, 192, 193, 256)],
}


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def worker(group):
    import numpy as np

    import pydravent as pd

    rng = np.random.default_rng(7)
    device = pd.Device("wgpu")

    def upload(x):
        x = np.ascontiguousarray(x, dtype=np.float32)
        return pd.Array.from_numpy(x.reshape(-1), device).reshape(list(x.shape))

    def timed(call):
        wall0, cpu0 = time.perf_counter(), cpu_seconds()
        call().to_numpy()
        return time.perf_counter() - wall0, cpu_seconds() - cpu0

    sq = upload(rng.standard_normal((1024, 1024)))
    pd.matmul(sq, sq).to_numpy()
    square = min(timed(lambda: pd.matmul(sq, sq))[1] for _ in range(3))
    print(json.dumps({"case": "square", "cpu": square, "wall": 0.0, "flop": 2.0 * 1024**3}), flush=True)
    del sq
    for case in GROUPS[group]:
        if group == "batched":
            s, b = case
            x, y = upload(rng.standard_normal((b, s, s))), upload(rng.standard_normal((b, s, s)))
            wx, wy = upload(rng.standard_normal((2, s, s))), upload(rng.standard_normal((2, s, s)))
            wx.batched_matmul(wy).to_numpy()
            call, flop, name = (lambda: x.batched_matmul(y)), 2.0 * s**3 * b, f"{s}:{b}"
        else:
            m, k, n = case
            x, y = upload(rng.standard_normal((m, k))), upload(rng.standard_normal((k, n)))
            # The same kernels at a short inner dimension of several blocks.
            pd.matmul(upload(rng.standard_normal((m, 300))), upload(rng.standard_normal((300, n)))).to_numpy()
            call, flop, name = (lambda: pd.matmul(x, y)), 2.0 * m * k * n, f"{m}:{k}:{n}"
        wall, cpu = timed(call)
        print(json.dumps({"case": name, "cpu": cpu, "wall": wall, "flop": flop}), flush=True)


def measure(pythonpath, group):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, __file__, "--worker", group], env=env, check=True, capture_output=True,
                         text=True)
    return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def rate(r):
    return r["flop"] / r["cpu"] / 1e9


def load_average():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker")
    p.add_argument("old", nargs="?")
    p.add_argument("new", nargs="?")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--only", default=",".join(GROUPS))
    args = p.parse_args()
    if args.worker:
        worker(args.worker)
        return
    print("| group | case | old GFLOP/CPU-s | new GFLOP/CPU-s | old / square | new / square | old CPU | new CPU "
          "| old wall | new wall |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    loads = []
    for group in args.only.split(","):
        best = {"old": {}, "new": {}}
        for _ in range(args.rounds):
            for side, path in (("old", args.old), ("new", args.new)):
                loads.append(load_average())
                for r in measure(path, group):
                    kept = best[side].get(r["case"])
                    if kept is None or r["cpu"] < kept["cpu"]:
                        best[side][r["case"]] = r
        o_sq, n_sq = best["old"].pop("square"), best["new"].pop("square")
        for case, o in best["old"].items():
            w = best["new"][case]
            print(f"| {group} | {case} | {rate(o):.2f} | {rate(w):.2f} | {rate(o) / rate(o_sq):.2f} | "
                  f"{rate(w) / rate(n_sq):.2f} | {o['cpu']:.3f} s | {w['cpu']:.3f} s | {o['wall']:.3f} s | "
                  f"{w['wall']:.3f} s |", flush=True)
        print(f"| {group} | square 1024 | {rate(o_sq):.2f} | {rate(n_sq):.2f} | 1 | 1 | {o_sq['cpu']:.3f} s | "
              f"{n_sq['cpu']:.3f} s | | |", flush=True)
    print(f"\nload average (1 min) at each worker's start: {', '.join(loads)}")


if __name__ == "__main__":
    main()
