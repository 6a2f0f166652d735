"""Singular values of matrices whose data span the float32 range, on both backends: a row or
a column far below the rest (on both sides of 2^-63, where the reflectors stop scaling
their input), diagonal data down to the subnormals, triangles graded across the range;
and matrix_rank and pinv on the same matrices; a largest entry beyond the scaling gate's window
beside entries far below it, with svd too. References are exact, or float64 values stored with
the case (computed at 130 digits from the float32 entries), or float64 LAPACK's on the matrix
moved up by a power of two."""
import numpy as np
import pytest
import scipy.linalg

import pydravent as pd
from ops_support import EPS, ULP, host, to_device


def f64(x):
    return np.asarray(x, dtype=np.float64)


def singular_values(device, a):
    return f64(host(pd.singular_values(to_device(a, device))))


def pinv_rank(device, a):
    """trace(A⁺·A) = trace(A·A⁺): the number of singular values pinv inverts."""
    p = f64(host(pd.pinv(to_device(a, device))))
    return round(np.trace(p @ f64(a)) if a.shape[0] >= a.shape[1] else np.trace(f64(a) @ p))


# 300 positive values exact in float32, no two rows of [g·2^-t; g] differ but by a power
# of two: the matrix is exactly of rank one, σ_max = ‖g‖·√(1 + 4^-t) and σ_min = 0.
G = ((np.arange(300) * 41) % 97 + 3).astype(np.float32) / 8


@pytest.mark.parametrize("shift", [50, 62, 63, 64, 66, 80])
@pytest.mark.parametrize("wide", [True, False], ids=["2x300", "300x2"])
def test_a_row_or_column_far_below_the_rest(device, shift, wide):
    a = np.vstack([G * np.float32(2.0**-shift), G])
    a = a if wide else a.T
    exact = np.linalg.norm(f64(G)) * np.sqrt(1 + 4.0**-shift)
    s = singular_values(device, a)
    # float32 LAPACK is 0.1 to 2 units of 2^-24 off here, the column's norm summed in
    # float32.
    assert abs(s[0] - exact) <= 8 * EPS * exact, (s, exact)
    assert s[1] <= 4 * ULP * exact
    x = to_device(a, device)
    assert x.matrix_rank() == 1
    assert pinv_rank(device, a) == 1


def _columns_below():
    """Columns [x·2^-63.34, x, x + 1e-4·y] of 200 entries exact in float32: rank 2, with a
    third singular value that the rounding of the first column leaves."""
    i = np.arange(200)
    x = ((i * 37) % 101 - 50) / 16.0
    y = ((i * 53) % 97 - 48) / 16.0
    return np.column_stack([x * 2.0**-63.34, x, x + 1e-4 * y]).astype(np.float32)


# (matrix, its singular values in float64, rank)
SMALL_BESIDE_LARGE = {
    "[[7e-20, 0], [2e-19, 1]]": (np.array([[7e-20, 0], [2e-19, 1]], np.float32),
                                 [1.0, 6.999999777858658e-20], 1),
    "200 x 3, a column 2^-63.34 below": (_columns_below(),
                                         [36.547905366228764, 0.0017515148887098925, 5.825344750826431e-26], 2),
}


@pytest.mark.parametrize("case", SMALL_BESIDE_LARGE.values(), ids=SMALL_BESIDE_LARGE.keys())
@pytest.mark.parametrize("transpose", [False, True], ids=["as is", "transposed"])
def test_small_columns_and_rows_beside_large_ones(device, case, transpose):
    a, exact, rank = case
    a = a.T.copy() if transpose else a
    s = singular_values(device, a)
    # Each value within a few units of 2^-24·σ_max, where float32 LAPACK lies.
    np.testing.assert_allclose(s, exact, rtol=0, atol=4 * EPS * exact[0])
    assert to_device(a, device).matrix_rank() == rank
    assert pinv_rank(device, a) == rank


def _diagonal(values, rows=None, cols=None):
    v = np.asarray(values, np.float32)
    a = np.diag(v)
    if rows is not None:
        a = a[rows]
    if cols is not None:
        a = a[:, cols]
    return a


