"""Time per call of pydravent's add, exp, sum and matmul on the WebGPU device, side by
side in one run with NumPy and with the direct-dispatch program (the same WGSL kernels
submitted straight through wgpu-native, built as `pyops_direct_dispatch`); then the
operations whose long lines are split across passes (axis-0 reductions, a long
cumsum, a product with a long inner dimension) next to NumPy alone.

    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py <build>/bench/pyops/pyops_direct_dispatch
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --split-only
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --downloads
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --compare <rounds> <build>/python <other build>/python...
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --calls <short case, e.g. "cumsum(1)"> <calls>
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --compare-number-left <rounds> <build>/python <other build>/python...

Every device measurement runs its calls in doubling batches that each end with one
wait for the device (a one-element read-back for pydravent, a blocking device poll for
the direct program), so a call costs what it takes to record, submit and execute it.
Each case alternates the direct program and pydravent for ROUNDS rounds and keeps each
side's fastest round, which is what a shared machine's load disturbs least. Prints
Markdown tables.

A download table times `to_numpy` of a whole array on every backend present, side by
side with NumPy copying the same float32 data (the one host pass a download cannot
avoid). `--downloads` prints only that table.

`--compare` times the short lines, which every build ran in one pass (cumsums and axis
reductions whose lines fit one workgroup's pass), with two or more builds of the
module: each round runs one process per build, the first of the round rotating, and
the table gives each build's median over the rounds with its spread, and each later
build's time over the first build's in the same round (median, spread, and how many
rounds it was the slower). `--compare-number-left` does the same for `2 ** a`, `2 / a` and
`a ** 2` on 10⁶ elements on every backend present (CUDA when LD_LIBRARY_PATH finds a
driver, the stand-in included). `--calls` runs one short case a fixed number of times, for an
instruction count under valgrind.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

import pydravent as pd

MIN_SECONDS = 0.3
ROUNDS = 3
CASES = [(op, n) for n in (16, 10_000, 1_000_000) for op in ("add", "exp", "sum")] + [
    ("matmul", n) for n in (64, 128, 256, 512, 1024)
]
DOWNLOAD_SIZES = (10_000, 1_000_000, 4_000_000)
SPLIT_CASES = [
    ("sum_axis(0)", (300_000, 3)),
    ("sum_axis(0)", (1000, 1000)),
    ("max_axis(0)", (300_000, 3)),
    ("max_axis(0)", (1000, 1000)),
    ("cumsum(1)", (1, 2**22)),
    ("matmul", (1, 1_100_000, 1)),
]

# A number on the left of `**` and `/`, next to the array form with the number on the
# right, before and after those forms became one pass of the scalar kernel.
NUMBER_LEFT_CASES = [("2 ** a", 1_000_000), ("2 / a", 1_000_000), ("a ** 2", 1_000_000)]

# Lines that fit one pass, before and after the long-line split.
SHORT_CASES = [
    ("cumsum(1)", (1000, 1000)),
    ("cumsum(0)", (1000, 1000)),
    ("sum_axis(1)", (4096, 4096)),
    ("sum_axis(0)", (1000, 1000)),
    ("mean_axis(1)", (1000, 1000)),
]


def per_call(call, sync=lambda: None):
    """Seconds per call over doubling batches, each ended by `sync`, until MIN_SECONDS."""
    for _ in range(3):
        call()
    sync()
    calls, batch = 0, 1
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < MIN_SECONDS:
        for _ in range(batch):
            call()
        sync()
        calls += batch
        batch *= 2
        elapsed = time.perf_counter() - start
    return elapsed / calls


class Library:
    def __init__(self):
        self.dev = pd.Device("wgpu")
        self.probe = pd.Array([0.0], self.dev)

    def sync(self):
        self.probe.tolist()  # one queue: this read-back completes after every earlier submission

    def case(self, op, n):
        """(pydravent's call, NumPy's call) for one case."""
        if op == "matmul":
            m = np.full((n, n), 0.5, dtype=np.float32)
            a = pd.Array.from_numpy(m.ravel(), self.dev).reshape([n, n])
            return (lambda: a.matmul(a)), (lambda: m @ m)
        x = np.full(n, 1.5, dtype=np.float32)
        a, b = pd.Array.from_numpy(x, self.dev), pd.Array.from_numpy(x, self.dev)
        return {
            "add": ((lambda: a + b), (lambda: x + x)),
            "exp": ((lambda: a.exp()), (lambda: np.exp(x))),
            "sum": ((lambda: a.sum()), (lambda: x.sum())),
        }[op]


    def split_case(self, op, shape):
        """(pydravent's call, NumPy's call) for one case of the split operations."""
        if op == "matmul":
            m, k, n = shape
            a_host, b_host = np.full((m, k), 0.5, np.float32), np.full((k, n), 0.25, np.float32)
            a = pd.Array.from_numpy(a_host.ravel(), self.dev).reshape([m, k])
            b = pd.Array.from_numpy(b_host.ravel(), self.dev).reshape([k, n])
            return (lambda: a.matmul(b)), (lambda: a_host @ b_host)
        x = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
        a = pd.Array.from_numpy(x.ravel(), self.dev).reshape(list(shape))
        return {
            "sum_axis(0)": ((lambda: a.sum_axis(0)), (lambda: x.sum(axis=0))),
            "max_axis(0)": ((lambda: a.max_axis(0)), (lambda: x.max(axis=0))),
            "cumsum(1)": ((lambda: a.cumsum(1)), (lambda: np.cumsum(x, axis=1))),
            "cumsum(0)": ((lambda: a.cumsum(0)), (lambda: np.cumsum(x, axis=0))),
            "sum_axis(1)": ((lambda: a.sum_axis(1)), (lambda: x.sum(axis=1))),
            "mean_axis(1)": ((lambda: a.mean_axis(1)), (lambda: x.mean(axis=1))),
        }[op]


def direct(program, op, n):
    """{variant: seconds per call} of the direct program for one case."""
    lines = subprocess.run([program, op, str(n)], check=True, capture_output=True, text=True).stdout.splitlines()
    return {row["variant"]: row["us"] * 1e-6 for row in map(json.loads, lines)}


def us(seconds):
    return f"{seconds * 1e6:,.1f} µs" if seconds < 1e-2 else f"{seconds * 1e3:,.2f} ms"


def direct_table(lib, program):
    print("| op | size | pydravent | direct floor | direct, new output | NumPy | pydravent / floor | "
          "pydravent / new output |")
    print("|---|---|---|---|---|---|---|---|")
    for op, n in CASES:
        ours, numpy_call = lib.case(op, n)
        best = {"floor": float("inf"), "new-output": float("inf"), "pydravent": float("inf")}
        for _ in range(ROUNDS):
            for variant, seconds in direct(program, op, n).items():
                best[variant] = min(best[variant], seconds)
            best["pydravent"] = min(best["pydravent"], per_call(ours, lib.sync))
        numpy_time = per_call(numpy_call)
        size = f"{n}×{n}" if op == "matmul" else f"{n:,}"
        mine, floor, fresh = best["pydravent"], best["floor"], best["new-output"]
        print(f"| {op} | {size} | {us(mine)} | {us(floor)} | {us(fresh)} | {us(numpy_time)} | "
              f"{mine / floor:.2f}× | {mine / fresh:.2f}× |", flush=True)


def backends():
    """The devices to download from: WebGPU, and CUDA when a driver is present."""
    found = [("wgpu", pd.Device("wgpu"))]
    try:
        found.append(("cuda", pd.Device("cuda")))
    except Exception:  # no CUDA driver on this machine
        pass
    return found


def downloads():
    print("| backend | size | to_numpy | NumPy copy | to_numpy / copy |")
    print("|---|---|---|---|---|")
    for name, dev in backends():
        for n in DOWNLOAD_SIZES:
            x = np.linspace(-1.0, 1.0, n, dtype=np.float32)
            a = pd.Array.from_numpy(x, dev)
            ours = min(per_call(a.to_numpy) for _ in range(ROUNDS))
            copy = min(per_call(x.copy) for _ in range(ROUNDS))
            print(f"| {name} | {n:,} | {us(ours)} | {us(copy)} | {ours / copy:.2f}× |", flush=True)


def split_table(lib):
    """Each case alternates pydravent and NumPy for ROUNDS rounds; the median per side."""
    print("| op | shape | pydravent (median) | NumPy (median) |")
    print("|---|---|---|---|")
    for op, shape in SPLIT_CASES:
        ours, numpy_call = lib.split_case(op, shape)
        mine, theirs = [], []
        for _ in range(ROUNDS):
            mine.append(per_call(ours, lib.sync))
            theirs.append(per_call(numpy_call))
        size = " × ".join(f"{d:,}" for d in shape)
        print(f"| {op} | {size} | {us(float(np.median(mine)))} | {us(float(np.median(theirs)))} |", flush=True)


def short_lines():
    """One JSON line per short case: pydravent's seconds per call in this process."""
    lib = Library()
    for op, shape in SHORT_CASES:
        ours, _ = lib.split_case(op, shape)
        size = " × ".join(f"{d:,}" for d in shape)
        print(json.dumps({"case": [op, size], "s": per_call(ours, lib.sync)}), flush=True)


