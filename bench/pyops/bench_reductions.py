"""Axis reductions, scans, full reductions, norms and dot on the WebGPU device, two or
more builds of the module side by side, next to the yardsticks they are held to: an
element-wise pass (`exp`) over the same array for the axis reductions and scans, the
product [1, K] · [K, 1] (the same sum of products) for the full reductions.

    PYTHONPATH=<build>/python python bench/pyops/bench_reductions.py --compare <rounds> <build>/python <other build>/python...
    PYTHONPATH=<build>/python python bench/pyops/bench_reductions.py --cases [<group>...]

`--compare` runs one process per build and round, the first build of a round rotating,
and prints per case each build's median wall time per call and median CPU seconds per
call (the process's CPU time over the same calls, lavapipe's worker threads included),
each later build's wall time over the first build's (median of the rounds' ratios),
and the last build's wall time over its yardstick's in the same process. `--cases`
prints one JSON line per case for one process of the build on PYTHONPATH; the groups
are "lines" (the shapes of tall data and their transposes), "full" (10^6 and 4·10^6
elements) and "long" (shapes that ran well before: long lines, a square matrix),
all three when none is named. Every call is read back with a one-element `tolist()`
after its batch, so a call costs recording, submission and execution.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

import pydravent as pd

MIN_SECONDS = 0.3

TALL = [(1_000_000, 1), (250_000, 4), (100_000, 10), (100_000, 2), (10_000, 100)]
LINE_SHAPES = TALL + [(c, r) for r, c in TALL]
AXIS_OPS = ["sum_axis", "mean_axis", "max_axis", "min_axis", "cumsum"]
FULL_SIZES = [1_000_000, 4_000_000]
FULL_OPS = ["sum", "mean", "min", "max", "norm_l1", "norm_l2", "norm_max", "dot"]
LONG_CASES = [
    ("sum_axis(1)", (4096, 4096)),
    ("sum_axis(1)", (1000, 5000)),
    ("cumsum(1)", (1000, 5000)),
    ("sum_axis(0)", (1000, 1000)),
    ("max_axis(0)", (1000, 1000)),
    ("mean_axis(1)", (1000, 1000)),
    ("cumsum(1)", (1000, 1000)),
    ("cumsum(0)", (1000, 1000)),
    ("sum_axis(0)", (300_000, 3)),
    ("cumsum(1)", (1, 2**22)),
    ("sum", (10_000,)),
    ("sum", (16_000_000,)),
]


def per_call(call, sync):
    """(wall seconds, CPU seconds) per call over doubling batches, each ended by `sync`,
    until MIN_SECONDS of wall time; one call first (pipelines compile there)."""
    call()
    sync()
    calls, batch = 0, 1
    wall0, cpu0 = time.perf_counter(), time.process_time()
    while True:
        for _ in range(batch):
            call()
        sync()
        calls += batch
        batch *= 2
        wall = time.perf_counter() - wall0
        if wall >= MIN_SECONDS:
            return wall / calls, (time.process_time() - cpu0) / calls


class Cases:
    def __init__(self):
        self.dev = pd.Device("wgpu")
        self.probe = pd.Array([0.0], self.dev)
        self.rng = np.random.default_rng(0)

    def sync(self):
        self.probe.tolist()  # one queue: completes after every earlier submission

    def array(self, shape):
        x = self.rng.standard_normal(shape).astype(np.float32)
        a = pd.Array.from_numpy(x.ravel(), self.dev)
        return a.reshape(list(shape)) if len(shape) > 1 else a

    def call(self, op, shape):
        """pydravent's call for one case; "exp" and "matmul" are the yardsticks."""
        if op == "matmul":
            k = shape[0]
            a, b = self.array((1, k)), self.array((k, 1))
            return lambda: a.matmul(b)
        a = self.array(shape)
        if op == "exp":
            return a.exp
        if op == "dot":
            b = self.array(shape)
            return lambda: a.dot(b)
        if "(" in op:
            name, axis = op[:-3], int(op[-2])
            method = getattr(a, name)
            return lambda: method(axis)
        return getattr(a, op)

    def groups(self):
        lines = [(f"{op}({axis})", shape) for shape in LINE_SHAPES for op in AXIS_OPS for axis in (0, 1)]
        lines += [("exp", shape) for shape in LINE_SHAPES]
        full = [(op, (n,)) for n in FULL_SIZES for op in FULL_OPS + ["matmul"]]
        return {"lines": lines, "full": full, "long": LONG_CASES}


def run_cases(names):
    cases = Cases()
    groups = cases.groups()
    for name in names or list(groups):
        for op, shape in groups[name]:
            wall, cpu = per_call(cases.call(op, shape), cases.sync)
            print(json.dumps({"case": [op, list(shape)], "wall": wall, "cpu": cpu}), flush=True)


def measure_in(build, names):
    env = dict(os.environ, PYTHONPATH=build)
    out = subprocess.run([sys.executable, __file__, "--cases", *names], env=env, check=True, capture_output=True,
                         text=True).stdout
    return {(row["case"][0], tuple(row["case"][1])): row for row in map(json.loads, out.splitlines())}


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:,.2f} s"
    return f"{seconds * 1e3:,.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:,.0f} µs"


def yardstick(op, shape):
    """The case a case is held to, and the factor it must stay within."""
    if op in FULL_OPS:
        return ("matmul", shape), 1.5
    if "(" in op and shape in LINE_SHAPES:
        return ("exp", shape), 2.0
    return None, None


def compare(rounds, builds, names):
    runs = [[] for _ in builds]
    for r in range(rounds):
        for k in range(len(builds)):
            i = (r + k) % len(builds)
            runs[i].append(measure_in(builds[i], names))
    print(f"{rounds} rounds, one process per build each, the first build of a round rotating.")
    for i, build in enumerate(builds):
        print(f"- build {i}: {build}")
    print()
    later = range(1, len(builds))
    last = len(builds) - 1
    print("| op | shape | " + " | ".join(f"build {i}: wall, CPU-s" for i in range(len(builds))) + " | " +
          " | ".join(f"build {i} / build 0 (wall)" for i in later) + f" | build {last} / yardstick (wall) |")
    print("|---|---|" + "---|" * (2 * len(builds)))
    for case in runs[0][0]:
        op, shape = case
        if op in ("exp", "matmul"):
            continue
        walls = [[run[case]["wall"] for run in build] for build in runs]
        cpus = [[run[case]["cpu"] for run in build] for build in runs]
        cells = [f"{fmt(float(np.median(w)))}, {fmt(float(np.median(c)))}" for w, c in zip(walls, cpus)]
        for i in later:
            cells.append(f"{np.median([n / o for o, n in zip(walls[0], walls[i])]):.3f}×")
        stick, factor = yardstick(op, shape)
        if stick in runs[last][0]:
            ratio = float(np.median([run[case]["wall"] / run[stick]["wall"] for run in runs[last]]))
            cells.append(f"{ratio:.2f}× {stick[0]} (goal ≤ {factor}×)")
        else:
            cells.append("—")
        print(f"| {op} | {' × '.join(f'{d:,}' for d in shape)} | " + " | ".join(cells) + " |", flush=True)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--cases":
        run_cases(sys.argv[2:])
        return
    if len(sys.argv) >= 5 and sys.argv[1] == "--compare":
        builds = [b for b in sys.argv[3:] if not b.startswith("--group=")]
        names = [b.split("=", 1)[1] for b in sys.argv[3:] if b.startswith("--group=")]
        compare(int(sys.argv[2]), builds, names)
        return
    sys.exit(__doc__)


if __name__ == "__main__":
    main()
