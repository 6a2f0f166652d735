"""Time per call of pydravent's add, exp, sum and matmul on the WebGPU device, side by
side in one run with NumPy and with the direct-dispatch program (the same WGSL kernels
submitted straight through wgpu-native, built as `pyops_direct_dispatch`); then the
operations whose long lines are split across passes (axis-0 reductions, a long
cumsum, a product with a long inner dimension) next to NumPy alone.

    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py <build>/bench/pyops/pyops_direct_dispatch
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --split-only
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --downloads
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --compare <rounds> <build>/python <other build>/python...
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --compare-rank <rounds> <build>/python[:<lib>]...
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --calls <short or math case, e.g. "cumsum(1)", "log"> <calls>
    PYTHONPATH=<build>/python python bench/pyops/bench_ops.py --compare-math <rounds> <build>/python[:<lib>]...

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
rounds it was the slower). `--calls` runs one short case a fixed number of times, for an
instruction count under valgrind. `--compare-math` does the same for element-wise `log`,
the three forms of `**` and a number over an array at 10^6 elements, on every backend present (CUDA when a driver is
found, such as the stand-in on LD_LIBRARY_PATH).

`--compare-rank` alternates builds the same way over `matrix_rank` and `det`: on WebGPU
(lavapipe; the elimination runs on the host after a read-back) a Gaussian 1000 × 1000
and `matrix_rank` of a Gaussian 100000 × 20, on CUDA when a driver is found the same at
300 × 300 and 100000 × 20 (the stand-in runs the kernel's single thread through its PTX
interpreter). A build given as `<python dir>:<lib dir>` runs with LD_LIBRARY_PATH set to
its CUDA stand-in library. Each process keeps the fastest of two calls after a first one
(which compiles the CUDA kernel); the table gives each build's median over the rounds
with its range and the rank it returned, and the later builds' times over the first
build's in the same round (median).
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

# Lines that fit one pass, before and after the long-line split.
SHORT_CASES = [
    ("cumsum(1)", (1000, 1000)),
    ("cumsum(0)", (1000, 1000)),
    ("sum_axis(1)", (4096, 4096)),
    ("sum_axis(0)", (1000, 1000)),
    ("mean_axis(1)", (1000, 1000)),
]

# Element-wise math at 10^6 elements, on each backend present.
MATH_SIZE = 1_000_000
MATH_CASES = ["log", "array ** array", "array ** number", "number ** array", "number / array"]

# matrix_rank and det, (backend, op, shape).
RANK_CASES = [
    ("wgpu", "matrix_rank", (1000, 1000)),
    ("wgpu", "det", (1000, 1000)),
    ("wgpu", "matrix_rank", (100_000, 20)),
    ("cuda", "matrix_rank", (300, 300)),
    ("cuda", "det", (300, 300)),
    ("cuda", "matrix_rank", (100_000, 20)),
]


def per_call(call, sync=lambda: None, warmup=3, cpu=False):
    """Seconds per call over doubling batches, each ended by `sync`, until MIN_SECONDS
    (with `cpu`, also the process's CPU seconds per call over the same batches)."""
    for _ in range(warmup):
        call()
    sync()
    calls, batch = 0, 1
    start, cpu_start = time.perf_counter(), time.process_time()
    elapsed = 0.0
    while elapsed < MIN_SECONDS:
        for _ in range(batch):
            call()
        sync()
        calls += batch
        batch *= 2
        elapsed = time.perf_counter() - start
    if cpu:
        return elapsed / calls, (time.process_time() - cpu_start) / calls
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
    """The devices present: WebGPU, and CUDA when a driver is found."""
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
        print(json.dumps({"case": [op, shape], "s": per_call(ours, lib.sync)}), flush=True)


def rank_cases():
    """One JSON line per rank case on the backends present: seconds per call in this
    process (the fastest of two after a first call) and the rank returned."""
    devices = dict(backends())
    for backend, op, shape in RANK_CASES:
        if backend not in devices:
            continue
        a = np.random.default_rng(0).standard_normal(shape).astype(np.float32)
        x = pd.Array.from_numpy(a.reshape(-1), devices[backend]).reshape(list(shape))
        call = (lambda: x.det().tolist()) if op == "det" else x.matrix_rank
        result = call()
        best = float("inf")
        for _ in range(2):
            start = time.perf_counter()
            call()
            best = min(best, time.perf_counter() - start)
        print(json.dumps({"case": [backend, op, shape], "s": best, "rank": None if op == "det" else result}),
              flush=True)


def calls(op, k):
    """One call of the short case or WebGPU math case `op`, then `k` more and one read-back:
    a fixed amount of work for an instruction count (valgrind's callgrind) rather than a time."""
    lib = Library()
    if op in MATH_CASES:
        ours = math_calls(lib.dev)[op]
    else:
        ours, _ = lib.split_case(op, dict(SHORT_CASES)[op])
    ours().tolist()
    for _ in range(k):
        last = ours()
    last.tolist()


def math_calls(dev):
    """{case: call} of the element-wise math cases on `dev`, over MATH_SIZE elements."""
    rng = np.random.default_rng(0)
    a = pd.Array.from_numpy(rng.uniform(0.5, 2.0, MATH_SIZE).astype(np.float32), dev)
    b = pd.Array.from_numpy(rng.uniform(-4.0, 4.0, MATH_SIZE).astype(np.float32), dev)
    return {"log": a.log, "array ** array": lambda: a**b, "array ** number": lambda: a**2.5,
            "number ** array": lambda: 1.7**b, "number / array": lambda: 1.7 / b}


def math_lines():
    """One JSON line per element-wise math case and backend: seconds per call in this process."""
    for backend, dev in backends():
        probe = pd.Array([0.0], dev)
        cases = math_calls(dev)
        for op in MATH_CASES:
            s = per_call(cases[op], probe.tolist)
            print(json.dumps({"case": [op, [backend, MATH_SIZE]], "s": s}), flush=True)


def measure_in(build, flag, script=__file__):
    """The rows `flag` (one argument or a list) prints in a process of `script` with
    `build` (its python directory, optionally followed by ':' and the directory of its
    CUDA stand-in library), by case."""
    python_dir, _, lib_dir = build.partition(":")
    env = dict(os.environ, PYTHONPATH=python_dir)
    if lib_dir:
        env["LD_LIBRARY_PATH"] = lib_dir
    args = [flag] if isinstance(flag, str) else list(flag)
    out = subprocess.run([sys.executable, script, *args], env=env, check=True, capture_output=True,
                         text=True).stdout
    key = lambda case: tuple(tuple(v) if isinstance(v, list) else v for v in case)
    return {key(row["case"]): row for row in map(json.loads, out.splitlines())}


def alternate(rounds, builds, flag, script=__file__):
    """Runs `flag` in one process per build for `rounds` rounds, each round starting with
    the next build, and prints which builds they were; each build's rows, round by round."""
    times = [[] for _ in builds]
    for r in range(rounds):
        for k in range(len(builds)):
            i = (r + k) % len(builds)
            times[i].append(measure_in(builds[i], flag, script))
    print(f"{rounds} rounds, one process per build each, the first build of a round rotating.")
    for i, build in enumerate(builds):
        print(f"- build {i}: {build}")
    print()
    return times


def compare(rounds, paths, mode="--short-lines"):
    times = alternate(rounds, paths, mode)
    later = range(1, len(paths))
    print("| op | shape | " + " | ".join(f"build {i}: median (min–max)" for i in range(len(paths))) + " | " +
          " | ".join(f"build {i} / build 0: median (min–max), rounds slower" for i in later) + " |")
    print("|---|---|" + "---|" * (2 * len(paths) - 1))
    for op, shape in times[0][0]:
        per_build = [[t[(op, shape)]["s"] for t in build] for build in times]
        cells = [f"{us(float(np.median(t)))} ({us(min(t))}–{us(max(t))})" for t in per_build]
        for i in later:
            ratios = [n / o for o, n in zip(per_build[0], per_build[i])]
            cells.append(f"{np.median(ratios):.3f}× ({min(ratios):.2f}–{max(ratios):.2f}), "
                         f"{sum(x > 1 for x in ratios)} of {rounds}")
        size = " × ".join(f"{d:,}" if isinstance(d, int) else d for d in shape)
        print(f"| {op} | {size} | " + " | ".join(cells) + " |", flush=True)


def seconds(s):
    return f"{s * 1e3:,.0f} ms" if s < 10 else f"{s:,.1f} s"


def compare_rank(rounds, builds):
    times = alternate(rounds, builds, "--rank-cases")
    later = range(1, len(builds))
    print("| backend | op | shape | " + " | ".join(f"build {i}: median (min–max), rank" for i in range(len(builds))) +
          " | " + " | ".join(f"build {i} / build 0" for i in later) + " |")
    print("|---|---|---|" + "---|" * (2 * len(builds) - 1))
    for case in RANK_CASES:
        if any(case not in t for build in times for t in build):
            continue
        per_build = [[t[case]["s"] for t in build] for build in times]
        ranks = [build[0][case]["rank"] for build in times]
        cells = [f"{seconds(float(np.median(t)))} ({seconds(min(t))}–{seconds(max(t))})" +
                 ("" if rank is None else f", {rank}") for t, rank in zip(per_build, ranks)]
        for i in later:
            cells.append(f"{np.median([n / o for o, n in zip(per_build[0], per_build[i])]):.2f}×")
        backend, op, shape = case
        print(f"| {backend} | {op} | {' × '.join(f'{d:,}' for d in shape)} | " + " | ".join(cells) + " |", flush=True)


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "--compare":
        compare(int(sys.argv[2]), sys.argv[3:])
        return
    if len(sys.argv) >= 5 and sys.argv[1] == "--compare-math":
        compare(int(sys.argv[2]), sys.argv[3:], "--math-lines")
        return
    if len(sys.argv) >= 4 and sys.argv[1] == "--compare-rank":
        compare_rank(int(sys.argv[2]), sys.argv[3:])
        return
    if len(sys.argv) == 4 and sys.argv[1] == "--calls":
        calls(sys.argv[2], int(sys.argv[3]))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    if sys.argv[1] == "--short-lines":
        short_lines()
        return
    if sys.argv[1] == "--math-lines":
        math_lines()
        return
    if sys.argv[1] == "--rank-cases":
        rank_cases()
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