POWERS = 2.0 ** -np.arange(0, 141, 10)  # 2^0 … 2^-140, the last two subnormal
EXACT_DIAGONALS = {
    "diag(3e38, 1e-10)": _diagonal([3e38, 1e-10]),
    "diag(3e38, 1e-6)": _diagonal([3e38, 1e-6]),
    "diag(1e20, 1e-30)": _diagonal([1e20, 1e-30]),
    "diag(1e-10, 3e38)": _diagonal([1e-10, 3e38]),
    "rows of diag(1, 1e-40) exchanged": _diagonal([1, 1e-40], rows=[1, 0]),
    "rows of diag(2^0 ... 2^-140) permuted": _diagonal(POWERS, rows=np.random.default_rng(7).permutation(15)),
    "columns of diag(2^0 ... 2^-140) permuted": _diagonal(POWERS, cols=np.random.default_rng(8).permutation(15)),
}


@pytest.mark.parametrize("a", EXACT_DIAGONALS.values(), ids=EXACT_DIAGONALS.keys())
def test_diagonal_data_come_back_exactly(device, a):
    """A permuted diagonal reduces by exact row and column exchanges, and every value
    lies within the range of the scaling gate's copy: float32 LAPACK gives them exactly,
    subnormal ones included."""
    expected = np.sort(np.abs(f64(a)).max(axis=1))[::-1]
    np.testing.assert_array_equal(singular_values(device, a), expected)


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("permute", [False, True], ids=["shuffled", "shuffled, rows permuted"])
def test_diagonals_spanning_the_range_in_any_order(device, seed, permute):
    """3e38 … 1e-45: the values far below the largest would leave float32 once the matrix is
    scaled into range (scipy's float32 LAPACK rounds them to 0), so the matrix is reduced
    unscaled in double and every value comes back exactly."""
    rng = np.random.default_rng(seed)
    values = np.logspace(np.log10(3e38), -45, 20) * rng.choice([-1, 1], 20)
    rng.shuffle(values)
    a = _diagonal(values, rows=rng.permutation(20) if permute else None)
    exact = np.sort(np.abs(f64(a)).max(axis=1))[::-1]
    np.testing.assert_array_equal(singular_values(device, a), exact)


# The lower triangle of ones with rows 2^0, 2^-10, …, 2^-140 (the last two subnormal), and
# its singular values in float64: float32 LAPACK gives every one of them to a few units of
# 2^-24 of itself, the subnormal ones to their rounding.
GRADED_TRIANGLE = (np.tril(np.ones((15, 15))) * POWERS[:, None]).astype(np.float32)
GRADED_TRIANGLE_VALUES = [
    1.000000476837954, 0.0009765625, 9.5367431640625e-07, 9.313225746154785e-10, 9.094947017729282e-13,
    8.881784197001252e-16, 8.673617379884035e-19, 8.470329472543003e-22, 8.271806125530277e-25,
    8.077935669463161e-28, 7.888609052210118e-31, 7.703719777548943e-34, 7.52316384526264e-37,
    7.346839692635956e-40, 7.174644716203419e-43]


def test_graded_triangle_keeps_every_singular_value(device):
    s = singular_values(device, GRADED_TRIANGLE)
    exact = np.asarray(GRADED_TRIANGLE_VALUES)
    # 16 units of 2^-24 of each value, or the subnormal spacing 2^-149 below the range.
    np.testing.assert_array_less(np.abs(s - exact), np.maximum(16 * EPS * exact, 2.0**-149))
    assert to_device(GRADED_TRIANGLE, device).matrix_rank() == 2


def _graded_core_full(m, n=None):
    """Small integers in quarters, none zero."""
    i, j = np.indices((m, m if n is None else n))
    return ((i * 7 + j * 3) % 11 - 5.5) / 4


def _graded_core(n):
    """An upper triangle of small integers in quarters, none zero, well conditioned apart
    from its grading."""
    return np.triu(_graded_core_full(n))


# (rows graded 2^(-step·i), lower): rows far below the one above leave bidiagonal diagonal
# entries below the rounding of their neighbours, which are still singular values.
@pytest.mark.parametrize("step,lower", [(25, False), (25, True), (12, False), (30, True)])
def test_graded_triangle_small_diagonal_is_data(device, step, lower):
    n = 5
    a = (_graded_core(n) * 2.0 ** (-step * np.arange(n))[:, None]).astype(np.float32)
    a = a.T.copy() if lower else a
    # float64 LAPACK keeps these row-graded triangles to full relative accuracy, and
    # float32 LAPACK to a few units of 2^-24 of each value.
    exact = scipy.linalg.svdvals(f64(a))
    s = singular_values(device, a)
    np.testing.assert_array_less(np.abs(s - exact), 16 * EPS * exact)


