#!/usr/bin/env python3
"""Samples per second for 10^7 uniform and normal f32 draws: the host generators
(randcsr_bench, Google Benchmark) side by side with NumPy's default_rng in one run.
The generators differ, so this compares speed only.

    python3 bench/randcsr/compare.py build/bench/randcsr/randcsr_bench
"""
import json
import subprocess
import sys
import time

import numpy as np

N = 10_000_000


def numpy_rate(draw, repeats=5):
    best = float("inf")
    for seed in range(repeats):
        rng = np.random.default_rng(seed)
        start = time.perf_counter()
        draw(rng)
        best = min(best, time.perf_counter() - start)
    return N / best


def ours(binary):
    out = subprocess.run([binary, "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    rates = {}
    for b in json.loads(out)["benchmarks"]:
        rates[b["name"].removeprefix("BM_").split("/")[0]] = b["items_per_second"]
    return rates


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    mine = ours(sys.argv[1])
    theirs = {
        "uniform": numpy_rate(lambda rng: rng.random(N, dtype=np.float32)),
        "normal": numpy_rate(lambda rng: rng.standard_normal(N, dtype=np.float32)),
    }
    print(f"{'draw':<10}{'ours (M/s)':>14}{'numpy (M/s)':>14}{'ratio':>9}")
    for name in ("uniform", "normal"):
        a, b = mine[name] / 1e6, theirs[name] / 1e6
        print(f"{name:<10}{a:>14.1f}{b:>14.1f}{a / b:>9.2f}")


if __name__ == "__main__":
    main()
