"""`qr` on the WebGPU device, two builds of the module side by side in one run, with
`col_piv_qr` (the host route through one download and two uploads) for comparison.

    .venv/bin/python bench/qr/bench_qr.py <rounds> <old build>/python <new build>/python [case indices]

Each round runs one process per build and case, the first build of the round rotating,
so both builds meet the same load; a process times one call after a warm-up call of the
same shape (pipelines compiled, pools filled) and ends with Q and R read back. The table
gives each build's median over the rounds, the new build's time over the old one's in
the same round (median), and the passes and host round trips one call costs under each
schedule, counted from the schedules themselves (see `schedule_counts`).

    .venv/bin/python bench/qr/bench_qr.py --worker <op> <m> <n>

runs one measurement in this process and prints its seconds.
"""
import json
import math
import os
import subprocess
import sys
import time

CASES = [("qr", 500, 500), ("qr", 1000, 1000), ("qr", 2000, 2000), ("qr", 4000, 50), ("qr", 2000, 200),
         ("col_piv_qr", 2000, 2000)]

BLOCK = 32            # columns per panel
HOST_MAX_COLUMNS = 128  # WebGPU factors up to this many columns on the host
ROW_BLOCK = 2048      # rows per GEMM pass of the new schedule's sums over the height
TRIP_BOUND = 16384    # loop iterations one invocation may run
LANES = 256


def worker(op, m, n):
    import numpy as np

    import pydravent as pd

    device = pd.Device("wgpu")
    a = np.random.default_rng(m * 7 + n).normal(size=(m, n)).astype(np.float32)
    A = pd.Array.from_numpy(a.reshape(-1), device).reshape([m, n])

    def call():
        out = getattr(pd, op)(A)
        out[0].to_numpy()
        out[1].to_numpy()

    # A smaller call of the same route first: pipelines compiled, pools filled.
    w = min(n, HOST_MAX_COLUMNS + 2) if n > HOST_MAX_COLUMNS else min(n, 8)
    warm = np.ascontiguousarray(a[: max(w, min(m, 300)), :w])
    small = pd.Array.from_numpy(warm.reshape(-1), device).reshape(list(warm.shape))
    getattr(pd, op)(small)[0].to_numpy()
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def panels(n):
    return [(k0, min(BLOCK, n - k0)) for k0 in range(0, n, BLOCK)]


def schedule_counts(op, m, n, new):
    """(device passes, host round trips) of one call, from the schedules of the builds.

    A round trip is a wait for data on the host: a region or whole-matrix read-back.
    Passes are compute dispatches (region gathers and scatters, updates, the identity
    fill, Q formation), not counting the uploads (queue writes) and Q and R's final
    read-back by the caller.
    """
    if op == "col_piv_qr":
        return 0, 1  # one download; factors on the host, two uploads
    passes, trips = 0, 0
    if n <= HOST_MAX_COLUMNS:
        trips += 1  # the operand downloaded whole, factored on the host
    else:
        for k0, kb in panels(n):
            rows, rem = m - k0, n - k0
            d = rem - kb
            trips += 1
            passes += 1  # gather
            if rem > BLOCK and d <= BLOCK:  # host finish: trailing block read, two writes
                trips += 1
                passes += 3
                break
            passes += 1  # scatter
            if d > 0:
                if new:
                    passes += math.ceil(rows / ROW_BLOCK) + 1
                else:
                    passes += (reflector_groups([1 + 2 * math.ceil((rows - j) / LANES) + 8 for j in range(kb)]))
        trips += 1  # the whole matrix read back at the end
        passes += 1  # its gather
    passes += 1  # identity
    if new:
        passes += sum(math.ceil((m - k0) / ROW_BLOCK) + 1 for k0, _ in panels(n))
    else:
        passes += (reflector_groups([1 + 2 * math.ceil((m - j) / LANES) + 8 for j in range(n)]))
    return passes, trips


def reflector_groups(trips):
    groups, total = 0, 0
    for t in trips:
        if groups == 0 or total + t > TRIP_BOUND:
            groups, total = groups + 1, 0
        total += t
    return groups


def measure(path, op, m, n):
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, __file__, "--worker", op, str(m), str(n)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def fmt(s):
    return f"{s * 1e3:,.0f} ms" if s < 10 else f"{s:,.1f} s"


def main():
    if sys.argv[1] == "--worker":
        print(json.dumps(worker(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))))
        return
    rounds = int(sys.argv[1])
    old, new = sys.argv[2], sys.argv[3]
    chosen = [CASES[int(i)] for i in sys.argv[4].split(",")] if len(sys.argv) > 4 else CASES
    print("| op | shape | old | new | new / old | passes old → new | round trips old → new |")
    print("|---|---|---|---|---|---|---|")
    for op, m, n in chosen:
        times = {old: [], new: []}
        ratios = []
        for r in range(rounds):
            order = [old, new] if r % 2 == 0 else [new, old]
            got = {p: measure(p, op, m, n) for p in order}
            for p in order:
                times[p].append(got[p])
            ratios.append(got[new] / got[old])
        med = lambda v: sorted(v)[len(v) // 2]
        po, to = schedule_counts(op, m, n, False)
        pn, tn = schedule_counts(op, m, n, True)
        print(f"| {op} | {m} × {n} | {fmt(med(times[old]))} | {fmt(med(times[new]))} | {med(ratios):.2f}× "
              f"| {po} → {pn} | {to} → {tn} |", flush=True)


if __name__ == "__main__":
    main()
