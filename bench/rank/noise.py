"""The rounding noise of the singular values matrix_rank and pinv count, measured on exactly
rank-deficient float32 matrices (and float32-rounded products of rank r), and the genuine
singular values the rank must keep, both relative to σ_max in units of 2^-23.

Every matrix goes through `singular_values`, the route matrix_rank and pinv take their
singular values from (the same host code on both backends; --backend picks the device).
For each family the table shows the largest noise value σ_{r+1}/σ_max over its seeds and
scales next to the cut-off τ(m, n) and the margin τ / noise; the genuine table shows the
smallest kept σ_r/σ_max next to τ and the margin σ_r / τ.

    PYTHONPATH=build/python .venv/bin/python bench/rank/noise.py [--backend wgpu|cuda] [--quick]
"""
import argparse
import math
import sys

import numpy as np
import scipy.linalg

import pydravent as pd

EPS = 2.0**-23
SCALES = [1e-30, 1.0, 1e30]


def tau(m, n):
    """matrix_rank's and pinv's cut-off relative to σ_max, in units of 2^-23: 4.5·log2(max(m, n))
    (nusk_ops/application/linalg/svd/rank.cpp)."""
    return 4.5 * math.log2(max(m, n))


def gaussian(rng, *shape):
    return rng.standard_normal(shape)


def copies(rng, k, length, kind, tall):
    """k × length (or its transpose when tall): one Gaussian column repeated (`column`) or
    one Gaussian row repeated (`row`); rank 1 exactly."""
    if kind == "column":
        a = np.repeat(rng.standard_normal(k)[:, None], length, axis=1)
    else:
        a = np.repeat(rng.standard_normal(length)[None, :], k, axis=0)
    return a.T if tall else a


def integer_product(rng, m, r, n):
    """Integer factors m × r and r × n with entries in −3 … 3: exact in float32, rank r."""
    return rng.integers(-3, 4, (m, r)).astype(np.float64) @ rng.integers(-3, 4, (r, n))


def rounded_product(rng, m, r, n):
    return rng.standard_normal((m, r)) @ rng.standard_normal((r, n))


def dependent_column(rng, m, n):
    a = rng.standard_normal((m, n))
    a[:, -1] = (a[:, 0].astype(np.float32) + a[:, 1].astype(np.float32)).astype(np.float64)
    return a