def _both_sides(k):
    """Rows and columns graded 2^0 … 2^(-k/2) each: the (i, j) entry is scaled by 2^(-k·(i+j)/8)."""
    g = np.sqrt(2.0 ** -np.linspace(0, k, 5))
    return g[:, None] * g[None, :]


# (matrix, its singular values computed at 130 digits from the float32 entries). Each is
# graded far enough that results at the matrix's own scale would fall into the subnormals,
# that a reflector made from rounding residue would mix its columns, or that its small rows
# would be mixed with the rounding of the large ones below them.
GRADED_ACROSS_THE_RANGE = {
    "lower ones, rows 2^-12i": (
        np.tril(np.ones((10, 10))) * (2.0 ** (-12 * np.arange(10)))[:, None],
        [1.0000000298023255, 0.000244140625, 5.960464477539063e-08, 1.4551915228366852e-11,
         3.552713678800501e-15, 8.673617379884035e-19, 2.117582368135751e-22, 5.169878828456423e-26,
         1.2621774483536166e-29, 3.08148781918408e-33]),
    "upper ones, both sides to 2^-100": (
        np.triu(np.ones((5, 5))) * _both_sides(100),
        [1.000000014901161, 2.9802322387695312e-08, 8.881784197001252e-16, 2.6469779601696874e-23,
         7.88860893466069e-31]),
    "upper ones, both sides to 2^-126": (
        np.triu(np.ones((5, 5))) * _both_sides(126),
        [1.000000000164636, 3.29272248356105e-10, 1.0842021724855044e-19, 3.5699768700687563e-29,
         1.1754943506287587e-38]),
    # The last row rounds to zero in float32.
    "rows to 2^-149": (
        _graded_core(5) * (2.0 ** -np.linspace(0, 149, 5))[:, None],
        [2.080414622136655, 8.270818233368934e-12, 4.652124903799573e-23, 2.5647456680337634e-34, 0.0]),
    "columns to 2^-149": (
        _graded_core(5) * (2.0 ** -np.linspace(0, 149, 5))[None, :],
        [1.375, 6.883117339984146e-12, 3.2754681765247e-23, 1.4314559498264367e-34, 0.0]),
    # Small rows first, which Householder steps keep only once the rows are put in order
    # (float32 LAPACK loses the smallest two of the first and the smallest three of the
    # second). The smallest value of the first lies below half of 2^-149.
    "ones, rows to 2^-149, small rows first": (
        (np.triu(np.ones((5, 5))) * (2.0 ** -np.linspace(0, 149, 5))[:, None])[::-1, ::-1],
        [2.23606797749979, 5.472397822364274e-12, 3.2418726259221085e-23, 1.8700462220510976e-34,
         9.908676465903736e-46]),
    "rows 2^-30i, small rows first": (
        (_graded_core(6) * (2.0 ** (-30 * np.arange(6)))[:, None])[::-1],
        [2.1139418156609704, 1.8748799653553024e-09, 1.1180971323791053e-18, 9.537163181663244e-28,
         4.400292085461186e-37, 0.0]),
}


@pytest.mark.parametrize("case", GRADED_ACROSS_THE_RANGE.values(), ids=GRADED_ACROSS_THE_RANGE.keys())
@pytest.mark.parametrize("transpose", [False, True], ids=["as is", "transposed"])
def test_triangles_graded_across_the_range(device, case, transpose):
    a, values = case
    a = a.astype(np.float32)
    a = a.T.copy() if transpose else a
    exact = np.asarray(values)
    s = singular_values(device, a)
    np.testing.assert_array_less(np.abs(s - exact), np.maximum(16 * EPS * exact, 2.0**-149))


def _bands(n, lower=1, upper=1):
    return sum(np.eye(n, k=k) for k in range(-lower, upper + 1))


_SHUFFLED_8 = 2.0 ** -np.array([30, 0, 90, 60, 15, 105, 45, 75])

