#!/usr/bin/env python3
"""The host matrix exponential next to SciPy's expm, single-threaded, in one run.

    .venv/bin/python bench/linalg_eigen/expm_vs_scipy.py build-bench/bench/linalg_eigen/linalg_eigen_bench

Both sides take N × N f32 Gaussian matrices scaled by 1/4, N = 256, 512 and 1024
(‖A‖∞ ≈ 50 at 256, so about seven squarings on the host side, one more per doubling).
The host time comes from the benchmark program's BM_host_matrix_exponential; SciPy's is the median of repeated calls on float32 input.
"""
import json
import os
import subprocess
import sys
import time

# One thread for every BLAS that NumPy or SciPy may load, set before they are imported.
for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402

SIZES = (256, 512, 1024)


def scipy_ms(n, repeats=15):
    a = (np.random.default_rng(3).standard_normal((n, n)) * 0.25).astype(np.float32)
    scipy.linalg.expm(a)  # warm-up
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        scipy.linalg.expm(a)
        times.append(time.perf_counter() - t0)
    return 1e3 * float(np.median(times))


def host_ms(program, n):
    out = subprocess.run(
        [program, f"--benchmark_filter=BM_host_matrix_exponential/{n}$", "--benchmark_format=json",
         "--benchmark_repetitions=5", "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True, env=os.environ,
    ).stdout
    runs = json.loads(out)["benchmarks"]
    median = next(b for b in runs if b.get("aggregate_name") == "median")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[median["time_unit"]]
    return median["real_time"] * scale


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    for n in SIZES:
        host = host_ms(sys.argv[1], n)
        peer = scipy_ms(n, repeats=15 if n <= 512 else 5)
        print(f"matrix exponential {n}: host {host:.2f} ms, scipy.linalg.expm {peer:.2f} ms, "
              f"host / scipy {host / peer:.2f}")


if __name__ == "__main__":
    main()