def number_left_lines():
    """One JSON line per case of NUMBER_LEFT_CASES on every backend present."""
    for name, dev in backends():
        probe = pd.Array([0.0], dev)
        for op, n in NUMBER_LEFT_CASES:
            x = np.random.default_rng(0).uniform(-4.0, 4.0, n).astype(np.float32)
            a = pd.Array.from_numpy(x, dev)
            call = {"2 ** a": lambda: 2.0**a, "2 / a": lambda: 2.0 / a, "a ** 2": lambda: a**2.0}[op]
            print(json.dumps({"case": [name, op, f"{n:,}"], "s": per_call(call, probe.tolist)}), flush=True)


def calls(op, k):
    """One call of the short case `op`, then `k` more and one read-back: a fixed amount of
    work for an instruction count (valgrind's callgrind) rather than a time."""
    lib = Library()
    ours, _ = lib.split_case(op, dict(SHORT_CASES)[op])
    ours().tolist()
    for _ in range(k):
        last = ours()
    last.tolist()


def lines_of(pythonpath, lines_flag):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, __file__, lines_flag], env=env, check=True, capture_output=True,
                         text=True).stdout
    return {tuple(row["case"]): row["s"] for row in map(json.loads, out.splitlines())}


def compare(rounds, paths, lines_flag="--short-lines", columns=("op", "shape")):
    """Alternates one process per build for `rounds` rounds, each round starting with the next build."""
    times = [[] for _ in paths]
    for r in range(rounds):
        for k in range(len(paths)):
            i = (r + k) % len(paths)
            times[i].append(lines_of(paths[i], lines_flag))
    print(f"{rounds} rounds, one process per build each, the first build of a round rotating.")
    for i, path in enumerate(paths):
        print(f"- build {i}: {path}")
    print()
    later = range(1, len(paths))
    print("| " + " | ".join(columns) + " | " + " | ".join(f"build {i}: median (min–max)" for i in range(len(paths))) +
          " | " + " | ".join(f"build {i} / build 0: median (min–max), rounds slower" for i in later) + " |")
    print("|" + "---|" * len(columns) + "---|" * (2 * len(paths) - 1))
    for case in times[0][0]:
        per_build = [[t[case] for t in build] for build in times]
        cells = [f"{us(float(np.median(t)))} ({us(min(t))}–{us(max(t))})" for t in per_build]
        for i in later:
            ratios = [n / o for o, n in zip(per_build[0], per_build[i])]
            cells.append(f"{np.median(ratios):.3f}× ({min(ratios):.2f}–{max(ratios):.2f}), "
                         f"{sum(x > 1 for x in ratios)} of {rounds}")
        print("| " + " | ".join(case) + " | " + " | ".join(cells) + " |", flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--compare":
        compare(int(sys.argv[2]), sys.argv[3:])
        return
    if len(sys.argv) >= 5 and sys.argv[1] == "--compare-number-left":
        compare(int(sys.argv[2]), sys.argv[3:], "--number-left-lines", ("backend", "op", "elements"))
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--calls":
        calls(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--short-lines":
        short_lines()
        return
    if sys.argv[1] == "--number-left-lines":
        number_left_lines()
        return
    if sys.argv[1] == "--downloads":
        downloads()
        return
    lib = Library()
    if sys.argv[1] != "--split-only":
        direct_table(lib, sys.argv[1])
        print()
    split_table(lib)
    print()
    downloads()


if __name__ == "__main__":
    main()