# (matrix, its singular values computed at 130 digits from the float32 entries, or None
# where float64 LAPACK gives them to full relative accuracy: a bidiagonal is reduced exactly
# and its iteration keeps relative accuracy). Bidiagonal, tridiagonal and triangular
# matrices graded out of order: in saw-tooth, shuffled, by rows, by columns or both. Each
# is reduced without mixing a small row or column into the rounding of a larger one, and
# a bidiagonal, which needs no reflector, keeps its own entries.
GRADED_OUT_OF_ORDER = {
    "upper bidiagonal, rows 2^-10(i mod 5)": (
        _bands(20, 0, 1) * 2.0 ** (-10 * (np.arange(20) % 5))[:, None], None),
    "upper bidiagonal, rows 2^-8(i mod 15)": (
        _bands(30, 0, 1) * 2.0 ** (-8 * (np.arange(30) % 15))[:, None], None),
    "upper bidiagonal, both sides 2^-25(i mod 3)": (
        _bands(12, 0, 1) * _graded_core_full(12) * np.outer(*[2.0 ** (-25 * (np.arange(12) % 3))] * 2), None),
    "lower bidiagonal, columns shuffled to 2^-120": (
        _bands(12, 1, 0) * _graded_core_full(12)
        * 2.0 ** -np.array([40, 0, 120, 70, 10, 100, 30, 90, 60, 20, 110, 50])[None, :], None),
    "tridiagonal, rows 2^-12(i mod 5)": (
        _bands(20) * _graded_core_full(20) * 2.0 ** (-12 * (np.arange(20) % 5))[:, None],
        [1.510380759546864, 1.4737282656462904, 1.2437342965194234, 1.0825317558546999,
         0.0003978584406910672, 0.0003010722130616582, 0.00026364849812329707, 0.00025964463574220547,
         7.889200567198789e-08, 7.521203783310589e-08, 4.8125562717998386e-08, 4.12517997397717e-08,
         1.8591412218060983e-11, 1.8051377055224838e-11, 9.742913187983184e-12, 9.34291256810329e-12,
         2.848124553463392e-15, 2.3842912271735068e-15, 1.7032178352949891e-15, 7.13405975272595e-16]),
    # Tridiagonal bands graded in saw-tooth: the large columns (or rows) recur after small
    # ones, so the alternating reduction would meet them late and mix their rounding into
    # the small values already reduced; a QR step with column pivoting comes first.
    "tridiagonal, columns 2^-37(j mod 5)": (
        _bands(12) * _graded_core_full(12) * 2.0 ** (-37 * (np.arange(12) % 5))[None, :],
        [1.4306903927824497, 1.4252192813739224, 1.2930100540985752, 1.0350026401102927e-11,
         1.0073363005791975e-11, 6.761952313556775e-12, 7.844746510282771e-23, 5.23321498797495e-23,
         4.566672227643352e-34, 2.0119004835020927e-34, 1.4860733868284936e-45,
         9.427946334587893e-46]),
    "tridiagonal, rows 2^-37(i mod 5)": (
        _bands(12) * _graded_core_full(12) * 2.0 ** (-37 * (np.arange(12) % 5))[:, None],
        [1.5103807466993215, 1.4737282653189494, 1.0825317547305484, 1.0950407943172517e-11,
         8.972651180563751e-12, 7.738013134778536e-12, 7.007017692839098e-23, 4.274408456696119e-23,
         4.920825942593753e-34, 2.4730487825271332e-34, 2.3103335547841573e-45, 6.57028306442341e-46]),
    "tridiagonal of ones, columns 2^-10(j mod 5)": (
        _bands(20) * 2.0 ** (-10 * (np.arange(20) % 5))[None, :],
        [1.7320511746385359, 1.7320511746385359, 1.7320511746385359, 1.4142142367229928,
         0.0012607368839055455, 0.0012607368839053508, 0.0012607368839051562, 0.0009765625000008882,
         1.2063132350112863e-06, 1.206313158747741e-06, 1.2063130824841268e-06,
         1.1680074185791942e-06, 1.177814440462917e-09, 9.997848229410702e-10,
         8.074163649347626e-10, 6.281477018484897e-10, 7.286789489125283e-13, 4.864362328315323e-13,
         4.4210452204364336e-13, 5.854921963586772e-133]),
    # Triangles of ones graded on one side in shuffled order: the alternating reduction met
    # their large columns late; QR steps with column pivoting come first.
    "upper triangle of ones, columns shuffled to 2^-149": (
        np.triu(np.ones((8, 8))) * 2.0 ** -np.array([43, 64, 149, 85, 0, 106, 21, 128])[None, :],
        [2.236067977500044, 6.743495761742278e-07, 1.016845989170148e-13, 4.694733121053382e-20,
         2.110594193622627e-26, 8.715763992105247e-33, 2.938735877055719e-39, 9.908676465903736e-46]),
    "upper triangle of ones, columns shuffled to 2^-100": (
        np.triu(np.ones((12, 12))) * 2.0 ** -np.array([9, 55, 45, 18, 91, 0, 100, 27, 82, 36, 64, 73])[None, :],
        [2.449489872569801, 0.0017829514831965312, 4.178790209588855e-06, 1.0536732224964477e-08,
         2.0579476622111077e-11, 2.3206231340446015e-14, 1.962615339392585e-17,
         5.421021202214761e-20, 1.0587891645820321e-22, 1.4622625510057203e-25,
         2.8559815449330475e-28, 5.578088954947358e-31]),
    "lower triangle of ones, rows shuffled to 2^-149": (
        np.tril(np.ones((8, 8))) * 2.0 ** -np.array([21, 149, 128, 0, 85, 43, 106, 64])[:, None],
        [2.000000000000014, 4.1295309247228264e-07, 1.6077746776923685e-13, 7.666467083415998e-20,
         1.8278281887571504e-26, 8.715763992105247e-33, 2.3994677958657048e-39,
         9.908676465903454e-46]),
    "triangle, rows shuffled": (
        np.triu(_graded_core_full(4) + 0.1) * 2.0 ** -np.array([20, 0, 45, 30])[:, None],
        [1.449784474146625, 1.5274574822092412e-06, 5.387745284495089e-10, 2.3359293458655657e-14]),
    "triangle, rows shuffled to 2^-105": (
        np.triu(_graded_core_full(8)) * _SHUFFLED_8[:, None],
        [2.1758618982187414, 4.378587472827293e-05, 1.966861568952305e-09, 1.4970940893939796e-14,
         9.217183386450876e-19, 1.1026236615050248e-24, 9.330916692819798e-28, 2.580415116889991e-34]),
    "triangle, columns shuffled to 2^-105": (
        np.triu(_graded_core_full(8)) * _SHUFFLED_8[None, :],
        [1.2869537680553975, 4.9530124717437056e-05, 1.0164603948646377e-09, 4.4367240111678246e-14,
         7.73019903571609e-19, 2.538483052117008e-23, 4.417382217357247e-29, 2.7549423022284457e-34]),
    # Triangles graded on both sides, or wide and graded across their columns: no order of
    # their lines suits the f32 alternating reduction, which kept 10 to 10^5 times float32
    # LAPACK's error; they are reduced in double.
    "upper triangle of ones, both sides shuffled to 2^-20 each": (
        np.triu(np.ones((10, 10))) * 2.0 ** -np.array([11, 0, 20, 4, 16, 7, 18, 2, 13, 9])[:, None]
        * 2.0 ** -np.array([4, 18, 0, 13, 9, 20, 2, 16, 7, 11])[None, :],
        [1.0308151993832915, 0.015283927674744973, 0.0019559663961912672, 3.051757448702184e-05,
         1.517005338707506e-05, 9.518171171463786e-07, 1.862641374484942e-09, 1.8590177389621852e-09,
         3.637978807063589e-12, 3.6379783733844517e-12]),
    "upper triangle of ones, both sides shuffled to 2^-50 each": (
        np.triu(np.ones((20, 20)))
        * 2.0 ** -np.array([42, 32, 47, 21, 8, 34, 39, 26, 16, 3, 5, 29, 45, 0, 37, 24, 11, 18, 13, 50])[:, None]
        * 2.0 ** -np.array([0, 34, 21, 26, 47, 13, 18, 24, 3, 42, 5, 39, 29, 45, 50, 16, 11, 8, 32, 37])[None, :],
        [0.0042484259989038105, 0.0037327504433113507, 0.0004880576250092625, 7.450758620113313e-09,
         1.8635404254472256e-09, 1.8482033086692566e-09, 2.2737367544325796e-13, 2.8435583831733334e-14,
         7.105428151901166e-15, 6.893277061304075e-15, 8.881778970133355e-16, 1.1102229010326291e-16,
         6.935508200066359e-18, 3.469448606718335e-18, 1.6948928858746145e-21, 4.135903062765138e-25,
         4.13590303002433e-25, 5.1698763626660054e-26, 6.459195401186393e-27, 6.459195353155493e-27]),
    "upper triangle, both sides increasing to 2^-75 each": (
        np.triu(_graded_core_full(20)) * np.outer(*[2.0 ** -np.round(np.linspace(75, 0, 20))] * 2),
        [0.6254623703202729, 0.0014717970931868727, 2.0721939032306626e-06, 8.047437063053094e-09,
         7.64532050539436e-11, 5.539770504995158e-13, 3.0934807030008894e-15, 1.5591031507620784e-17,
         7.450528264049934e-20, 2.382205800363619e-22, 2.894981149993792e-24, 8.083458796021017e-27,
         1.9022258869097713e-29, 2.6782477192098806e-32, 1.040106860637607e-34, 9.881345143827443e-37,
         7.159985559928571e-39, 3.9982299015570406e-41, 2.015091497010376e-43, 1.4004526308162578e-45]),
    "wide upper triangle of ones 10 x 14, columns increasing to 2^-40": (
        np.triu(np.ones((10, 14))) * 2.0 ** -np.round(np.linspace(40, 0, 14))[None, :],
        [3.1872762912722568, 2.9132984427574666e-05, 3.579552055184317e-06, 2.2399063780548113e-07,
         2.7582634970698866e-08, 3.399217041715976e-09, 4.1624024089123617e-10, 5.0361522901862305e-11,
         5.9315934269549046e-12, 6.418427160454233e-13]),
    # Triangles with exact zeros on the diagonal whose rows, graded by powers of two, are
    # exact multiples of each other: the reduction has to leave exact zeros where they cancel
    # (float32 LAPACK gives the values exactly), not rounding of the larger row.
    "triangle with a zero on its diagonal, rows 2^-90 … 1": (
        np.array([[0, 0, 3, 0], [0, 3, -3, 1], [0, 0, 0, 3], [0, 0, 0, 3]]) * 2.0 ** np.array([-90, -60, -30, 0])[:, None],
        [3.0, 3.6799042000400975e-18, 1.7135889269598282e-27, 0.0]),
    "triangle of rank 2, rows 2^-60, 2^-30, 1": (
        np.array([[3, -3, 1], [0, 0, 3], [0, 0, 3]]) * 2.0 ** np.array([-60, -30, 0])[:, None],
        [3.0, 3.6799042000400975e-18, 0.0]),
    "lower trapezoid 10 x 6, rows shuffled": (
        np.tril(_graded_core_full(10, 6)) * 2.0 ** -np.array([30, 0, 90, 60, 15, 105, 45, 75, 5, 20])[:, None],
        [1.1860630031257124, 0.05490059309376887, 3.389673769916876e-05, 1.5106440980752587e-06,
         7.497285581752243e-10, 1.2481998907269076e-14]),
}


