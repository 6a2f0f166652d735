"""When the sign of det beyond the f32 range can be relied on: matrices with entries
±10^U(−38, 38) (and the same with entries 10^U(−a, a) for narrower spreads), det taken on both
backends, its sign held against the exact rational determinant of the float32 input, grouped
by the condition number of the row-equilibrated matrix (every row scaled by a power of two to
a largest magnitude in [1, 2), as det's second elimination does), κ₂ in float64 (reported as
≥ 1e16 beyond what float64 resolves).

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib \\
        .venv/bin/python bench/rank/det_sign.py [--draws 400]
"""
import argparse
import math
from fractions import Fraction

import numpy as np


def exact_det_sign_and_log2(a):
    """Sign and log2|det| of the float32 matrix `a`, exactly (fraction-free elimination on
    integers: every f32 is an integer times a power of two)."""
    n = a.shape[0]
    rows = []
    shift = 0
    for r in range(n):
        fr = [Fraction(float(v)) for v in a[r]]
        den = max(f.denominator for f in fr)
        rows.append([int(f * den) for f in fr])
        shift -= math.log2(den)
    m = rows
    sign = 1
    prev = 1
    for k in range(n - 1):
        p = next((i for i in range(k, n) if m[i][k] != 0), None)
        if p is None:
            return 0, -math.inf
        if p != k:
            m[k], m[p] = m[p], m[k]
            sign = -sign
        for i in range(k + 1, n):
            for j in range(k + 1, n):
                m[i][j] = (m[i][j] * m[k][k] - m[i][k] * m[k][j]) // prev
            m[i][k] = 0
        prev = m[k][k]
    d = m[n - 1][n - 1] * sign
    if d == 0:
        return 0, -math.inf
    return (1 if d > 0 else -1), math.log2(abs(d)) + shift


def condition(a, rows_equilibrated):
    a = a.astype(np.float64)
    if rows_equilibrated:
        a = a * np.exp2(-np.floor(np.log2(np.abs(a).max(axis=1, keepdims=True))))
    with np.errstate(all="ignore"):
        c = np.linalg.cond(a)
    return c if np.isfinite(c) and c < 1e16 else 1e16


def main():
    import pydravent as pd

    ap = argparse.ArgumentParser()
    ap.add_argument("--draws", type=int, default=400)
    args = ap.parse_args()
    devices = {b: pd.Device(b) for b in ("wgpu", "cuda")}
    rng = np.random.default_rng(54)
    f32_log2_max = math.log2(float(np.finfo(np.float32).max))
    bands = [1e2, 1e4, 1e6, 1e8, 1e10, 1e12, 1e16, math.inf]
    # Beyond the range, by the condition of A and of its row-equilibrated form: [checked, wrong sign].
    counts = {kind: {b: [0, 0] for b in bands} for kind in ("A", "rows equilibrated")}
    least = {kind: math.inf for kind in counts}
    for draw in range(args.draws):
        n = int(rng.integers(2, 9))
        spread = [38, 30, 20][draw % 3]
        a = (np.sign(rng.standard_normal((n, n))) * 10.0 ** rng.uniform(-spread, spread, (n, n))).astype(np.float32)
        sign, log2 = exact_det_sign_and_log2(a)
        if sign == 0 or log2 <= f32_log2_max:
            continue
        conds = {"A": condition(a, False), "rows equilibrated": condition(a, True)}
        for dev in devices.values():
            got = pd.Array.from_numpy(a.reshape(-1), dev).reshape([n, n]).det().tolist()[0]
            wrong = not (math.isinf(got) and math.copysign(1, got) == sign)
            for kind, cond in conds.items():
                band = next(b for b in bands if cond < b)
                counts[kind][band][0] += 1
                if wrong:
                    counts[kind][band][1] += 1
                    least[kind] = min(least[kind], cond)
    for kind in counts:
        print(f"\n| condition of {kind} | determinants beyond the range (both backends) | wrong sign or not ±inf |")
        print("|---|---|---|")
        low = 1.0
        for b in bands:
            if counts[kind][b][0]:
                print(f"| {low:.0e} … {b:.0e} | {counts[kind][b][0]} | {counts[kind][b][1]} |")
            low = b
        print(f"least condition of {kind} with a wrong answer: {least[kind]:.3g}")


if __name__ == "__main__":
    main()
