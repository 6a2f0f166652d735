"""`lu` on the WebGPU device with two builds of the module side by side in one run,
next to `full_piv_lu` of the same matrix, with each build's device passes and host
round trips per call.

    .venv/bin/python bench/lu_interchange/bench_lu.py <old build>/python <new build>/python

Each round runs one child process per build (the first of the round alternating); a
child imports its build, factors the same seeded Gaussian matrix of each order once to
warm the pipelines, then times `lu` and `full_piv_lu` once each. The table gives each
side's fastest round, which is what a shared machine's load disturbs least.

The counts follow from the driver's schedule and the pivot sequence, taken from
LAPACK's getrf on the same matrix in float64 (its permutation is checked against the
one `lu` returns, so the sequence is the one the driver met). Per panel of 64 columns
both builds read the column panel and the row panel (a region gather pass and a wait
each), write L21 and the row panel (a scatter pass each) and run one GEMM pass (none
after the last panel). The old build adds, for each pivot that lies below its panel's
block, a one-row region read (pass and wait) and a one-row region write (pass); the
new build adds, for each panel whose pivots move any row, one submission of the row
gather (two dispatches: moved rows to a scratch, then to their places).
"""
import json
import os
import subprocess
import sys
import time

import numpy as np

ORDERS = (500, 1000, 2000)
ROUNDS = 3
PANEL = 64


def matrix(n):
    return np.random.default_rng(n).normal(size=(n, n)).astype(np.float32)


def child():
    import pydravent as pd

    dev = pd.Device("wgpu")
    out = {}
    for n in ORDERS:
        a = pd.Array.from_numpy(matrix(n).ravel(), dev).reshape([n, n])
        _, _, perm = pd.lu(a)  # warm-up: pipelines compiled
        pd.full_piv_lu(a)
        t0 = time.perf_counter()
        L, U, perm = pd.lu(a)
        U.tolist()[:1]
        t1 = time.perf_counter()
        pd.full_piv_lu(a)[0].tolist()[:1]
        t2 = time.perf_counter()
        out[n] = {"lu": t1 - t0, "full_piv_lu": t2 - t1, "perm": perm}
    print(json.dumps(out))


def counts(n, perm):
    import scipy.linalg

    _, piv = scipy.linalg.lu_factor(matrix(n).astype(np.float64))
    order = list(range(n))
    for i, p in enumerate(piv):
        order[i], order[p] = order[p], order[i]
    assert order == perm, "LAPACK's pivot sequence differs from the one lu met"
    panels = -(-n // PANEL)
    below = sum(1 for i, p in enumerate(piv) if p >= min(n, (i // PANEL + 1) * PANEL))
    moving = len({i // PANEL for i, p in enumerate(piv) if p != i})
    base_passes = 2 * panels + (2 * panels - 1) + (panels - 1)
    return {
        "old": {"round trips": 2 * panels + below, "passes": base_passes + 2 * below},
        "new": {"round trips": 2 * panels, "passes": base_passes + moving, "dispatches": base_passes + 2 * moving},
        "below": below,
    }


def run(path):
    env = dict(os.environ, PYTHONPATH=path)
    done = subprocess.run([sys.executable, __file__, "--child"], env=env, check=True, capture_output=True, text=True)
    return {int(k): v for k, v in json.loads(done.stdout.splitlines()[-1]).items()}


def main(old, new):
    best = {side: {n: {"lu": float("inf"), "full_piv_lu": float("inf")} for n in ORDERS} for side in ("old", "new")}
    perms = {}
    for r in range(ROUNDS):
        sides = [("old", old), ("new", new)] if r % 2 == 0 else [("new", new), ("old", old)]
        for side, path in sides:
            for n, got in run(path).items():
                perms.setdefault(n, got["perm"])
                assert got["perm"] == perms[n], "both builds return the same permutation"
                for k in ("lu", "full_piv_lu"):
                    best[side][n][k] = min(best[side][n][k], got[k])
    print("| n | old lu | new lu | new / old | full_piv_lu | new lu / full_piv_lu "
          "| pivots below the block | old: passes, round trips | new: passes (dispatches), round trips |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n in ORDERS:
        c = counts(n, perms[n])
        o, w = best["old"][n]["lu"], best["new"][n]["lu"]
        f = min(best["old"][n]["full_piv_lu"], best["new"][n]["full_piv_lu"])
        print(f"| {n} | {o:.2f} s | {w:.2f} s | {w / o:.2f}× | {f:.2f} s | {w / f:.2f}× | {c['below']} "
              f"| {c['old']['passes']}, {c['old']['round trips']} "
              f"| {c['new']['passes']} ({c['new']['dispatches']}), {c['new']['round trips']} |")


if __name__ == "__main__":
    if sys.argv[1:] == ["--child"]:
        child()
    else:
        main(*sys.argv[1:3])