@pytest.mark.parametrize("case", GRADED_OUT_OF_ORDER.values(), ids=GRADED_OUT_OF_ORDER.keys())
@pytest.mark.parametrize("transpose", [False, True], ids=["as is", "transposed"])
def test_structured_matrices_graded_out_of_order(device, case, transpose):
    a, values = case
    a = a.astype(np.float32)
    exact = scipy.linalg.svdvals(f64(a)) if values is None else np.asarray(values)
    a = a.T.copy() if transpose else a
    s = singular_values(device, a)
    # Each value within 10 times float32 LAPACK's error of it, and never held to less than
    # 16 units of 2^-24 of itself.
    lapack = np.abs(f64(scipy.linalg.svdvals(a)) - exact)
    np.testing.assert_array_less(np.abs(s - exact), np.maximum(np.maximum(10 * lapack, 16 * EPS * exact), 2.0**-149))


def _bidiagonal_far_below_its_first_entry(n=30, seed=0):
    """d₀ = 1e30, every other entry 2^-U(100, 149): four of its values round to 0 in float32."""
    rng = np.random.default_rng(seed)
    d, e = 2.0 ** -rng.uniform(100, 149, n), 2.0 ** -rng.uniform(100, 149, n - 1)
    d[0] = 1e30
    return (np.diag(d) + np.diag(e, 1)).astype(np.float32)


