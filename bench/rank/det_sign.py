"""When the sign of det beyond the f32 range can be relied on. Three families of float32
matrices of orders 2 to 12, drawn so that their condition numbers κ₂(A) fill every decade
from 10^3 to 10^20 about evenly, each scaled by a power of two (exactly) so that its exact
determinant lies beyond the range, above 2^128 or below 2^-151, half each:

- `orthogonal`: U·diag(logspace(0, −d, n))·Vᵀ rounded to float32 (U, V Haar orthogonal,
  d uniform in [3, 16]); the rounding caps κ₂ near 10^12;
- `integer`: P·L·D·R with integer L, R unit triangular, D a diagonal of ±1 … ±4 and P a
  signed permutation: dense, exactly representable, κ₂ to 10^20 and beyond;
- `graded`: diag(2^g)·U·diag(logspace(0, −d, n))·Vᵀ·diag(2^h), rows and columns graded up
  to 2^±20.

det is taken on both backends and held against the exact determinant of the float32 entries
(fraction-free Gauss–Jordan on integers, which also gives the exact inverse, so κ₂ =
‖A‖₂·‖A⁻¹‖₂ holds at any condition). An answer is right when it is ±inf (above the range) or
±0 (below) with the exact determinant's sign. Answers are counted by κ₂ decade and by what
went wrong: a wrong sign or class (±inf for a determinant below the range, ±0 above it), a
finite non-zero value, or 0.0 from a pivot that f32 elimination found exactly zero (the
matrix is singular to it).

`--zero-pivots N` instead surveys N matrices of the first family (orders 2 to 12, half of them
2 and 3, d uniform in [5, 8]) for the least κ₂ at which the f32 elimination meets an exactly zero
pivot, by replaying it in float32 with NumPy (no device needed).

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib \\
        .venv/bin/python bench/rank/det_sign.py [--per-band 20] [--seed 63] [--zero-pivots 150000]
"""
import argparse
import math
from fractions import Fraction

import numpy as np

F32 = np.float32
BANDS = list(range(3, 21))  # decade k holds 10^k ≤ κ₂ < 10^(k+1); the last one everything above
FAMILIES = ("orthogonal", "integer", "graded")


def integer_rows(a):
    """Each row of the float32 matrix as integers and the power of two they are scaled by."""
    rows, exps = [], []
    for r in a:
        fr = [Fraction(float(v)) for v in r]
        den = max(f.denominator for f in fr)
        rows.append([int(f * den) for f in fr])
        exps.append(-int(math.log2(den)))
    return rows, exps


