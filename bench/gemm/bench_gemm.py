"""Dense products and blocked factorisations on the WebGPU device, two builds side by side.

    bench_gemm.py OLD_PYTHONPATH NEW_PYTHONPATH [--rounds N] [--only OP[:SIZE][,OP[:SIZE]...]]

Cases: `matmul` n (n × n · n × n), `cholesky`, `lu` and `full_piv_lu` at order n, `qr` m:n,
`batched` s:B (B items of s × s · s × s), `thin` m:k:n (m × k · k × n) and `dot` k (two
vectors of k). A batched case also reports the growth of the worker's peak resident
set over the call (its operands and result are 12·s²·B bytes).

Each case runs in a fresh worker process per build (the two builds' modules share a
name, so they cannot share a process); the driver alternates old and new for each
round and keeps each side's fastest round. A worker makes its device and operand,
runs the operation once to compile its pipelines, then times one call followed by
the read-back of its result. Wall time and the process's CPU time (lavapipe's worker
threads included) are reported; GFLOP per CPU-second uses the operation's nominal
flop count (2mnk for a product, n³/3 for Cholesky, 2n³/3 for LU).
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import time

CASES = [
    ("matmul", 256),
    ("matmul", 512),
    ("matmul", 1024),
    ("matmul", 2048),
    ("cholesky", 500),
    ("cholesky", 1000),
    ("cholesky", 2000),
    ("lu", 2000),
    ("full_piv_lu", 2000),
    *[("batched", f"{s}:{b}") for s in (2, 3, 16) for b in (1000, 10000, 100000)],
    # 16 × 4·10^6 would pass the 128 MB buffer limit of lavapipe's default device.
    *[(op, size) for k in (10**4, 10**5, 10**6, 4 * 10**6)
      for op, size in (("thin", f"1:{k}:1"), ("dot", str(k)), ("thin", f"4:{k}:3"),
                       ("thin", f"16:{min(k, 2 * 10**6)}:16"))],
    # A few 64 × 64 tiles: the slices run side by side.
    ("thin", "64:400000:64"),
    # Outputs past 16 rows or columns with a long inner dimension, batch items on both
    # sides of 16 and 64, and a QR whose blocked updates sum along its columns.
    *[("thin", f"1:{10**6}:{n}") for n in (16, 17)],
    *[("thin", f"{m}:{k}:{n}") for k in (10**4, 10**5, 5 * 10**5)
      for m, n in ((1, 64), (17, 17), (33, 33), (63, 63), (64, 64), (4, 64), (64, 1), (16, 17))],
    # Wide rows, as wide as a 128 MB operand allows.
    ("thin", f"1:{10**4}:1000"), ("thin", f"1:{10**5}:300"),
    ("thin", "1:300:100000"), ("thin", "100000:300:1"),
    *[("batched", f"{s}:{b}") for s, b in ((16, 65537), (17, 65537), (33, 10000), (63, 8000), (64, 8000))],
    # Items just past a whole 64 × 64 tile.
    *[("batched", f"{s}:{b}") for s, b in ((64, 1000), (65, 1000), (65, 7900), (100, 1000))],
    ("qr", "3000:200"),
]


def dims(size):
    return [int(v) for v in str(size).split(":")]


def flops(op, size):
    d = dims(size)
    n = d[0]
    if op == "batched":
        return 2.0 * d[0] ** 3 * d[1]
    if op == "thin":
        return 2.0 * d[0] * d[1] * d[2]
    if op == "dot":
        return 2.0 * n
    if op == "qr":
        return 2.0 * d[0] * d[1] ** 2 - 2.0 * d[1] ** 3 / 3.0
    return {"matmul": 2.0 * n**3, "cholesky": n**3 / 3.0, "lu": 2.0 * n**3 / 3.0, "full_piv_lu": 2.0 * n**3 / 3.0}[op]


def high_water_mark():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def worker(op, size):
    import numpy as np

    import pydravent as pd

    d = dims(size)
    n = d[0]
    rng = np.random.default_rng(n)
    device = pd.Device("wgpu")

    def upload(x):
        x = np.ascontiguousarray(x, dtype=np.float32)
        return pd.Array.from_numpy(x.reshape(-1), device).reshape(list(x.shape))

    warm = None
    if op == "batched":
        s, b = d
        x, y = upload(rng.standard_normal((b, s, s))), upload(rng.standard_normal((b, s, s)))
        x2, y2 = upload(rng.standard_normal((2, s, s))), upload(rng.standard_normal((2, s, s)))
        call = lambda: x.batched_matmul(y)  # noqa: E731
        warm = lambda: x2.batched_matmul(y2)  # noqa: E731  (the same pipelines, without the cost)
    elif op == "thin":
        m, k, n2 = d
        a, b = upload(rng.standard_normal((m, k))), upload(rng.standard_normal((k, n2)))
        call = lambda: pd.matmul(a, b)  # noqa: E731
    elif op == "dot":
        a, b = upload(rng.standard_normal(n)), upload(rng.standard_normal(n))
        call = lambda: pd.dot(a, b)  # noqa: E731
    elif op == "qr":
        a = upload(rng.standard_normal((d[0], d[1])))
        call = lambda: pd.qr(a)  # noqa: E731
    elif op == "matmul":
        a, b = upload(rng.standard_normal((n, n))), upload(rng.standard_normal((n, n)))
        call = lambda: pd.matmul(a, b)  # noqa: E731
    else:
        g = rng.standard_normal((n, n))
        m = upload(g @ g.T / n + 0.5 * np.eye(n) if op == "cholesky" else g)
        fn = getattr(pd, op)
        call = lambda: fn(m)  # noqa: E731

    def run():
        out = call()
        first = out[0] if isinstance(out, tuple) else out
        first.to_numpy()

    if warm is None:
        run()  # compiles the pipelines
    else:
        warm().to_numpy()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident set starts again from here
    rss0 = high_water_mark()
    wall0, cpu0 = time.perf_counter(), cpu_seconds()
    run()
    wall, cpu = time.perf_counter() - wall0, cpu_seconds() - cpu0
    print(json.dumps({"wall": wall, "cpu": cpu, "rss": high_water_mark() - rss0}))


def measure(pythonpath, op, size):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    out = subprocess.run([sys.executable, __file__, "--worker", op, str(size)], env=env, check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--worker", nargs=2)
    p.add_argument("old", nargs="?")
    p.add_argument("new", nargs="?")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--only", default="")
    args = p.parse_args()
    if args.worker:
        worker(args.worker[0], args.worker[1])
        return
    cases = CASES
    if args.only:
        # OP[:SIZE][,OP[:SIZE]...], in the table's order.
        wanted = [w.partition(":") for w in args.only.split(",")]
        cases = [c for c in CASES if any(c[0] == op and (not size or str(c[1]) == size) for op, _, size in wanted)]
    print("| op | size | old wall | new wall | old/new wall | old CPU | new CPU | old GFLOP/CPU-s | new GFLOP/CPU-s "
          "| old peak RSS growth | new peak RSS growth |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for op, n in cases:
        best = {"old": None, "new": None}
        for _ in range(args.rounds):
            for side, path in (("old", args.old), ("new", args.new)):
                r = measure(path, op, n)
                if best[side] is None or r["wall"] < best[side]["wall"]:
                    best[side] = r
        o, w = best["old"], best["new"]
        f = flops(op, n) / 1e9
        mb = lambda r: f"{r['rss'] / 2**20:.0f} MB"  # noqa: E731
        print(f"| {op} | {n} | {o['wall']:.3f} s | {w['wall']:.3f} s | {o['wall'] / w['wall']:.2f}× | "
              f"{o['cpu']:.3f} s | {w['cpu']:.3f} s | {f / o['cpu']:.3f} | {f / w['cpu']:.3f} | {mb(o)} | {mb(w)} |",
              flush=True)


if __name__ == "__main__":
    main()