def _float64_values(a):
    """Float64 singular values of the float32 matrix moved up by 2^140, where nothing of it
    leaves float64's normal range, and moved back (both moves exact)."""
    return np.linalg.svd(f64(a) * 2.0**140, compute_uv=False) * 2.0**-140


# A largest entry beyond the scaling gate's window beside entries that its move down takes
# below the float32 range: the values of the entries so far below must not be flushed
# before the reduction runs. (matrix, whether its values are its entries, exactly)
LARGE_BESIDE_TINY = {
    "diag(2^120, 2^-100)": (_diagonal([2.0**120, 2.0**-100]), True),
    "diag(2^64, 2^-149)": (_diagonal([2.0**64, 2.0**-149]), True),
    "rows of diag(2^120, 1, 2^-100, 2^-140, 3e-20) permuted": (
        _diagonal([2.0**120, 1, 2.0**-100, 2.0**-140, 3e-20], rows=[3, 0, 4, 1, 2]), True),
    "bidiagonal, d0 = 1e30, the rest 2^-U(100, 149)": (_bidiagonal_far_below_its_first_entry(), False),
    "rows graded 2^120 ... 2^-100": (
        (_graded_core_full(8) * 2.0 ** np.linspace(120, -100, 8)[:, None]).astype(np.float32), False),
    # The same rows, and its columns, in shuffled order: a permutation of the case above, whose
    # values it has (float64 LAPACK on the shuffled rows is no reference for them).
    "rows graded 2^120 ... 2^-100, rows and columns shuffled": (
        (_graded_core_full(8) * 2.0 ** np.linspace(120, -100, 8)[:, None]).astype(np.float32)[
            [5, 2, 7, 0, 3, 6, 1, 4]][:, [3, 7, 1, 5, 0, 6, 2, 4]], False,
        (_graded_core_full(8) * 2.0 ** np.linspace(120, -100, 8)[:, None]).astype(np.float32)),
}

