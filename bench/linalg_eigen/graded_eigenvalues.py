"""CPU time of `eigenvalues` on the graded families of graded_families.py, builds side by
side: one process per build in turn, round after round, each timing one call per case
with the CPU time of the calling thread (the host iteration runs there). Prints the
median and range over the rounds per build, and the median of the per-round ratios of
each build to the first.

    python bench/linalg_eigen/graded_eigenvalues.py --build old=<build dir> --build new=<build dir> \
        [--rounds 5] [--filter REGEX] [--backend wgpu|cuda]

A build dir is a CMake build tree: its python/ holds the module and
tools/cuda_standin/lib the stand-in CUDA driver."""
import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(indices, backend):
    sys.path.insert(0, HERE)
    import numpy as np
    import pydravent as pd
    from graded_families import COST_CASES

    device = pd.Device(backend)
    warm = pd.Array.from_numpy(np.eye(4, dtype=np.float32).reshape(-1), device).reshape([4, 4])
    pd.eigenvalues(warm)
    out = {}
    for i in indices:
        name, n, make = COST_CASES[i]
        a, _ = make(n)
        x = pd.Array.from_numpy(a.reshape(-1), device).reshape([n, n])
        t0 = time.thread_time()
        pd.eigenvalues(x)
        out[i] = time.thread_time() - t0
    print(json.dumps(out))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", action="append", default=[], help="name=build dir")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--filter", default="")
    p.add_argument("--backend", default="wgpu")
    p.add_argument("--child", default=None)
    args = p.parse_args()
    if args.child is not None:
        child([int(i) for i in args.child.split(",")], args.backend)
        return
    sys.path.insert(0, HERE)
    from graded_families import COST_CASES

    cases = [i for i, (name, n, _) in enumerate(COST_CASES) if re.search(args.filter, f"{name} {n}")]
    builds = [b.split("=", 1) for b in args.build]
    times = {name: {i: [] for i in cases} for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        for name, path in order:
            env = dict(os.environ, PYTHONPATH=os.path.join(path, "python"),
                       LD_LIBRARY_PATH=os.path.join(path, "tools", "cuda_standin", "lib"))
            res = subprocess.run([sys.executable, __file__, "--child", ",".join(map(str, cases)),
                                  "--backend", args.backend], env=env, capture_output=True, text=True, check=True)
            for i, t in json.loads(res.stdout.strip().splitlines()[-1]).items():
                times[name][int(i)].append(t)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    first = builds[0][0]
    head = "| case | n | " + " | ".join(f"{b} CPU s (range)" for b, _ in builds)
    head += "".join(f" | {b} / {first}" for b, _ in builds[1:]) + " |"
    print(head)
    print("|" + "---|" * (2 + len(builds) + len(builds) - 1))
    for i in cases:
        name, n, _ = COST_CASES[i]
        cells = []
        for b, _ in builds:
            t = times[b][i]
            cells.append(f"{statistics.median(t):.3g} ({min(t):.3g}–{max(t):.3g})")
        for b, _ in builds[1:]:
            ratios = [x / y for x, y in zip(times[b][i], times[first][i])]
            cells.append(f"{statistics.median(ratios):.2f}")
        print(f"| {name} | {n} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