def exact_det_and_inverse(a):
    """(sign, log2|det|, A⁻¹ in float64) of the float32 matrix `a`, exactly: fraction-free
    Gauss–Jordan on [M | I], M the integer rows (A = diag(2^e)·M)."""
    n = a.shape[0]
    m, exps = integer_rows(a)
    aug = [row + [int(i == j) for j in range(n)] for i, row in enumerate(m)]
    sign, prev = 1, 1
    for k in range(n):
        p = next((i for i in range(k, n) if aug[i][k] != 0), None)
        if p is None:
            return 0, -math.inf, None
        if p != k:
            aug[k], aug[p] = aug[p], aug[k]
            sign = -sign
        pivot = aug[k][k]
        for i in range(n):
            if i != k:
                f = aug[i][k]
                aug[i] = [(pivot * x - f * y) // prev for x, y in zip(aug[i], aug[k])]
        prev = pivot
    # Every row of the left part is now diag(det); det·M⁻¹ is the right part, each row
    # still scaled by det / pivot of its step (all equal det after the last step).
    det_m = aug[n - 1][n - 1]
    inv = np.array([[float(Fraction(aug[i][n + j], aug[i][i])) for j in range(n)] for i in range(n)])
    inv = inv * np.exp2(-np.array(exps, float))[None, :]  # A⁻¹ = M⁻¹·diag(2^-e)
    d = sign * det_m
    log2 = math.log2(abs(d)) + sum(exps)
    return (1 if d > 0 else -1), log2, inv


def haar(rng, n):
    q, r = np.linalg.qr(rng.standard_normal((n, n)))
    return q * np.sign(np.diag(r))


def draw(family, rng):
    n = int(rng.integers(2, 13))
    if family == "orthogonal":
        d = rng.uniform(3, 16)
        return (haar(rng, n) * np.logspace(0, -d, n)) @ haar(rng, n).T
    if family == "graded":
        d = rng.uniform(3, 10)
        g = np.exp2(rng.integers(-20, 21, n))
        h = np.exp2(rng.integers(-20, 21, n))
        return g[:, None] * ((haar(rng, n) * np.logspace(0, -d, n)) @ haar(rng, n).T) * h[None, :]
    # integer: entries stay below 2^24, so the float32 matrix is the integer one.
    bound = int(rng.integers(1, 60))
    lo = np.tril(rng.integers(-bound, bound + 1, (n, n)), -1) + np.eye(n, dtype=np.int64)
    up = np.triu(rng.integers(-bound, bound + 1, (n, n)), 1) + np.eye(n, dtype=np.int64)
    dg = rng.integers(1, 5, n) * rng.choice([-1, 1], n)
    m = (lo * dg[None, :]) @ up
    if np.abs(m).max() >= 2**24:
        return None
    perm = rng.permutation(n)
    return (m[perm] * rng.choice([-1, 1], n)[:, None]).astype(float)


def beyond_range(a64, rng):
    """`a64` in float32, scaled by 2^k so that |det| lies above 2^128 or below 2^-151, with
    its exact determinant's sign and log2 and its exact inverse; None when no such scaling
    keeps the entries finite and normal."""
    a = a64.astype(F32)
    if not np.isfinite(a).all():
        return None
    sign, log2, inv = exact_det_and_inverse(a)
    if sign == 0:
        return None
    n = a.shape[0]
    big = rng.random() < 0.5
    target = rng.uniform(130, 230) if big else rng.uniform(-260, -153)
    k = math.ceil((target - log2) / n) if big else math.floor((target - log2) / n)
    nz = np.abs(a[a != 0]).astype(float)
    if nz.max() * 2.0**k >= 2.0**127 or nz.min() * 2.0**k < 2.0**-126:
        return None
    scaled = a * F32(2.0**(k // 2)) * F32(2.0**(k - k // 2))  # exact: every product stays normal
    return scaled, sign, log2 + k * n, inv * 2.0**-k


def singular_to_f32(a):
    """Whether det's f32 elimination meets an exactly zero pivot (then det is 0.0): row
    pivoting, first largest wins, each entry updated as a − b·f in float32, on the matrix
    scaled by det's power of two when its largest entry reaches 2^64."""
    m = a.astype(F32).copy()
    top = float(np.abs(m).max())
    if top >= 2.0**64:
        low = float(np.abs(m[m != 0]).min())
        shift = max(0, min(math.frexp(top)[1] - 1, math.frexp(low)[1] - 1 + 126))
        m = (m * F32(2.0**-(shift // 2)) * F32(2.0**-(shift - shift // 2))).astype(F32)
    n = m.shape[0]
    with np.errstate(all="ignore"):
        for j in range(n):
            p = j + int(np.argmax(np.abs(m[j:, j])))
            if m[p, j] == 0:
                return True
            m[[j, p]] = m[[p, j]]
            f = (m[j + 1:, j] / m[j, j]).astype(F32)
            m[j + 1:, j:] = (m[j + 1:, j:] - (m[j, j:][None, :] * f[:, None]).astype(F32)).astype(F32)
    return False


def classify(got, sign, log2, a):
    """'right', or what is wrong with `got` for an exact determinant sign·2^log2."""
    if math.isnan(got):
        return "NaN"
    if got == 0.0 and math.copysign(1.0, got) > 0 and singular_to_f32(a):
        return "0.0 (an exactly zero f32 pivot)"
    if got == 0.0 or math.isinf(got):
        if (got == 0.0) != (log2 < 0):
            return "wrong class"
        return "right" if math.copysign(1.0, got) == sign else "wrong sign"
    return "finite"


def zero_pivot_survey(count, seed):
    rng = np.random.default_rng(seed)
    total, zero, least = {}, {}, math.inf
    for t in range(count):
        n = int(rng.integers(2, 4)) if t % 2 else int(rng.integers(2, 13))
        a = ((haar(rng, n) * np.logspace(0, -rng.uniform(5, 8), n)) @ haar(rng, n).T).astype(F32)
        kappa = np.linalg.cond(a.astype(float))
        half = math.floor(2 * math.log10(kappa)) / 2
        total[half] = total.get(half, 0) + 1
        if singular_to_f32(a):
            zero[half] = zero.get(half, 0) + 1
            least = min(least, kappa)
    print("| κ₂ from | matrices | an exactly zero f32 pivot |")
    print("|---|---|---|")
    for half in sorted(total):
        print(f"| 10^{half:g} | {total[half]} | {zero.get(half, 0)} |")
    print(f"least κ₂ with an exactly zero pivot: {least:.3g}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--per-band", type=int, default=20, help="matrices per family and κ₂ decade")
    ap.add_argument("--seed", type=int, default=63)
    ap.add_argument("--zero-pivots", type=int, default=0, help="survey this many matrices for zero f32 pivots")
    args = ap.parse_args()
    if args.zero_pivots:
        zero_pivot_survey(args.zero_pivots, args.seed)
        return
    import pydravent as pd

    devices = {b: pd.Device(b) for b in ("wgpu", "cuda")}
    rng = np.random.default_rng(args.seed)
    # [family][band] -> list of (kappa, {backend: outcome})
    seen = {f: {b: [] for b in BANDS} for f in FAMILIES}
    for family in FAMILIES:
        for _ in range(args.per_band * len(BANDS) * 40):
            if all(len(seen[family][b]) >= args.per_band for b in BANDS):
                break
            a64 = draw(family, rng)
            if a64 is None:
                continue
            scaled = beyond_range(a64, rng)
            if scaled is None:
                continue
            a, sign, log2, inv = scaled
            scale = np.abs(a).max()
            kappa = np.linalg.norm(a.astype(float) / scale, 2) * np.linalg.norm(inv * scale, 2)
            band = min(max(int(math.floor(math.log10(kappa))), BANDS[0]), BANDS[-1])
            if kappa < 10.0**BANDS[0] or len(seen[family][band]) >= args.per_band:
                continue
            n = a.shape[0]
            outcome = {}
            for backend, dev in devices.items():
                got = pd.Array.from_numpy(a.reshape(-1), dev).reshape([n, n]).det().tolist()[0]
                outcome[backend] = classify(got, sign, log2, a)
            seen[family][band].append((kappa, outcome))

    print("| κ₂ decade | " + " | ".join(f"{f}: wgpu / cuda wrong of" for f in FAMILIES) + " |")
    print("|---|" + "---|" * len(FAMILIES))
    for b in BANDS:
        cells = []
        for f in FAMILIES:
            cases = seen[f][b]
            w = [sum(o[k] != "right" for _, o in cases) for k in ("wgpu", "cuda")]
            cells.append(f"{w[0]} / {w[1]} of {len(cases)}")
        label = f"10^{b}" + ("+" if b == BANDS[-1] else "")
        print(f"| {label} | " + " | ".join(cells) + " |")
    kinds = {}
    least = math.inf
    for f in FAMILIES:
        for b in BANDS:
            for kappa, o in seen[f][b]:
                for backend, what in o.items():
                    if what != "right":
                        count, low = kinds.get((f, backend, what), (0, math.inf))
                        kinds[(f, backend, what)] = (count + 1, min(low, kappa))
                        least = min(least, kappa)
    for (f, backend, what), (count, low) in sorted(kinds.items()):
        print(f"{f} {backend}: {count} {what}, the least at κ₂ {low:.3g}")
    agree = sum(o["wgpu"] == o["cuda"] for f in FAMILIES for b in BANDS for _, o in seen[f][b])
    total = sum(len(seen[f][b]) for f in FAMILIES for b in BANDS)
    print(f"least κ₂ with a wrong answer: {least:.3g}; backends give the same outcome on {agree} of {total}")


if __name__ == "__main__":
    main()