SHAPES = {
    "as is": lambda a: a,
    "transposed": lambda a: a.T.copy(),
    "tall, zero rows below": lambda a: np.vstack([a, np.zeros_like(a)]),
    "wide, zero columns beside": lambda a: np.hstack([a, np.zeros_like(a)]),
}


@pytest.mark.parametrize("case", LARGE_BESIDE_TINY.values(), ids=LARGE_BESIDE_TINY.keys())
@pytest.mark.parametrize("shape", SHAPES.values(), ids=SHAPES.keys())
def test_small_values_beside_a_large_entry(device, case, shape):
    a, exact, *reference = case
    a = shape(a)
    want = _float64_values(shape(reference[0]) if reference else a)
    x = to_device(a, device)
    s = singular_values(device, a)
    U, S, Vt = (f64(host(f)) for f in pd.svd(x))
    if exact:
        np.testing.assert_array_equal(s, want)
        np.testing.assert_array_equal(S, want)
    # Each value rounded once from a float64 value within a few units of 2^-53 of it: half a
    # unit of float32 (2^-24 of itself, or 2^-150 below the normal range), with room. A value
    # far below the scale of every line (the graded dense matrix's last, about 2^-51 of its
    # smallest row, set by the rounding of its entries into float32) is known in double only
    # to a few units of 2^-53 of that line, before its own rounding into float32.
    lines = np.concatenate([np.abs(a).max(axis=1), np.abs(a).max(axis=0)])
    bound = np.maximum(4 * EPS * want, 2.0**-150) + 8 * 2.0**-53 * f64(lines[lines > 0].min())
    assert np.all(np.abs(s - want) <= bound), (s, want)
    assert np.all(np.abs(S - want) <= bound), (S, want)
    # U and V stay orthogonal, and U·diag(S)·Vt is A to the rounding of its largest value.
    k = len(S)
    assert np.abs(U.T @ U - np.eye(k)).max() <= 8 * ULP
    assert np.abs(Vt @ Vt.T - np.eye(k)).max() <= 8 * ULP
    assert np.abs(U * S @ Vt - f64(a)).max() <= 8 * ULP * want[0]


def _band_around_the_corner(n, corners, exponents, by_rows):
    """A tridiagonal band of small integers in quarters with entries in its top right and/or
    bottom left corner, rows or columns graded by 2^exponents."""
    pattern = _bands(n)
    if "top right" in corners:
        pattern[0, n - 1] = 1
    if "bottom left" in corners:
        pattern[n - 1, 0] = 1
    g = 2.0 ** np.asarray(exponents, dtype=np.float64)
    return pattern * _graded_core_full(n) * (g[:, None] if by_rows else g[None, :])


