"""Eigenvalues of block triangular matrices: the accuracy of the whole family of the tests
(120 matrices of 2 or 3 graded diagonal blocks coupled by 2^0 … 2^40, the extra cases, and
graded bands with gaps over `--band-seeds`, 0–99 unless given) on both backends beside float32 LAPACK, and the
cost of each beside another build.

    PYTHONPATH=build/python ... python bench/linalg_eigen/block_triangular.py
        accuracy: the worst error of each backend and of LAPACK, relative to max|λ|
    python bench/linalg_eigen/block_triangular.py --cost BUILD PEER_BUILD [--rounds 3]
        cost: each build's least CPU time of `eigenvalues` per matrix, the two builds run by
        turns in fresh processes, and the ratios BUILD / PEER_BUILD

The cost run adds Gaussian matrices and the graded chain and ring over a background that
the tests time against a Gaussian matrix."""
import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))


def cases(band_seeds=range(12)):
    import test_symmetric_and_balancing as t

    yield from ((name, a, parts, balanced) for name, a, parts, balanced in t.block_triangular_cases()
                if not name.startswith("band"))
    for seed in band_seeds:
        a, b = t.banded_with_gaps(seed)
        yield f"band of width 2 with gaps, seed {seed}", a, [np.arange(len(a))], b


def cost_cases():
    import test_symmetric_and_balancing as t

    for name, a, _, _ in cases():
        yield name, a
    for n in (50, 100, 200):
        yield f"Gaussian {n}", np.random.default_rng(n).standard_normal((n, n)).astype(np.float32)
    for seed in range(3):
        yield f"chain over a background 200, seed {seed}", t.chain_over_background(200, seed)
        yield f"ring over a background 200, seed {seed}", t.ring_over_background(200, seed)


def accuracy(band_seeds):
    import pydravent as pd
    import test_symmetric_and_balancing as t
    from ops_support import to_device

    devices = {"wgpu": pd.Device(), "cuda": pd.Device("cuda")}
    worst = {name: 0.0 for name in devices}
    worst_band = {name: 0.0 for name in devices}
    over = {name: [] for name in devices}
    print(f"{'case':48} {'LAPACK':>9} " + " ".join(f"{k:>9} {'/LAPACK':>8}" for k in devices))
    for name, a, parts, balanced in cases(band_seeds):
        row = []
        tally = worst_band if name.startswith("band") else worst
        for dev_name, dev in devices.items():
            try:
                ours, lapack = t.block_triangular_errors(pd.eigenvalues(to_device(a, dev)), a, parts, balanced)
            except RuntimeError:
                ours, lapack = float("inf"), t.block_triangular_errors(np.zeros(len(a)), a, parts, balanced)[1]
            tally[dev_name] = max(tally[dev_name], ours / lapack)
            if ours > 10 * lapack:
                over[dev_name].append(name)
            row.append(f"{ours:9.2e} {ours / lapack:8.3f}")
        print(f"{name:48} {lapack:9.2e} " + " ".join(row))
    for dev_name in devices:
        print(f"{dev_name}: worst {worst[dev_name]:.3f} x LAPACK's error on the block triangular cases, "
              f"{worst_band[dev_name]:.3f} x on the bands of seeds {band_seeds.start}–{band_seeds.stop - 1}; "
              f"over 10 x: {over[dev_name] or 'none'}")


def times(calls):
    import pydravent as pd
    from ops_support import to_device

    dev = pd.Device()
    out = {}
    for name, a in cost_cases():
        x = to_device(a, dev)
        best = float("inf")
        for _ in range(calls):
            start = time.thread_time()
            try:
                pd.eigenvalues(x)
            except RuntimeError:
                pass
            best = min(best, time.thread_time() - start)
        out[name] = best
    json.dump(out, sys.stdout)


def cost(build, peer, rounds, calls):
    best = [{}, {}]
    for _ in range(rounds):
        for k, b in enumerate((build, peer)):
            env = dict(os.environ, PYTHONPATH=os.path.join(b, "python"),
                       LD_LIBRARY_PATH=os.path.join(b, "tools", "cuda_standin", "lib"), OPENBLAS_NUM_THREADS="1")
            got = json.loads(subprocess.run([sys.executable, __file__, "--times", str(calls)], env=env, check=True,
                                            capture_output=True, text=True).stdout)
            for name, v in got.items():
                best[k][name] = min(best[k].get(name, float("inf")), v)
    ratios = []
    print(f"{'case':48} {'build ms':>9} {'peer ms':>9} {'ratio':>6}")
    for name in best[0]:
        a, b = best[0][name], best[1][name]
        ratios.append(a / b)
        print(f"{name:48} {1e3 * a:9.3f} {1e3 * b:9.3f} {a / b:6.2f}")
    r = np.array(ratios)
    print(f"ratios: median {np.median(r):.3f}, max {r.max():.3f}, over 1.1: {np.count_nonzero(r > 1.1)} of {len(r)}")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--cost", nargs=2, metavar=("BUILD", "PEER_BUILD"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--calls", type=int, default=5)
    p.add_argument("--times", type=int)
    p.add_argument("--band-seeds", default="0-99", help="seeds of the graded bands with gaps, lo-hi")
    args = p.parse_args()
    lo, hi = (int(v) for v in args.band_seeds.split("-"))
    if args.times:
        times(args.times)
    elif args.cost:
        cost(args.cost[0], args.cost[1], args.rounds, args.calls)
    else:
        accuracy(range(lo, hi + 1))
