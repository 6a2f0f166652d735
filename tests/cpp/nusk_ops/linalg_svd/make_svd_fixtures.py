#!/usr/bin/env python3
"""Reference singular values (numpy.linalg.svd) and pseudo-inverses (scipy.linalg.pinv)
for the SVD tests, written as the table svd_fixtures.inc, and the singular values of a
few upper-bidiagonal matrices, written as bidiagonal_fixtures.inc. Run once with the
project's virtual environment:

    .venv/bin/python tests/cpp/nusk_ops/linalg_svd/make_svd_fixtures.py

The matrices are not stored: both sides rebuild them from a seed with the same 32-bit
linear congruential generator (svd_support.hpp holds the C++ twin), and every entry
is exact in f32, so the references describe exactly the matrices under test. The
references are computed in float64 on the f32 values. The bidiagonal references come
from LAPACK's gesvd, whose bidiagonal QR keeps high relative accuracy, so the tiny
singular values of graded matrices are exact to float64 rounding too.
"""
import pathlib

import numpy as np
import scipy.linalg

# kind: "random" (entries k/1024 with |k| <= 2048), "lowrank" (an exact integer
# product L·R of the given rank), "counting" (1, 2, 3, ... in row order).
CASES = [
    # name, kind, seed, m, n, rank, scale, with pinv
    ("1x1", "random", 11, 1, 1, 0, 1.0, True),
    ("2x2", "random", 12, 2, 2, 0, 1.0, False),
    ("3x3", "random", 13, 3, 3, 0, 1.0, False),
    ("17x17", "random", 14, 17, 17, 0, 1.0, False),
    ("64x64", "random", 15, 64, 64, 0, 1.0, False),
    ("200x200", "random", 16, 200, 200, 0, 1.0, False),
    ("1x3", "random", 17, 1, 3, 0, 1.0, False),
    ("3x1", "random", 18, 3, 1, 0, 1.0, False),
    ("2x3", "random", 19, 2, 3, 0, 1.0, False),
    ("5x3", "random", 20, 5, 3, 0, 1.0, True),
    ("3x5", "random", 21, 3, 5, 0, 1.0, True),
    ("64x17", "random", 22, 64, 17, 0, 1.0, False),
    ("17x64", "random", 23, 17, 64, 0, 1.0, False),
    ("200x3", "random", 24, 200, 3, 0, 1.0, False),
    ("3x200", "random", 25, 3, 200, 0, 1.0, False),
    ("3x3_rank1", "lowrank", 30, 3, 3, 1, 1.0, False),
    ("17x17_rank5", "lowrank", 31, 17, 17, 5, 1.0, True),
    ("64x17_rank3", "lowrank", 32, 64, 17, 3, 1.0, False),
    ("17x64_rank2", "lowrank", 33, 17, 64, 2, 1.0, False),
    ("200x200_rank10", "lowrank", 34, 200, 200, 10, 1.0, False),
    ("6x4_rank2", "lowrank", 35, 6, 4, 2, 1.0, True),
    ("4x6_rank2", "lowrank", 36, 4, 6, 2, 1.0, True),
    ("counting_3x3", "counting", 0, 3, 3, 0, 1.0, True),
    ("counting_4x5", "counting", 0, 4, 5, 0, 1.0, True),
    ("17x5_times_1e30", "random", 40, 17, 5, 0, 1e30, True),
    ("5x17_times_1e-30", "random", 41, 5, 17, 0, 1e-30, True),
    ("64x64_times_1e30", "random", 42, 64, 64, 0, 1e30, False),
    ("64x64_times_1e-30", "random", 43, 64, 64, 0, 1e-30, False),
]


def lcg(seed):
    state = seed
    while True:
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        yield state


def matrix(kind, seed, m, n, rank, scale):
    g = lcg(seed)
    if kind == "random":
        vals = [((next(g) >> 9) % 4097 - 2048) / 1024.0 for _ in range(m * n)]
        a = np.array(vals, dtype=np.float64).reshape(m, n)
    elif kind == "lowrank":
        left = np.array([((next(g) >> 16) % 9) - 4 for _ in range(m * rank)], dtype=np.int64).reshape(m, rank)
        right = np.array([((next(g) >> 16) % 9) - 4 for _ in range(rank * n)], dtype=np.int64).reshape(rank, n)
        a = (left @ right).astype(np.float64)
    else:
        a = np.arange(1, m * n + 1, dtype=np.float64).reshape(m, n)
    a = a.astype(np.float32)
    if scale != 1.0:
        a = a * np.float32(scale)
    assert a.dtype == np.float32
    return a


def bidiagonal_cases():
    graded_d = [2.0 ** (-4 * i) * (1.5 - (i % 3) / 4) for i in range(16)]
    graded_e = [2.0 ** (-4 * i - 2) * (1 + (i % 5) / 8) for i in range(15)]
    g = lcg(50)
    random_d = [((next(g) >> 9) % 4097 - 2048) / 1024.0 for _ in range(40)]
    random_e = [((next(g) >> 9) % 4097 - 2048) / 1024.0 for _ in range(39)]
    return [
        # Graded from 1 down to 2^-60: the direction of the sweeps matters for accuracy.
        ("graded_down", graded_d, graded_e),
        # The same matrix reversed (rows and columns), transposed back to upper
        # bidiagonal form: the same singular values, graded the other way.
        ("graded_up", graded_d[::-1], graded_e[::-1]),
        ("random_40", random_d, random_e),
        # Zero diagonal entries inside the matrix and at its bottom.
        ("zero_diagonals", [1.0, 0.0, 2.0, -3.0, 0.5, 0.0], [1.0, -1.0, 0.5, 2.0, 1.0]),
    ]


def floats(values):
    return ", ".join(f"{float(np.float32(v))!r}f" for v in values)


def doubles(values):
    return ", ".join(f"{float(v):.17g}" for v in values)


def main():
    rows = []
    for name, kind, seed, m, n, rank, scale, with_pinv in CASES:
        a = matrix(kind, seed, m, n, rank, scale).astype(np.float64)
        s = np.linalg.svd(a, compute_uv=False)
        pinv = scipy.linalg.pinv(a).ravel() if with_pinv else []
        rows.append(
            f'    {{"{name}", MatrixKind::{kind}, {seed}u, {m}, {n}, {rank}, {float(scale)!r}f,\n'
            f"     {{{doubles(s)}}},\n"
            f"     {{{doubles(pinv)}}}}},"
        )
    out = pathlib.Path(__file__).with_name("svd_fixtures.inc")
    out.write_text(
        "// Generated by make_svd_fixtures.py: {name, kind, seed, m, n, rank, scale,\n"
        "// numpy's singular values, scipy's pseudo-inverse (row-major [n, m], or empty)}.\n"
        + "\n".join(rows)
        + "\n"
    )

    rows = []
    for name, d, e in bidiagonal_cases():
        b = np.diag(np.array(d, dtype=np.float32)).astype(np.float64)
        b += np.diag(np.array(e, dtype=np.float32).astype(np.float64), 1)
        s = scipy.linalg.svd(b, compute_uv=False, lapack_driver="gesvd")
        rows.append(f'    {{"{name}", {{{floats(d)}}},\n     {{{floats(e)}}},\n     {{{doubles(s)}}}}},')
    out = pathlib.Path(__file__).with_name("bidiagonal_fixtures.inc")
    out.write_text(
        "// Generated by make_svd_fixtures.py: {name, diagonal, superdiagonal,\n"
        "// LAPACK gesvd's singular values in float64}.\n" + "\n".join(rows) + "\n"
    )


if __name__ == "__main__":
    main()