def _decreasing(n):
    return -np.round(np.linspace(0, 60, n))


# (matrix, its singular values computed at 130 digits from the float32 entries). Graded
# bands that wrap around the matrix, with an entry in a corner or periodic, are reduced as
# bands are, in double; the f32 path lost their small values to 10^-4 … 10^-2 of themselves
# (float32 LAPACK loses them too, so it is no yardstick here).
GRADED_AROUND_THE_CORNER = {
    "top right corner, rows shuffled to 2^-60": (
        _band_around_the_corner(16, "top right", -np.array([40, 32, 28, 24, 52, 20, 0, 16, 48, 44, 56, 12, 36, 4, 60, 8]),
                                True),
        [1.082531754731372, 0.08942557190528456, 0.0017217300522697967, 0.00039874098607797933,
         1.8947491416909894e-05, 6.63648079744129e-07, 5.158544885381081e-08, 4.0260989144434876e-09,
         3.238883449128104e-10, 1.663682658934474e-11, 1.2023345615658344e-12, 6.199148244653258e-14,
         3.6881010832847694e-15, 4.6403703162598816e-17, 1.7680190886741652e-17, 3.300602157189046e-19]),
    "top right corner, rows decreasing to 2^-60": (
        _band_around_the_corner(20, "top right", _decreasing(20), True),
        [1.747729620711424, 0.16222119223399675, 0.020905601647168214, 0.002729767851175576,
         0.0001382394210983061, 1.3443273750465667e-05, 1.2149583029169752e-06, 1.0143259392031658e-07,
         1.561483269053121e-08, 2.7056391408167247e-09, 3.0409124711084513e-10, 4.7203618376264134e-11,
         4.562773246959924e-12, 6.044077130261029e-13, 7.944586364439787e-14, 8.039722372740297e-15,
         3.9122051090418323e-16, 3.534447993139078e-17, 2.461333394174638e-18, 4.0749364356362753e-19]),
    "bottom left corner, rows shuffled to 2^-60": (
        _band_around_the_corner(12, "bottom left", -np.array([22, 5, 55, 49, 33, 27, 38, 0, 16, 11, 60, 44]), True),
        [1.243734307416016, 0.046054008291639234, 0.0006787317017247716, 2.067587191846783e-05,
         3.0132817912944826e-07, 5.043915051897122e-09, 1.4391962976953436e-10, 9.701408367366056e-13,
         8.877269317999775e-14, 9.603267854896483e-16, 1.751181677361459e-17, 1.125786242135148e-18]),
    "periodic, rows decreasing to 2^-60": (
        _band_around_the_corner(20, "top right, bottom left", _decreasing(20), True),
        [1.747729620711424, 0.16222119223399675, 0.020905601647168214, 0.002729767851175576,
         0.0001382394210983061, 1.3443273750465667e-05, 1.2149583029169752e-06, 1.0143259392031658e-07,
         1.561483269053121e-08, 2.7056391408167247e-09, 3.0409124711084513e-10, 4.7203618376264134e-11,
         4.562773246959924e-12, 6.044077130261029e-13, 7.944586364439787e-14, 8.039722372740297e-15,
         3.912205109039768e-16, 3.5344552835950744e-17, 2.4583899315532935e-18, 1.010046033116135e-19]),
    "periodic, columns decreasing to 2^-60": (
        _band_around_the_corner(12, "top right, bottom left", _decreasing(12), False),
        [1.9804756750530652, 0.03498442040577066, 0.0005003819107729434, 1.1035795634148729e-05,
         2.53886376309508e-07, 9.487916829763881e-09, 1.5533506401382686e-10, 5.348922578520225e-12,
         6.719209023632133e-14, 1.6078625225399919e-15, 1.1071869552981293e-17, 7.736562543491943e-21]),
}


@pytest.mark.parametrize("case", GRADED_AROUND_THE_CORNER.values(), ids=GRADED_AROUND_THE_CORNER.keys())
@pytest.mark.parametrize("transpose", [False, True], ids=["as is", "transposed"])
def test_graded_bands_around_the_corner_keep_their_small_values(device, case, transpose):
    a, values = case
    a = a.astype(np.float32)
    a = a.T.copy() if transpose else a
    # Each value within 4 units of 2^-24 of itself.
    np.testing.assert_array_less(np.abs(singular_values(device, a) - values), 4 * EPS * np.asarray(values))
