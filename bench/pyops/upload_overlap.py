"""Uploads made while a product runs on WebGPU, beside the product's own time, two or more
builds side by side: an upload that waits for the product queued before it takes all of
the product's time, one that does not takes what the copy into staging takes.

    python bench/pyops/upload_overlap.py [--rounds N] [--order N] <build>/python <other build>/python...

Each round runs one process per build, the first build rotating. A case queues a product
of order `--order` (Gaussian, seed 0), times the uploads, then reads the product back;
the uploads cross the bounds past which staged writes are sent on (1 MiB, 64 writes) or
stay just under them. Printed per case and build: the median over the rounds of the
uploads' wall time, and of its ratio to the product's time (queue to read-back) in the
same case.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

CASES = {
    "one of 1 MiB": [262144],
    "one of 1 MiB - 4 B": [262143],
    "one of 10^6 elements": [10**6],
    "70 of 1,000 elements": [1000] * 70,
    "63 of 1,000 elements": [1000] * 63,
}


def run_cases(order):
    import numpy as np

    import pydravent as pd

    w = pd.Device("wgpu")
    a = pd.Array.from_numpy(np.random.default_rng(0).standard_normal(order * order, dtype=np.float32), w)
    a = a.reshape([order, order])
    a.matmul(a).to_numpy()
    out = {}
    for name, sizes in CASES.items():
        hosts = [np.ones(n, np.float32) for n in sizes]
        a.sum().to_numpy()  # nothing queued or staged before the case
        start = time.perf_counter()
        product = a.matmul(a)
        queued = time.perf_counter()
        arrays = [pd.Array.from_numpy(h, w) for h in hosts]
        uploaded = time.perf_counter()
        product.to_numpy()
        done = time.perf_counter()
        del arrays
        out[name] = (uploaded - queued, done - start)
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("builds", nargs="*")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--order", type=int, default=1000)
    p.add_argument("--cases", action="store_true", help=argparse.SUPPRESS)  # one process's run
    args = p.parse_args()
    if args.cases:
        print(json.dumps(run_cases(args.order)))
        return
    runs = {b: [] for b in args.builds}
    for r in range(args.rounds):
        for i in range(len(args.builds)):
            build = args.builds[(r + i) % len(args.builds)]
            env = dict(os.environ, PYTHONPATH=build)
            cmd = [sys.executable, __file__, "--cases", "--order", str(args.order)]
            line = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True).stdout
            runs[build].append(json.loads(line.strip().splitlines()[-1]))
    print(f"product of order {args.order}; medians of {args.rounds} rounds: uploads' seconds (share of the product's)")
    print("| uploads | " + " | ".join(args.builds) + " |")
    print("|---|" + "---|" * len(args.builds))
    for name in CASES:
        cells = []
        for b in args.builds:
            upload = statistics.median(run[name][0] for run in runs[b])
            share = statistics.median(run[name][0] / run[name][1] for run in runs[b])
            cells.append(f"{upload:.4f} s ({share:.3f})")
        print(f"| {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
