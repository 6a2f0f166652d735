"""det's bits, old build against new, on both backends: a few hundred matrices of orders 1 to
300 at scales 1e-30 … 3e37, singular ones, ones bordered by a tiny entry, ones whose rows lie
up to 2^120 apart, and the growth family W(n) (1 on the diagonal, −1 below, 1 in the last
column: elimination with row pivoting doubles its last column each step). Every determinant
must keep its bits except where the old build answered NaN (or a wrong infinity) for a finite
matrix whose elimination overflowed.

    .venv/bin/python bench/rank/det_bits.py --old build-old/python:build-old/tools/cuda_standin/lib \\
        --new build/python:build/tools/cuda_standin/lib
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np


def matrices():
    rng = np.random.default_rng(2024)
    out = []
    for n in [1, 2, 3, 4, 5, 7, 10, 16, 25, 40, 60, 100, 129, 200, 300]:
        for scale in [1e-30, 1e-10, 1.0, 1e10, 1e30, 3e37]:
            a = rng.uniform(-1, 1, (n, n)) * scale
            out.append((f"uniform {n} at {scale:g}", a))
            g = rng.standard_normal((n, n)) * scale
            out.append((f"Gaussian {n} at {scale:g}", g))
            if n >= 3:
                s = g.copy()
                s[-1] = s[0] + s[1]
                out.append((f"singular {n} at {scale:g}", s))
        for border in [1e-38, 1e-30, 1e-20, 1.0]:
            b = np.zeros((n + 1, n + 1))
            b[:n, :n] = rng.uniform(-1, 1, (n, n)) * 1e30
            b[n, n] = border
            out.append((f"1e30 block {n} bordered by {border:g}", b))
            b = np.zeros((n + 1, n + 1))
            b[:n, :n] = np.sign(rng.standard_normal((n, n))) * rng.uniform(2e38, 3.3e38, (n, n))
            b[n, n] = border
            out.append((f"near-maximum block {n} bordered by {border:g}", b))
        out.append((f"graded diagonal {n}", np.diag(np.logspace(-30, 30, n))))
        for spread in [20, 60, 120]:
            rows = np.exp2(rng.integers(-spread // 2, spread // 2 + 1, (n, 1)))
            out.append((f"Gaussian {n}, rows 2^{spread} apart", rng.standard_normal((n, n)) * rows))
    for n in [66, 100, 129, 140, 200]:
        w = np.tril(-np.ones((n, n)), -1) + np.eye(n)
        w[:, -1] = 1
        for up, down in [(0, 0), (20, 20), (20, 21), (63, 65), (64, 66)]:
            a = w.copy()
            a[: n // 2] *= 2.0**up
            a[n // 2 :] *= 2.0**-down
            out.append((f"W({n}) rows x2^{up} / x2^-{down}", a))
    return [(name, np.asarray(a, np.float32)) for name, a in out]


def dump(path):
    import pydravent as pd

    devices = {b: pd.Device(b) for b in ("wgpu", "cuda")}
    bits = []
    for _, a in matrices():
        row = []
        for dev in devices.values():
            x = pd.Array.from_numpy(a.reshape(-1), dev).reshape(list(a.shape))
            row.append(np.float32(x.det().tolist()[0]).view(np.uint32))
        bits.append(row)
    np.save(path, np.array(bits, np.uint32))


def run(build, path):
    python, standin = build.split(":")
    env = dict(os.environ, PYTHONPATH=python, LD_LIBRARY_PATH=standin)
    subprocess.run([sys.executable, __file__, "--dump", path], env=env, check=True)
    return np.load(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--old")
    ap.add_argument("--new")
    ap.add_argument("--dump")
    args = ap.parse_args()
    if args.dump:
        dump(args.dump)
        return
    with tempfile.TemporaryDirectory() as tmp:
        old = run(args.old, os.path.join(tmp, "old.npy"))
        new = run(args.new, os.path.join(tmp, "new.npy"))
    names = [name for name, _ in matrices()]
    f = lambda b: float(np.uint32(b).view(np.float32))
    changed = 0
    for i, name in enumerate(names):
        for j, backend in enumerate(("wgpu", "cuda")):
            if old[i, j] != new[i, j]:
                changed += 1
                print(f"{backend} {name}: old {f(old[i, j])!r}, new {f(new[i, j])!r}")
    agree = int((new[:, 0] == new[:, 1]).sum())
    print(f"{len(names)} matrices x 2 backends: {changed} determinants changed; "
          f"the backends agree bit for bit on {agree} of {len(names)}")


if __name__ == "__main__":
    main()