def zero_rows_and_columns(rng, m, n, r):
    a = np.zeros((m, n))
    a[: m // 2, : n // 3] = integer_product(rng, m // 2, r, n // 3)
    return a[rng.permutation(m)][:, rng.permutation(n)]


def families(quick):
    """(family, shape label, make(rng), exact rank, draws). Each draw runs at every scale;
    wide and tall orientations alternate between draws (the values path turns a wide
    matrix into its transpose, so both give the same values)."""
    out = []
    lengths = [2, 16, 64, 100, 128, 256, 1000, 4096, 10**4, 10**5, 10**6, 3 * 10**6]
    for k in (2, 3, 4, 8, 16):
        for length in lengths:
            if length < k or k * length > 8 * 10**6 or (quick and length > 10**5):
                continue
            draws = 40 if k * length <= 10**5 else (8 if k * length <= 10**6 else 2)
            for kind in ("column", "row"):
                out.append((f"copies of a {kind}", f"{k} x {length}",
                            lambda rng, d, k=k, L=length, kind=kind: copies(rng, k, L, kind, d % 2 == 1), 1, draws))
    for k, r in [(3, 1), (3, 2), (4, 2), (5, 3), (8, 4), (20, 10), (20, 19)]:
        for length in [k, 64, 128, 1000, 4096, 10**5, 10**6]:
            if length < k or k * length > 8 * 10**6 or (quick and length > 10**5):
                continue
            draws = 12 if k * length <= 10**5 else 2
            out.append(("integer product of rank r", f"{k} x {length}, r = {r}",
                        lambda rng, d, k=k, L=length, r=r: (lambda a: a.T if d % 2 else a)(integer_product(rng, k, r, L)),
                        r, draws))
    for n in ([50, 200] if quick else [50, 200, 1000]):
        for r in (n // 2, n - 1):
            out.append(("integer product of rank r", f"{n} x {n}, r = {r}",
                        lambda rng, d, n=n, r=r: integer_product(rng, n, r, n), r, 2))
    for n in ([130] if quick else [130, 500, 1000]):
        for r in (n - 1, n // 2, 10):
            out.append(("float32-rounded product n x r · r x n", f"{n} x {n}, r = {r}",
                        lambda rng, d, n=n, r=r: rounded_product(rng, n, r, n), r, 2))
    for m, n in [(200, 200), (3, 1000), (2, 10**5)]:
        out.append(("outer product", f"{m} x {n}",
                    lambda rng, d, m=m, n=n: (lambda a: a.T if d % 2 else a)(rounded_product(rng, m, 1, n)), 1, 4))
    for m, n in ([(10**5, 5)] if quick else [(10**5, 5), (10**6, 4)]):
        out.append(("a dependent column (the sum of two)", f"{m} x {n}",
                    lambda rng, d, m=m, n=n: (lambda a: a.T if d % 2 else a)(dependent_column(rng, m, n)), n - 1, 2))
    for m, n, r in [(60, 90, 5), (90, 60, 20), (400, 30, 6)]:
        out.append(("zero rows and columns", f"{m} x {n}, r = {r}",
                    lambda rng, d, m=m, n=n, r=r: zero_rows_and_columns(rng, m, n, r), r, 2))
    return out


def kahan(n, theta):
    s, c = math.sin(theta), math.cos(theta)
    return np.diag(s ** np.arange(n)) @ (np.eye(n) - c * np.triu(np.ones((n, n)), 1))


def dominant_block(n, big, seed):
    q = np.linalg.qr(np.random.default_rng(seed).standard_normal((n, n)))[0]
    return scipy.linalg.block_diag([[big]], q)


def design(rows, columns, condition, seed):
    """A regression design of `rows`: intercept and Gaussian columns, the last one scaled so
    the condition number is about `condition`."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, columns))
    x[:, 0] = 1.0
    x[:, -1] /= condition
    return x


def genuine(quick):
    """(name, make(), rank that must be kept)."""
    rot = np.array([[1, -1], [1, 1]]) / math.sqrt(2)
    out = [
        ("diag(1, 1e-6)", lambda: np.diag([1.0, 1e-6]), 2),
        ("diag(1000, 1 x 299)", lambda: np.diag([1000.0] + [1.0] * 299), 300),
        ("diag(logspace(0, -3, 1000))", lambda: np.diag(np.logspace(0, -3, 1000)), 1000),
        ("tridiagonal, condition 2000", lambda: tridiagonal_condition(500), 500),
        ("Hilbert(5)", lambda: scipy.linalg.hilbert(5), 5),
        ("Vandermonde(linspace(0, 1, 10))", lambda: np.vander(np.linspace(0, 1, 10)), 9),
        ("diag(1e6, 45° rotation)", lambda: scipy.linalg.block_diag([[1e6]], rot), 3),
        ("Q of order 200 beside 1e4", lambda: dominant_block(200, 1e4, 1), 201),
        ("Q of order 1000 beside 1e3", lambda: dominant_block(1000, 1e3, 2), 1001),
        ("1e4·Q1 ⊕ Q2, order 250 each", lambda: scipy.linalg.block_diag(
            1e4 * np.linalg.qr(np.random.default_rng(3).standard_normal((250, 250)))[0],
            np.linalg.qr(np.random.default_rng(4).standard_normal((250, 250)))[0]), 500),
        ("Kahan(θ = 1.2), order 90", lambda: kahan(90, 1.2), 89),
    ]
    for rows in ([10**5] if quick else [10**5, 10**6, 10**7]):
        for columns, condition in [(3, 1e4), (4, 1e4), (8, 1e3)]:
            if rows * columns > 3 * 10**7:  # lavapipe's largest buffer holds 33,554,432 values
                continue
            out.append((f"design {rows} x {columns}, condition {condition:g}",
                        lambda rows=rows, columns=columns, condition=condition: design(rows, columns, condition, 7),
                        columns))
    return out


def tridiagonal_condition(n):
    # diag 1 + c, off-diagonals c: eigenvalues 1 + c + 2c·cos(kπ/(n+1)), from about 1 to 1 + 4c.
    c = 1999.0 / 4.0
    return (1 + c) * np.eye(n) - c * (np.eye(n, k=1) + np.eye(n, k=-1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", default="wgpu")
    ap.add_argument("--quick", action="store_true", help="lengths up to 10^5, orders up to 200")
    ap.add_argument("--detail", action="store_true", help="one row per shape as well")
    args = ap.parse_args()
    dev = pd.Device(args.backend)

    def singular_values(a):
        a = np.ascontiguousarray(a, np.float32)
        x = pd.Array.from_numpy(a.reshape(-1), dev).reshape(list(a.shape))
        return pd.singular_values(x).to_numpy().astype(np.float64)

    # family -> (smallest margin, its shape, its noise, its τ, largest noise)
    summary = {}
    if args.detail:
        print("| family | shape | τ(m, n) | largest noise σ_{r+1}/σ_max | margin τ / noise |")
        print("|---|---|---|---|---|")
    for family, label, make, r, draws in families(args.quick):
        noise, shape = 0.0, None
        for d in range(draws):
            base = make(np.random.default_rng(d), d)
            shape = base.shape
            for scale in SCALES:
                s = singular_values(base * scale)
                if s[0] > 0 and r < len(s):
                    noise = max(noise, s[r] / s[0] / EPS)
        t = tau(*shape)
        margin = t / noise if noise > 0 else math.inf
        if args.detail:
            print(f"| {family} | {label} | {t:.1f} | {noise:.3f} | {margin:.1f} |", flush=True)
        old = summary.get(family)
        worst_noise = max(noise, old[4]) if old else noise
        if old is None or margin < old[0]:
            summary[family] = (margin, label, noise, t, worst_noise)
        else:
            summary[family] = old[:4] + (worst_noise,)
    print("\n| rank-deficient family | largest noise σ_{r+1}/σ_max | smallest margin τ / noise (shape, noise, τ) |")
    print("|---|---|---|")
    for family, (margin, label, noise, t, worst) in summary.items():
        print(f"| {family} | {worst:.2f} | {margin:.1f} ({label}: {noise:.2f}, {t:.1f}) |")
    print(f"\nsmallest noise margin: {min(v[0] for v in summary.values()):.2f}\n", flush=True)

    print("| genuine | τ(m, n) | smallest kept σ_r/σ_max | margin σ_r / τ | largest σ_{r+1}/σ_max |")
    print("|---|---|---|---|---|")
    worst = math.inf
    for name, make, r in genuine(args.quick):
        base = make()
        kept, nxt = math.inf, 0.0
        for scale in SCALES:
            s = singular_values(base * scale)
            kept = min(kept, s[r - 1] / s[0] / EPS)
            if r < len(s):
                nxt = max(nxt, s[r] / s[0] / EPS)
        t = tau(*base.shape)
        worst = min(worst, kept / t)
        print(f"| {name} | {t:.1f} | {kept:.4g} | {kept / t:.2f} | {nxt:.3g} |", flush=True)
    print(f"\nsmallest genuine margin: {worst:.2f}")


if __name__ == "__main__":
    main()
