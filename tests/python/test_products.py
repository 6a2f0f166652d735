"""Dense products, matrix powers, determinant and rank against NumPy."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import EPS, assert_close_bound, host, second_device, to_device, tree_sum_bound


def product_bound(a, b):
    """Error bound of a product with inner size k: c·k·u·(|A||B|), plus the final rounding."""
    k = a.shape[-1]
    return (2 * k + 1) * EPS * (np.abs(a.astype(np.float64)) @ np.abs(b.astype(np.float64)))


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(105)


def test_matmul(device, rng):
    a = rng.normal(size=(37, 53)).astype(np.float32)
    b = rng.normal(size=(53, 29)).astype(np.float32)
    A, B = to_device(a, device), to_device(b, device)
    expected = a.astype(np.float64) @ b
    for r in (A.matmul(B), A.matmul(other=B), pd.matmul(A, B), pd.matmul(a=A, b=B)):
        assert r.shape == [37, 29]
        assert_close_bound(host(r), expected, product_bound(a, b))
    sq = to_device(a[:20, :20], device)
    assert_close_bound(host(sq.matmul(sq)), a[:20, :20].astype(np.float64) @ a[:20, :20], product_bound(a[:20, :20], a[:20, :20]))
    assert (host(A) == a).all() and (host(B) == b).all()


def test_dot_and_trace(device, rng):
    x = rng.normal(size=1031).astype(np.float32)
    y = rng.normal(size=1031).astype(np.float32)
    X, Y = to_device(x, device), to_device(y, device)
    exact = float(x.astype(np.float64) @ y)
    bound = tree_sum_bound(float(np.abs(x.astype(np.float64) * y).sum()), x.size) + EPS * abs(exact)
    for r in (X.dot(Y), pd.dot(X, Y), pd.dot(b=Y, a=X)):
        assert r.shape == [1] and abs(r.tolist()[0] - exact) <= bound
    assert abs(X.dot(X).tolist()[0] - float(x.astype(np.float64) @ x)) <= 2 * bound
    m = rng.normal(size=(37, 37)).astype(np.float32)
    M = to_device(m, device)
    d = np.diag(m).astype(np.float64)
    for r in (M.trace(), pd.trace(M), pd.trace(a=M)):
        assert r.shape == [1] and abs(r.tolist()[0] - d.sum()) <= tree_sum_bound(np.abs(d).sum(), 37)


def test_kron(device, rng):
    a = rng.normal(size=(2, 3)).astype(np.float32)
    b = rng.normal(size=(4, 5)).astype(np.float32)
    k = to_device(a, device).kron(to_device(b, device))
    assert k.shape == [8, 15]
    assert (host(k) == np.kron(a, b)).all()  # one rounded product per element
    assert to_device(a, device).kron(other=to_device(np.zeros((0, 2)), device)).shape == [0, 6]


def test_batched_matmul(device, rng):
    a = rng.normal(size=(2, 3, 4)).astype(np.float32)
    b = rng.normal(size=(2, 4, 5)).astype(np.float32)
    r = to_device(a, device).batched_matmul(to_device(b, device))
    assert r.shape == [2, 3, 5]
    expected = np.matmul(a.astype(np.float64), b)
    bound = np.stack([product_bound(a[i], b[i]) for i in range(2)])
    assert_close_bound(host(r), expected, bound)


def test_matpow(device, rng):
    a = (rng.normal(size=(6, 6)) / 3).astype(np.float32)
    A = to_device(a, device)
    for e in (1, 2, 5, 8):
        expected = np.linalg.matrix_power(a.astype(np.float64), e)
        # Each of the ⌊log2 e⌋ + popcount(e) products adds a relative 2·k·u of the
        # magnitudes involved; the bound uses the powers of |A|.
        magnitude = np.linalg.matrix_power(np.abs(a.astype(np.float64)), e)
        steps = e.bit_length() + bin(e).count("1")
        r = A.matpow(e)
        assert r.shape == [6, 6]
        assert_close_bound(host(r), expected, steps * (2 * 6 + 1) * EPS * magnitude * 4)
    assert (host(to_device(np.zeros((3, 3)), device).matpow(0)) == np.eye(3)).all()
    assert (host(A.matpow(exponent=0)) == np.eye(6)).all()
    assert (host(A.matpow(1)) == host(to_device(np.eye(6), device).matmul(A))).all()
    assert to_device(np.zeros((0, 0)), device).matpow(3).shape == [0, 0]


def test_zero_sized_products(device):
    z = lambda *s: to_device(np.zeros(s), device)
    assert z(0, 3).matmul(z(3, 4)).shape == [0, 4]
    r = z(3, 0).matmul(z(0, 4))
    assert r.shape == [3, 4] and r.tolist() == [0.0] * 12
    assert pd.dot(z(0), z(0)).tolist() == [0.0]
    assert z(0, 0).trace().tolist() == [0.0]
    assert z(2, 0, 3).batched_matmul(z(2, 3, 1)).shape == [2, 0, 1]


SHAPE_ERRORS = [
    ("matmul", [4], [4, 1], "matmul requires 2D arrays"),
    ("matmul", [2, 3], [4, 5], "matmul shape mismatch: [2, 3] vs [4, 5]"),
    ("dot", [2, 2], [4], "dot requires 1D arrays"),
    ("dot", [3], [4], "dot shape mismatch: [3] vs [4]"),
    ("kron", [2, 2], [4], "kron requires 2D arrays"),
    ("batched_matmul", [2, 3], [2, 3, 4], "batched_matmul requires 3D arrays [batch, m, k]"),
    ("batched_matmul", [2, 3, 4], [3, 4, 5], "batched_matmul shape mismatch: [2, 3, 4] vs [3, 4, 5]"),
    ("batched_matmul", [2, 3, 4], [2, 3, 5], "batched_matmul shape mismatch: [2, 3, 4] vs [2, 3, 5]"),
]


def shaped(shape, device):
    return pd.Array([1.0] * math.prod(shape), device).reshape(shape)


@pytest.mark.parametrize("name, left, right, message", SHAPE_ERRORS)
def test_shape_errors(wgpu_device, name, left, right, message):
    a, b = shaped(left, wgpu_device), shaped(right, wgpu_device)
    calls = [lambda: getattr(a, name)(b)]
    if hasattr(pd, name):
        calls.append(lambda: getattr(pd, name)(a, b))
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: shaped([4], d).trace(), "trace requires a 2D array"),
        (lambda d: pd.trace(shaped([2, 3], d)), "trace requires a square matrix"),
        (lambda d: shaped([4], d).matpow(2), "matpow requires a 2D array"),
        (lambda d: shaped([2, 3], d).matpow(2), "matpow requires a square matrix, got shape [2, 3]"),
        (lambda d: shaped([4], d).det(), "det requires a 2D array"),
        (lambda d: shaped([2, 3], d).det(), "det requires a square matrix, got shape [2, 3]"),
        (lambda d: shaped([3], d).matrix_rank(), "matrix_rank requires a 2D array"),
        (lambda d: shaped([1, 1, 1], d).matrix_rank(), "matrix_rank requires a 2D array"),
    ],
)
def test_single_operand_shape_errors(wgpu_device, call, message):
    with pytest.raises(ValueError) as info:
        call(wgpu_device)
    assert str(info.value) == message


def test_operand_type_errors(wgpu_device):
    m = shaped([2, 2], wgpu_device)
    for name in ("matmul", "dot", "kron", "batched_matmul"):
        with pytest.raises(TypeError) as info:
            getattr(m, name)(5)
        assert str(info.value) == "'int' object is not an instance of 'Array'"
        assert info.value.__notes__ == ["while processing 'other'"]
        with pytest.raises(TypeError) as info:
            getattr(m, name)(None)
        assert str(info.value) == "'None' is not an instance of 'Array'"
    with pytest.raises(TypeError) as info:
        pd.matmul(m, [[1.0]])
    assert info.value.__notes__ == ["while processing 'b'"]
    with pytest.raises(TypeError) as info:
        pd.dot(1.0, m)
    assert info.value.__notes__ == ["while processing 'a'"]
    with pytest.raises(TypeError, match=r"^Array\.matmul\(\) missing 1 required positional argument: 'other'$"):
        m.matmul()
    with pytest.raises(TypeError, match=r"^trace\(\) missing 1 required positional argument: 'a'$"):
        pd.trace()


@pytest.mark.parametrize(
    "exponent, exc, text",
    [
        (-1, ValueError, "exponent must be a non-negative integer, got -1"),
        (2**32, OverflowError, "out of range integral type conversion attempted"),
        (1.5, TypeError, None),
        ("2", TypeError, None),
    ],
)
def test_matpow_exponent_errors(wgpu_device, exponent, exc, text):
    # The exponent is converted before the shape is looked at.
    for m in (shaped([2, 2], wgpu_device), shaped([2, 3], wgpu_device)):
        with pytest.raises(exc) as info:
            m.matpow(exponent)
        assert info.value.__notes__ == ["while processing 'exponent'"]
        if text:
            assert str(info.value) == text
    assert shaped([2, 2], wgpu_device).matpow(2**32 - 1).shape == [2, 2]


def test_mixed_backends_are_refused(wgpu_device, cuda_device):
    w2, c2 = shaped([2, 2], wgpu_device), shaped([2, 2], cuda_device)
    w1, c1 = shaped([2], wgpu_device), shaped([2], cuda_device)
    w3, c3 = shaped([1, 2, 2], wgpu_device), shaped([1, 2, 2], cuda_device)
    cases = [
        (lambda: w2.matmul(c2), "matmul"),
        (lambda: pd.matmul(c2, w2), "matmul"),
        (lambda: w1.dot(c1), "dot"),
        (lambda: pd.dot(c1, w1), "dot"),
        (lambda: w2.kron(c2), "kron"),
        (lambda: c3.batched_matmul(w3), "batched_matmul"),
    ]
    for call, name in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == f"kernel dispatch failed: {name} operands belong to different backends"


def test_products_of_two_devices_are_refused(backend, request):
    a = shaped([2, 2], request.getfixturevalue(f"{backend}_device"))
    b = shaped([2, 2], second_device(backend))
    for call in (lambda: a.matmul(b), lambda: a.kron(b), lambda: pd.dot(a.reshape([4]), b.reshape([4]))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == "kernel dispatch failed: array operands belong to different devices"


def test_det(device, rng):
    d = lambda m: to_device(m, device).det().tolist()
    assert d(np.eye(1)) == [1.0] and d(np.eye(7)) == [1.0]
    assert d([[0, 1], [1, 0]]) == [-1.0]
    assert d([[1, 0, 2], [3, 0, 4], [5, 0, 6]]) == [0.0]
    assert d([[1, 0], [0, 1e-10]]) == [float(np.float32(1e-10))]
    m = rng.normal(size=(6, 6)).astype(np.float32)
    r = to_device(m, device).det()
    assert r.shape == [1]
    expected = np.linalg.det(m.astype(np.float64))
    # Gaussian elimination in f32: a backward error of a few n·u, far within 1e-3 here.
    assert abs(r.tolist()[0] - expected) <= 1e-3 * abs(expected)
    assert math.isnan(d([[1.0, math.nan], [2.0, 3.0]])[0])


def test_matrix_rank(device):
    rank = lambda m: to_device(m, device).matrix_rank()
    assert rank([[1, 0], [0, 1e-10]]) == 1  # 1e-10 is not above τ(2, 2) = 4.5 · 2^-23
    assert rank(np.zeros((3, 3))) == 0
    r = rank([[1, 2, 3], [4, 5, 6]])
    assert r == 2 and type(r) is int
    assert rank([[1, 2], [2, 4], [3, 6]]) == 1
    assert rank(np.eye(5)) == 5
    with pytest.raises(RuntimeError) as info:
        rank([[1.0, math.nan], [2.0, 3.0]])
    assert str(info.value) == "kernel dispatch failed: matrix rank is undefined for a matrix containing NaN"


def random_at(scale, seed):
    return (np.random.default_rng(seed).uniform(-1, 1, (5, 5)) * scale).astype(np.float32)


def dependent_at(scale, seed):
    m = random_at(scale, seed)
    m[3] = m[0]
    m[4] = m[1] * np.float32(-0.5)  # stays exactly proportional through the elimination
    return m


P = 2.0**-64
# The first pivot step of this matrix overflows f32 without scaling; its determinant
# is 2.625·2^126, finite.
OVERFLOWING_STEP = [[2.0**127, -1.5 * 2.0**127, 0, 0], [1.5 * 2.0**126, 1.5 * 2.0**127, 0, 0], [0, 0, P, 0], [0, 0, 0, P]]


@pytest.mark.parametrize(
    "m, rel",
    [
        (random_at(3.4e38, 1), 0.0),  # det far beyond f32: ±inf
        (random_at(1e30, 2), 0.0),
        (dependent_at(3e38, 10), 0.0),  # rank 3, det 0
        (OVERFLOWING_STEP, 0.0),
        ([[2.0**100, 3], [1, 2.0**-99]], 0.0),  # det −1 exactly
        # Partial products beyond f32 (1e60) or below its normal range, final ones inside.
        (np.diag([1e30, 1e30, 1e-30, 1e-30]), 1e-6),
        (np.diag([2.0**64, 2.0**-126, 1.5 * 2.0**-80]), 0.0),  # det 1.5·2^-142, subnormal
        # The ordinary range is untouched.
        (random_at(1.0, 4), 1e-3),
        (random_at(1e18, 5), 1e-3),
    ],
)
def test_det_and_rank_near_the_top_of_the_range(device, m, rel):
    a = np.asarray(m, dtype=np.float32)
    expected = np.linalg.det(a.astype(np.float64))
    got = to_device(a, device).det().tolist()[0]
    with np.errstate(over="ignore"):
        rounded = float(np.float32(expected))
    if math.isinf(rounded) or rel == 0.0:
        assert got == rounded, (got, expected)
    else:
        assert abs(got - expected) <= rel * abs(expected), (got, expected)
    assert to_device(a, device).matrix_rank() == np.linalg.matrix_rank(a.astype(np.float64))


def bordered_near_maximum(n, border, seed):
    """An n × n block of entries of magnitude 2e38 … 3.3e38 with random signs, bordered by
    one entry `border` in a new last row and column."""
    rng = np.random.default_rng(seed)
    a = np.zeros((n + 1, n + 1), np.float32)
    a[:n, :n] = np.sign(rng.standard_normal((n, n))) * rng.uniform(2.0e38, 3.3e38, (n, n))
    a[n, n] = border
    return a


BORDERS = [0.0, 1e-45, 1e-40, 1e-38, 1e-37, 1e-30, 1e-10, 1.0]


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 6, 8, 12, 20, 30])
def test_det_beyond_the_range_is_an_infinity_of_its_sign(device, n):
    # Keeping the border normal leaves the block near the top of the range, where its
    # elimination overflowed (inf − inf) into NaN from order 5 on.
    for border in BORDERS:
        a = bordered_near_maximum(n, border, 100 + n)
        sign, logdet = np.linalg.slogdet(a.astype(np.float64))
        got = to_device(a, device).det().tolist()[0]
        if border == 0.0:
            assert got == 0.0, (n, border, got)
        elif logdet > math.log(3.4028235e38) + 1e-3:
            assert got == sign * math.inf, (n, border, got, sign, logdet)
        else:
            # The finite ones: f32 elimination of a well-scaled block.
            assert abs(got - sign * math.exp(logdet)) <= 1e-3 * math.exp(logdet), (n, border, got, logdet)


def growth_matrix(n, up, down, flip):
    """W(n): 1 on the diagonal, −1 below it, 1 in the last column, whose elimination with row
    pivoting doubles the last column every step (det 2^(n−1)); rows 0 … n/2 − 1 scaled by
    2^up, the rest by 2^-down; `flip` sets a[n−1, n−4] = 1."""
    a = np.tril(-np.ones((n, n)), -1) + np.eye(n)
    a[:, -1] = 1
    a[: n // 2] *= 2.0**up
    a[n // 2 :] *= 2.0**-down
    if flip:
        a[n - 1, n - 4] = 1.0
    return a


# Both sides of every switch: no overflow (W(66) unscaled, growth 2^65); the first
# elimination overflowing without the power-of-two shift (largest entry 2^63) and with it
# (2^64); growth past 2^126 in the second elimination (orders 140, 200); determinants in
# range, beyond it (+inf) and below it (0).
@pytest.mark.parametrize("n", [66, 100, 140, 200])
@pytest.mark.parametrize("up, down", [(0, 0), (20, 20), (20, 21), (40, -40), (63, 65), (64, 66)])
@pytest.mark.parametrize("flip", [False, True])
def test_det_of_the_growth_family_is_right_or_a_signed_infinity(device, n, up, down, flip):
    a = growth_matrix(n, up, down, flip).astype(np.float32)
    sign, logdet = np.linalg.slogdet(a.astype(np.float64))
    got = to_device(a, device).det().tolist()[0]
    assert not math.isnan(got)
    log_top = math.log(3.4028235e38)
    if logdet > log_top + 1e-6:
        assert got == sign * math.inf, (got, sign, logdet)
    elif logdet < math.log(2.0**-149) - 1:
        assert got == 0.0, (got, logdet)
    else:
        # Every entry and pivot is a power of two or a small integer multiple of one: the
        # elimination is exact, up to the final rounding into f32.
        want = float(np.float32(sign * math.exp(logdet)))
        assert abs(got - want) <= 1e-5 * abs(want) + 2.0**-149, (got, want)


def test_det_beyond_the_range_has_its_sign_where_the_matrix_is_not_ill_conditioned(device):
    # Entries ±10^U(−38, 38), ±10^U(−30, 30) and ±10^U(−20, 20): rows up to 2^200 apart and
    # products far beyond f32. Where κ₂(A) < 10^12 the sign is that of the determinant
    # (float64 resolves it there).
    rng = np.random.default_rng(540)
    checked = 0
    for draw in range(600):
        n = int(rng.integers(2, 9))
        spread = (38, 30, 20)[draw % 3]
        a = (np.sign(rng.standard_normal((n, n))) * 10.0 ** rng.uniform(-spread, spread, (n, n))).astype(np.float32)
        with np.errstate(all="ignore"):
            cond = np.linalg.cond(a.astype(np.float64))
            sign, logdet = np.linalg.slogdet(a.astype(np.float64))
        if not cond < 1e12 or logdet / math.log(2) < 128.5:
            continue
        checked += 1
        got = to_device(a, device).det().tolist()[0]
        assert got == sign * math.inf, (a, got, sign, logdet, cond)
    assert checked >= 20


SINGULAR_ROWS = np.array([[8192, 6141, 6192], [859, 978, -591], [2 * 859 - 8192, 2 * 978 - 6141, -2 * 591 - 6192]])


# Rows r0, r1 and 2·r1 − r0 of integers, beyond the range: the f32 elimination rounds its last
# pivot to a non-zero value and its product to ±inf, but the matrix is singular.
@pytest.mark.parametrize("rows, cols, scale", [
    ([0, 1, 2], [0, 1, 2], [50, 50, 50]),
    ([2, 0, 1], [1, 2, 0], [50, 50, 50]),
    ([1, 2, 0], [2, 0, 1], [60, 40, 45]),
    ([0, 1, 2], [0, 1, 2], [-70, -70, -70]),
], ids=["as given", "permuted", "rows scaled apart", "below the range"])
def test_det_of_an_exactly_singular_matrix_beyond_the_range_is_zero(device, rows, cols, scale):
    a = (SINGULAR_ROWS[rows][:, cols] * np.exp2(scale)[:, None]).astype(np.float32)
    assert a.astype(object).tolist() == (SINGULAR_ROWS[rows][:, cols] * np.exp2(scale)[:, None]).tolist()
    assert to_device(a, device).det().tolist() == [0.0]


def singular_integers(kind, seed):
    """An exactly singular integer matrix B·C: 4 × 4 of rank 3 with entries below 3000, or
    6 × 6 of rank 5 with entries in −10 … 10, exact in float32."""
    r = np.random.default_rng(seed)
    while True:
        if kind == "4x4 below 3000":
            a = r.integers(-9, 10, (4, 3)) @ r.integers(-99, 100, (3, 4))
        else:
            a = r.integers(-2, 3, (6, 5)) @ r.integers(-2, 3, (5, 6))
            if np.abs(a).max() > 10:
                continue
        if exact_determinant(a.astype(np.float32))[0] == 0 and np.abs(a).max() > 0:
            return a.astype(np.float64)


# Exactly singular integer matrices beyond the range whose elimination in double rounds
# (their multipliers are not exact): the minors of a fraction-free elimination stay small
# enough to be exact, and prove them singular where multiplying rows by their pivots at
# every step (bits doubling) gave up.
@pytest.mark.parametrize("kind, seed", [("4x4 below 3000", s) for s in (1, 2, 5, 8, 9)]
                         + [("6x6 in -10..10", s) for s in (5, 12, 19, 27, 35)])
def test_det_of_an_exactly_singular_integer_matrix_is_zero(device, kind, seed):
    a = singular_integers(kind, seed)
    for k in ((50, -100) if kind == "4x4 below 3000" else (60, -60)):
        got = to_device((a * 2.0**k).astype(np.float32), device).det().tolist()
        assert got == [0.0] and math.copysign(1.0, got[0]) == 1.0, (kind, seed, k, got)


def ranked_integers(n, rank, seed):
    """B·C with B (n × rank) and C (rank × n) of entries in −1 … 1: exactly of that rank (the
    leading minors of a matrix of order 60 or more pass 62 bits)."""
    r = np.random.default_rng(seed)
    return (r.integers(-1, 2, (n, rank)) @ r.integers(-1, 2, (rank, n))).astype(np.float64)


# Exactly singular integer matrices whose minors pass 62 bits (no fraction-free elimination
# in 128 bits holds them), scaled beyond the range and below it, as given and with their
# rows permuted: +0 on both backends, where the f32 and double eliminations end on pivots of
# rounding. Plus one unit in one entry, the rank n − 1 ones are not singular: a non-zero
# answer of the exact determinant's sign (the rank n/2 ones stay singular: +0).
@pytest.mark.parametrize("n, rank", [(60, 59), (64, 32), (120, 119), (150, 75), (200, 199)],
                         ids=["60 rank 59", "64 rank 32", "120 rank 119", "150 rank 75", "200 rank 199"])
def test_det_of_an_exactly_singular_integer_matrix_past_62_bits_is_zero(device, n, rank):
    g = ranked_integers(n, rank, n + rank)
    order = np.random.default_rng(n).permutation(n)
    for k in (60, -90):
        for a in (g, g[order]):
            got = to_device((a * 2.0**k).astype(np.float32), device).det().tolist()
            assert got == [0.0] and math.copysign(1.0, got[0]) == 1.0, (n, rank, k, got)
    if n > 120:
        return  # the exact determinant in Python ints takes seconds past this order
    bumped = g.copy()
    bumped[n // 3, n // 4] += 1
    sign = exact_determinant(bumped.astype(np.float32))[0]
    assert (sign != 0) == (rank == n - 1)
    for k in (60, -90):
        got = to_device((bumped * 2.0**k).astype(np.float32), device).det().tolist()[0]
        want = 0.0 if sign == 0 else sign * (math.inf if k > 0 else 0.0)
        assert got == want and math.copysign(1.0, got) == (sign or 1), (n, rank, k, got, sign)


def subnormal_integers(seed):
    """(A, k): an integer matrix of order 2 … 8 with entries in −7 … 7, to be scaled by 2^-k,
    k in 140 … 149 (exact subnormals)."""
    r = np.random.default_rng(seed)
    n = int(r.integers(2, 9))
    a = r.integers(-7, 8, (n, n))
    return a, int(r.integers(140, 150))


# Well-conditioned matrices of subnormal entries, determinant far below the range: ±0 with
# its sign, where the f32 elimination in the subnormal range lost a pivot to the underflow
# (its sign with it) and answered +0.
@pytest.mark.parametrize("a, k", [([[3, 1], [1, 0]], 149)] + [subnormal_integers(s) for s in (135, 442, 587)],
                         ids=["2x2", "seed 135", "seed 442", "seed 587"])
def test_det_of_a_well_conditioned_subnormal_matrix_has_its_sign(device, a, k):
    a = np.asarray(a, np.float64)
    assert np.linalg.cond(a) < 1e4
    sign = exact_determinant(a.astype(np.float32))[0]
    x = (a * 2.0**-k).astype(np.float32)
    assert (x.astype(np.float64) == a * 2.0**-k).all()
    got = to_device(x, device).det().tolist()[0]
    assert got == 0.0 and math.copysign(1.0, got) == sign, (a.tolist(), k, got, sign)


def column_scaled(family, n, r):
    g = r.standard_normal((n, n))
    if family == "one column 2^-30":
        g[:, n // 2] *= 2.0**-30
    elif family == "columns 2^-U(0, 40)":
        g *= np.exp2(-r.uniform(0, 40, n))[None, :]
    elif family == "product of rank n - 1":
        g = r.standard_normal((n, n - 1)) @ r.standard_normal((n - 1, n))
    return g.astype(np.float32)


# Pivots that column scales make small, or that rounding alone keeps off zero, with
# determinants beyond the range: ±inf or ±0 with the sign float64 gives (κ₂ of the matrix
# with its columns equilibrated, which scales no pivot's rounding, stays below 10^11 here,
# where that sign is sure).
@pytest.mark.parametrize("family", ["one column 2^-30", "columns 2^-U(0, 40)", "product of rank n - 1"])
def test_det_with_column_scaled_pivots_has_its_sign(device, family):
    r = np.random.default_rng(67)
    for n in (150, 300):
        a = column_scaled(family, n, r)
        sign, logdet = np.linalg.slogdet(a.astype(np.float64))
        equilibrated = a.astype(np.float64) / np.abs(a).max(axis=0)
        assert np.linalg.cond(equilibrated) < 1e11 and abs(logdet / math.log(2)) > 151
        want = sign * (math.inf if logdet > 0 else 0.0)
        got = to_device(a, device).det().tolist()[0]
        assert got == want and math.copysign(1.0, got) == sign, (family, n, got, sign, logdet)


def unit_lower_inverse(t):
    """The exact inverse of a unit lower triangular integer matrix, in Python ints."""
    n = len(t)
    inv = [[0] * n for _ in range(n)]
    for c in range(n):
        for i in range(c, n):
            inv[i][c] = int(i == c) - sum(int(t[i][j]) * inv[j][c] for j in range(c, i))
    return np.array(inv, dtype=object)


def integer_product(rng):
    """(A, sign of det A, log2|det A|, κ₂(A)) for A = P·L·D·R: L and R unit triangular with
    integers up to ±59, D a diagonal of ±1 … ±4, P a signed permutation; dense, exact in
    float32, its determinant and inverse known exactly. None when an entry reaches 2^24."""
    n = int(rng.integers(2, 13))
    bound = int(rng.integers(1, 60))
    lo = np.tril(rng.integers(-bound, bound + 1, (n, n)), -1) + np.eye(n, dtype=np.int64)
    up = np.triu(rng.integers(-bound, bound + 1, (n, n)), 1) + np.eye(n, dtype=np.int64)
    d = rng.integers(1, 5, n) * rng.choice([-1, 1], n)
    perm, flips = rng.permutation(n), rng.choice([-1, 1], n)
    a = ((lo * d[None, :]) @ up)[perm] * flips[:, None]
    if np.abs(a).max() >= 2**24:
        return None
    det_d = int(np.prod(d.astype(object)))
    # A⁻¹ = R⁻¹·D⁻¹·L⁻¹·(P·S)ᵀ, with D⁻¹ = diag(det D / d_i) / det D kept in integers.
    ps = np.zeros((n, n), dtype=object)
    ps[np.arange(n), perm] = flips
    adj = unit_lower_inverse(up.T).T.dot(np.diag([det_d // int(x) for x in d]).astype(object))
    inv = np.array([[x / det_d for x in row] for row in adj.dot(unit_lower_inverse(lo)).dot(ps.T)], float)
    kappa = np.linalg.norm(a.astype(float), 2) * np.linalg.norm(inv, 2)
    sign = round(np.linalg.det(np.eye(n)[perm])) * int(np.prod(flips)) * (1 if det_d > 0 else -1)
    return a.astype(np.float32), sign, math.log2(abs(det_d)), kappa


# The documented rule: beyond the range det is ±inf or ±0 with the determinant's sign wherever
# κ₂(A) < 10^7; past that, wherever the f32 elimination keeps every pivot and its product
# lies beyond the range (as it does for these matrices to 10^16), the answer is decided
# again in extended precision. Each matrix is scaled by 2^k to a determinant above 2^140
# and to one below 2^-170.
@pytest.mark.parametrize("low, high", [(1e5, 1e7), (1e7, 1e12), (1e12, 1e16)],
                         ids=["1e5-1e7", "1e7-1e12", "1e12-1e16"])
def test_det_beyond_the_range_has_its_sign_up_to_the_stated_condition(device, low, high):
    rng = np.random.default_rng(int(math.log10(low)))
    checked = 0
    for _ in range(5000):
        drawn = integer_product(rng)
        if drawn is None or not low <= drawn[3] < high:
            continue
        a, sign, log2, kappa = drawn
        n = a.shape[0]
        for k, want in ((math.ceil((140 - log2) / n), sign * math.inf), (math.floor((-170 - log2) / n), sign * 0.0)):
            got = to_device(a * np.float32(2.0**k), device).det().tolist()[0]
            assert got == want and math.copysign(1.0, got) == sign, (a.tolist(), k, kappa, got, sign)
        checked += 1
        if checked == 16:
            break
    assert checked == 16


def exact_determinant(a):
    """(sign, log2 |det|) of a float32 matrix, exactly: its entries are dyadic, so scaled by
    one power of two they are integers, eliminated fraction-free (Bareiss)."""
    ratios = [float(v).as_integer_ratio() for v in np.asarray(a, np.float64).ravel()]
    shift = max(den.bit_length() - 1 for _, den in ratios)
    n = a.shape[0]
    m = [[num << (shift - (den.bit_length() - 1)) for num, den in ratios[i * n:(i + 1) * n]] for i in range(n)]
    sign, previous = 1, 1
    for k in range(n - 1):
        p = next((i for i in range(k, n) if m[i][k] != 0), None)
        if p is None:
            return 0, None
        if p != k:
            m[k], m[p], sign = m[p], m[k], -sign
        for i in range(k + 1, n):
            for j in range(k + 1, n):
                m[i][j] = (m[i][j] * m[k][k] - m[i][k] * m[k][j]) // previous
        previous = m[k][k]
    d = m[n - 1][n - 1]
    return (0, None) if d == 0 else (sign * (1 if d > 0 else -1), math.log2(abs(d)) - shift * n)


def nearly_deficient(n, deficiency, tiny, rng):
    """B·C of rank n − deficiency (small integers), with ±tiny put in place of `deficiency` of
    its zero entries in distinct rows and columns: the determinant is a sum of tiny^deficiency
    times minors of B·C, whose last pivots double cannot resolve."""
    while True:
        a = (rng.integers(-2, 3, (n, n - deficiency)) @ rng.integers(-2, 3, (n - deficiency, n))).astype(np.float64)
        zeros = np.argwhere(a == 0)
        pick = zeros[rng.choice(len(zeros), deficiency, replace=False)]
        if len(set(pick[:, 0])) < deficiency or len(set(pick[:, 1])) < deficiency:
            continue
        a[pick[:, 0], pick[:, 1]] = tiny * rng.choice([-1.0, 1.0], deficiency)
        sign, log2 = exact_determinant(a.astype(np.float32))
        if sign != 0:
            return a.astype(np.float32), sign, log2


# Orders past a few dozen whose doubt lies in the last one to three pivots only: the last
# columns are decided again on the double factors (their Schur complement refined in long
# double) rather than by a whole long double elimination. With more columns in doubt
# (48, 4), the Schur complement is probed by one product S·v, which must see the tiny
# entries and send the matrix to the long double elimination. The sign must be the exact
# one, above the range and below it.
@pytest.mark.parametrize("n, deficiency, tiny", [(40, 1, 2.0**-40), (64, 1, 2.0**-46), (48, 2, 2.0**-30),
                                                 (64, 3, 2.0**-38), (48, 4, 2.0**-46)])
def test_det_beyond_the_range_with_its_last_pivots_in_doubt_has_its_sign(device, n, deficiency, tiny):
    rng = np.random.default_rng(n + deficiency)
    for _ in range(3):
        a, sign, log2 = nearly_deficient(n, deficiency, tiny, rng)
        # Far enough below the range that the f32 elimination's rounded pivots give ±0 too.
        for k, want in ((math.ceil((160 - log2) / n), sign * math.inf), (math.floor((-300 - log2) / n), sign * 0.0)):
            got = to_device(a * np.float32(2.0**k), device).det().tolist()[0]
            assert got == want and math.copysign(1.0, got) == sign, (n, deficiency, k, got, sign)


INF = math.inf


@pytest.mark.parametrize(
    "m",
    [
        [[INF, 0], [0, 1]],
        [[-INF, 0], [0, 1]],
        [[INF, 0], [0, 0]],
        [[INF, 1], [1, 1]],
        [[1, 2], [3, INF]],
        [[INF, INF], [1, 1]],
    ],
)
def test_det_and_rank_with_infinite_entries(device, m):
    with np.errstate(invalid="ignore"):
        expected = np.linalg.det(np.array(m, dtype=np.float64))
    got = to_device(m, device).det().tolist()[0]
    assert got == expected or (math.isnan(got) and math.isnan(expected)), (got, expected)
    with pytest.raises(RuntimeError) as info:
        to_device(m, device).matrix_rank()
    assert str(info.value) == "kernel dispatch failed: matrix rank is undefined for a matrix containing an infinite entry"


def test_rank_with_nan_and_infinity_reports_the_nan(device):
    with pytest.raises(RuntimeError) as info:
        to_device([[INF, math.nan], [0, 1]], device).matrix_rank()
    assert str(info.value) == "kernel dispatch failed: matrix rank is undefined for a matrix containing NaN"


def test_empty_matrices_have_no_rank_or_det(backend, request):
    device = request.getfixturevalue(f"{backend}_device")
    prefix = "matrix rank" if backend == "wgpu" else "matrix rank/det"
    with pytest.raises(RuntimeError) as info:
        to_device(np.zeros((0, 0)), device).det()
    assert str(info.value) == f"kernel dispatch failed: {prefix} is undefined for empty matrix with shape [0, 0]"
    with pytest.raises(RuntimeError) as info:
        to_device(np.zeros((0, 3)), device).matrix_rank()
    assert str(info.value) == f"kernel dispatch failed: {prefix} is undefined for empty matrix with shape [0, 3]"


def test_extents_beyond_the_address_range(device):
    e = lambda *s: pd.Array([], device).reshape(list(s))
    # Shape arithmetic of the body: ValueError with the layout error's text.
    with pytest.raises(ValueError) as info:
        e(0, 2**63).matmul(e(2**63, 0))
    assert str(info.value) == "Arithmetic overflow in layout calculations: C-contiguous dimension conversion"
    # Output extents the backend refuses before allocating anything.
    with pytest.raises(RuntimeError) as info:
        e(0, 2**40).kron(e(0, 2**40))
    assert str(info.value) == "kernel dispatch failed: Kronecker column count overflows usize: 1099511627776 * 1099511627776"
    with pytest.raises(RuntimeError) as info:
        e(2**33, 0).matmul(e(0, 2**33))
    assert str(info.value).startswith("kernel dispatch failed: layout rejected: Arithmetic overflow")
    # An empty product keeps its extents.
    assert e(2**62, 0).matmul(e(0, 0)).shape == [2**62, 0]
