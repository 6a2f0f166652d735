"""Axis reductions, scans, full reductions, norms and dot on the WebGPU device, two or
more builds of the module side by side, next to the yardsticks they are held to: an
element-wise pass (`exp`) over the same array for the axis reductions and scans, the
product [1, K] · [K, 1] (the same sum of products) for the full reductions.

    PYTHONPATH=<build>/python python bench/pyops/bench_reductions.py --compare <rounds> <build>/python <other build>/python... [--group=<group>...]
    PYTHONPATH=<build>/python python bench/pyops/bench_reductions.py --cases [<group>...]

`--compare` runs one process per build and round, the first build of a round rotating,
and prints per case each build's median wall time per call and median CPU seconds per
call (the process's CPU time over the same calls, lavapipe's worker threads included),
each later build's wall time and CPU seconds over the first build's (medians of the
rounds' ratios), and every build's wall time and CPU seconds over its yardstick's in
the same process, with the load average before and after. `--cases`
prints one JSON line per case for one process of the build on PYTHONPATH; the groups
are "lines" (the shapes of tall data and their transposes), "full" (10^6, 4·10^6 and
1.6·10^7 elements), "scans" (square matrices of 1000 to 4000 per side and 1.6·10^7
elements as one row or column) and "long" (shapes that ran well before: long lines, a
square matrix), all four when none is named. Every call is read back with a one-element
`tolist()` after its batch, so a call costs recording, submission and execution.
"""
import json
import os
import sys
import time

import numpy as np

import bench_ops
import pydravent as pd

TALL = [(1_000_000, 1), (250_000, 4), (100_000, 10), (100_000, 2), (10_000, 100)]
LINE_SHAPES = TALL + [(c, r) for r, c in TALL]
AXIS_OPS = ["sum_axis", "mean_axis", "max_axis", "min_axis", "cumsum"]
# Scans of growing square matrices and of 1.6·10^7 elements as one line, both ways.
SCAN_SHAPES = [(1000, 1000), (2000, 2000), (4000, 4000), (1, 16_000_000), (16_000_000, 1)]
FULL_SIZES = [1_000_000, 4_000_000, 16_000_000]
FULL_OPS = ["sum", "mean", "min", "max", "norm_l1", "norm_l2", "norm_max", "dot"]
# The short- and long-line cases of bench_ops.py (square matrices, tall axis-0
# reductions, a long cumsum), rows just past the packed kernel's 4,096, and full sums
# below one partial pass and past two.
LONG_CASES = bench_ops.SHORT_CASES + [case for case in bench_ops.SPLIT_CASES if case[0] != "matmul"] + [
    ("sum_axis(1)", (1000, 5000)),
    ("cumsum(1)", (1000, 5000)),
    ("sum", (10_000,)),
    ("sum", (16_000_000,)),
]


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
        scans = [(f"cumsum({axis})", shape) for shape in SCAN_SHAPES for axis in (0, 1)]
        scans += [("exp", shape) for shape in SCAN_SHAPES]
        return {"lines": lines, "full": full, "scans": scans, "long": LONG_CASES}


def run_cases(names):
    cases = Cases()
    groups = cases.groups()
    for name in names or list(groups):
        for op, shape in groups[name]:
            # One call ahead (pipelines compile there): the previous build takes seconds
            # per call on some of these.
            wall, cpu = bench_ops.per_call(cases.call(op, shape), cases.sync, warmup=1, cpu=True)
            print(json.dumps({"case": [op, list(shape)], "wall": wall, "cpu": cpu}), flush=True)


def fmt(seconds):
    if seconds >= 1:
        return f"{seconds:,.2f} s"
    return f"{seconds * 1e3:,.2f} ms" if seconds >= 1e-3 else f"{seconds * 1e6:,.0f} µs"


def yardstick(op, shape):
    """The case a case is held to, and the factor it must stay within."""
    if op in FULL_OPS:
        return ("matmul", shape), 1.5
    if "(" in op and (shape in LINE_SHAPES or shape in SCAN_SHAPES):
        return ("exp", shape), 2.0
    return None, None


def stick_ratios(runs, case, stick):
    """A build's wall and CPU seconds over its yardstick's in the same process (medians
    over the rounds), or None when the yardstick was not measured."""
    if stick not in runs[0]:
        return None
    return tuple(float(np.median([run[case][k] / run[stick][k] for run in runs])) for k in ("wall", "cpu"))


def compare(rounds, builds, names):
    load = os.getloadavg()
    runs = bench_ops.alternate(rounds, builds, ["--cases", *names], script=__file__)
    print(f"Load average (1, 5, 15 min) at the start: {load[0]:.1f}, {load[1]:.1f}, {load[2]:.1f}; "
          f"at the end: {', '.join(f'{x:.1f}' for x in os.getloadavg())}.\n")
    later = range(1, len(builds))
    print("| op | shape | " + " | ".join(f"build {i}: wall, CPU-s" for i in range(len(builds))) + " | " +
          " | ".join(f"build {i} / build 0 (wall, CPU-s)" for i in later) + " | " +
          " | ".join(f"build {i} / yardstick (wall, CPU-s)" for i in range(len(builds))) + " |")
    print("|---|---|" + "---|" * (3 * len(builds) - 1))
    for case in runs[0][0]:
        op, shape = case
        if op in ("exp", "matmul"):
            continue
        walls = [[run[case]["wall"] for run in build] for build in runs]
        cpus = [[run[case]["cpu"] for run in build] for build in runs]
        cells = [f"{fmt(float(np.median(w)))}, {fmt(float(np.median(c)))}" for w, c in zip(walls, cpus)]
        for i in later:
            cells.append(f"{np.median([n / o for o, n in zip(walls[0], walls[i])]):.3f}×, "
                         f"{np.median([n / o for o, n in zip(cpus[0], cpus[i])]):.3f}×")
        stick, factor = yardstick(op, shape)
        for build in runs:
            ratios = stick_ratios(build, case, stick) if stick else None
            cells.append(f"{ratios[0]:.2f}×, {ratios[1]:.2f}× {stick[0]} (goal ≤ {factor}×)" if ratios else "—")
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
