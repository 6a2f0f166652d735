"""Reductions and scans keep their order of additions whichever kernel carries them:
on WebGPU every result is bit for bit the replay of the blocked order in float32
(blocked_order.py), across the line lengths where the work moves between kernels
(a lane per short line, several lanes, a workgroup, several passes), past the
dispatch grid's fold, and with NaN, infinities and signed zeros in the last line and
the last block. CUDA adds in its own tree, so there the same inputs are held to NumPy
within the bound of a pairwise sum and to NumPy's NaN and infinities."""
import math

import numpy as np
import pytest

import blocked_order as bo
from ops_support import host, to_device, tree_sum_bound

AXIS_OPS = ["sum", "mean", "min", "max"]

# Row lengths around the switch points: a slot per lane (1, 2, 4), one lane per row
# (up to 8), several lanes per row (9 … 256), several elements per slot (257 …),
# a workgroup per row (past 4,096) and a second pass (past 262,144 along rows, past
# 4,096 down columns).
LENGTHS = [1, 2, 3, 4, 5, 8, 9, 16, 17, 100, 255, 256, 257, 1000, 4096, 4097]
# Scans add where columns leave the lane form for the runs (past 2,048 rows).
SCAN_LENGTHS = sorted(LENGTHS + [2048, 2049])


def rows_of(length, seed):
    """A few rows of `length`: enough to fill several rows per workgroup."""
    count = max(3, min(700, 20_000 // length))
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((count, length)) * rng.uniform(0.01, 100.0, (count, 1))).astype(np.float32)


def bits(values):
    return np.asarray(values, np.float32).view(np.uint32)


def assert_same_bits(got, want, what):
    got = np.asarray(got, np.float32).ravel()
    want = np.asarray(want, np.float32).ravel()
    assert got.shape == want.shape, what
    both_nan = np.isnan(got) & np.isnan(want)
    bad = (bits(got) != bits(want)) & ~both_nan
    assert not bad.any(), f"{what}: {bad.sum()} of {bad.size} differ, first at {np.argwhere(bad)[:3].ravel()}: " \
                          f"{got[bad][:3]} against {want[bad][:3]}"


def axis_result(x, op, axis):
    return host(getattr(x, f"{op}_axis")(axis)).ravel()


def numpy_axis(a, op, axis):
    with np.errstate(invalid="ignore"):  # ∞ − ∞ is NaN here as on the device
        return {"sum": np.sum, "mean": np.mean, "min": np.min, "max": np.max}[op](a.astype(np.float64), axis=axis)


def assert_matches_numpy(got, a, op, axis):
    """CUDA: NaN and infinities where NumPy has them; finite values exact for min and
    max, within a pairwise sum's bound of NumPy in float64 for sums and means."""
    want = numpy_axis(a, op, axis)
    assert np.array_equal(np.isnan(got), np.isnan(want)), op
    finite = np.isfinite(want)
    assert np.array_equal(got[~finite & ~np.isnan(want)], want[~finite & ~np.isnan(want)]), op
    if op in ("min", "max"):
        assert np.array_equal(got[finite], want[finite].astype(np.float32)), op
        return
    n = a.shape[axis]
    scale = np.abs(np.where(np.isfinite(a), a, 0).astype(np.float64)).sum(axis=axis) / (n if op == "mean" else 1)
    bound = np.array([tree_sum_bound(s, n) for s in scale]) + 2**-24 * np.abs(np.where(finite, want, 0))
    assert (np.abs(got[finite] - want[finite]) <= bound[finite]).all(), op


@pytest.mark.parametrize("length", LENGTHS)
@pytest.mark.parametrize("axis", [0, 1])
def test_axis_reductions_keep_their_order(wgpu_device, length, axis):
    a = rows_of(length, length)
    if axis == 0:
        a = np.ascontiguousarray(a.T)
    x = to_device(a, wgpu_device)
    for op in AXIS_OPS:
        assert_same_bits(axis_result(x, op, axis), bo.axis_reduce(op, a, axis), f"{op}_axis({axis})")


@pytest.mark.parametrize("length", SCAN_LENGTHS)
@pytest.mark.parametrize("axis", [0, 1])
def test_cumsum_keeps_its_order(wgpu_device, length, axis):
    a = rows_of(length, length + 1)
    if axis == 0:
        a = np.ascontiguousarray(a.T)
    assert_same_bits(host(to_device(a, wgpu_device).cumsum(axis)), bo.cumsum(a, axis), f"cumsum({axis})")


@pytest.mark.parametrize("shape, axis", [((2, 262_145), 1), ((262_145, 2), 1), ((9_000, 3), 0), ((3, 9_000), 0)],
                         ids=str)
def test_long_lines_keep_their_order(wgpu_device, shape, axis):
    # Past one pass along the axis (chunks and segments combined by a later pass), and
    # the other orientation of the same data as many short lines.
    a = (np.random.default_rng(7).standard_normal(shape) * 10).astype(np.float32)
    x = to_device(a, wgpu_device)
    for op in AXIS_OPS:
        assert_same_bits(axis_result(x, op, axis), bo.axis_reduce(op, a, axis), f"{op}_axis({axis}) {shape}")
    assert_same_bits(host(x.cumsum(axis)), bo.cumsum(a, axis), f"cumsum({axis}) {shape}")


@pytest.mark.parametrize("lines", [65_535, 65_537])
@pytest.mark.parametrize("axis", [0, 1])
def test_scan_lanes_across_the_workgroup_width(wgpu_device, lines, axis):
    # Fewer lines than 65,536 are scanned in workgroups of 64 lanes, more in workgroups
    # of 256; either way the last workgroup is partly past the lines.
    a = np.random.default_rng(lines).standard_normal((lines, 5)).astype(np.float32)
    if axis == 0:
        a = np.ascontiguousarray(a.T)
    assert_same_bits(host(to_device(a, wgpu_device).cumsum(axis)), bo.cumsum(a, axis), f"cumsum({axis})")


# Columns past 768 rows in whole quads (and at quad-aligned offsets) are scanned four
# columns to a lane in runs; other counts, and columns of several segments, one at a time.
@pytest.mark.parametrize("shape", [(768, 8), (769, 8), (769, 6), (2049, 4), (2049, 12), (2049, 10), (4000, 64),
                                   (5000, 7), (262_145, 4)], ids=str)
def test_columns_in_quads_keep_their_order(wgpu_device, shape):
    rng = np.random.default_rng(shape[1])
    a = (rng.standard_normal(shape) * rng.uniform(0.01, 100.0, (1, shape[1]))).astype(np.float32)
    assert_same_bits(host(to_device(a, wgpu_device).cumsum(0)), bo.cumsum(a, 0), f"cumsum(0) {shape}")


def test_lines_past_the_dispatch_fold(wgpu_device):
    # 256 one-element rows per workgroup: more rows than 65,535 × 256 workgroups' worth
    # fold the grid into its second dimension, and the last rows must still be reached.
    n = 65_535 * 256 + 300
    a = np.random.default_rng(3).standard_normal(n).astype(np.float32)
    a[-1] = np.float32(-0.0)
    a[-2] = np.nan
    x = to_device(a.reshape(n, 1), wgpu_device)
    for op in ("sum", "max"):
        assert_same_bits(axis_result(x, op, 1), bo.axis_reduce(op, a.reshape(n, 1), 1), f"{op}_axis(1)")
    assert_same_bits(host(x.cumsum(1)), bo.cumsum(a.reshape(n, 1), 1), "cumsum(1)")
    row = x.reshape([1, n])
    assert_same_bits(axis_result(row, "min", 0), bo.axis_reduce("min", a.reshape(1, n), 0), "min_axis(0)")
    assert_same_bits(host(row.cumsum(0)), bo.cumsum(a.reshape(1, n), 0), "cumsum(0)")


# Values that must survive the short forms exactly: NaN and both infinities (a NaN on
# either side wins, ∞ − ∞ is NaN), and negative zeros (a sum starts from +0).
SPECIALS = {
    "nan": [np.nan],
    "inf": [np.inf],
    "both infinities": [np.inf, -np.inf],
    "negative zeros": [-0.0, -0.0],
}


@pytest.mark.parametrize("length", [1, 2, 9, 257, 2049, 5000])
@pytest.mark.parametrize("name", list(SPECIALS))
def test_special_values_in_the_last_line(device, length, name):
    a = np.random.default_rng(length).standard_normal((70, length)).astype(np.float32)
    special = np.array(SPECIALS[name], np.float32)[:length]
    a[-1, length - len(special):] = special
    if name == "negative zeros":
        a[-1] = np.float32(-0.0)
    wgpu = device.backend_name == "wgpu"
    for axis, data in ((1, a), (0, np.ascontiguousarray(a.T))):
        x = to_device(data, device)
        for op in AXIS_OPS:
            got = axis_result(x, op, axis)
            if wgpu:
                assert_same_bits(got, bo.axis_reduce(op, data, axis), f"{op}_axis({axis})")
            else:
                assert_matches_numpy(got, data, op, axis)
        got = host(x.cumsum(axis))
        if wgpu:
            assert_same_bits(got, bo.cumsum(data, axis), f"cumsum({axis})")
        else:
            with np.errstate(invalid="ignore"):
                assert np.array_equal(np.isnan(got), np.isnan(np.cumsum(data, axis=axis)))


@pytest.mark.parametrize("name", list(SPECIALS))
def test_special_values_in_the_last_quad_of_columns(device, name):
    # The last column of the last quad, and the quad's first column from the middle on.
    a = np.random.default_rng(5).standard_normal((2049, 8)).astype(np.float32)
    special = np.array(SPECIALS[name], np.float32)
    a[-len(special):, -1] = special
    a[1500:1500 + len(special), 4] = special
    if name == "negative zeros":
        a[:, -1] = np.float32(-0.0)
    got = host(to_device(a, device).cumsum(0))
    if device.backend_name == "wgpu":
        assert_same_bits(got, bo.cumsum(a, 0), "cumsum(0)")
    else:
        with np.errstate(invalid="ignore"):
            assert np.array_equal(np.isnan(got), np.isnan(np.cumsum(a, axis=0)))


# Sizes across the full reduction's block (256), the workgroups of block trees (8
# blocks when lanes share a block, 64 with a lane per block), and the threshold past
# which a pass of block trees runs before the final one (65,536).
FULL_SIZES = [2, 255, 256, 257, 2_047, 2_048, 2_049, 16_384, 16_385, 65_536, 65_537, 67_585, 1_000_003]


@pytest.mark.parametrize("n", FULL_SIZES)
def test_full_reductions_norms_and_dot_keep_their_order(device, n):
    rng = np.random.default_rng(n)
    a = (rng.standard_normal(n) * rng.uniform(0.1, 10.0)).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    x, y = to_device(a, device), to_device(b, device)
    got = {
        "sum": x.sum(), "min": x.min(), "max": x.max(), "norm_l1": x.norm_l1(), "norm_l2": x.norm_l2(),
        "norm_max": x.norm_max(), "dot": x.dot(y),
    }
    got = {k: np.float32(v.tolist()[0]) for k, v in got.items()}
    if device.backend_name == "wgpu":
        want = {
            "sum": bo.full_reduce("sum", a), "min": bo.full_reduce("min", a), "max": bo.full_reduce("max", a),
            "norm_l1": bo.map_reduce("sum", np.abs(a)),
            "norm_l2": np.sqrt(bo.map_reduce("sum", a * a)),
            "norm_max": bo.map_reduce("max", np.abs(a)),
            "dot": bo.map_reduce("sum", a * b),
        }
        for k in got:
            assert_same_bits(got[k], want[k], k)
    else:
        a64, b64 = a.astype(np.float64), b.astype(np.float64)
        assert got["min"] == a.min() and got["max"] == a.max() and got["norm_max"] == np.abs(a).max()
        for k, exact, scale in (("sum", a64.sum(), np.abs(a64).sum()), ("norm_l1", np.abs(a64).sum(), None),
                                ("dot", a64 @ b64, np.abs(a64 * b64).sum())):
            assert abs(got[k] - exact) <= tree_sum_bound(scale if scale is not None else exact, n), k
        l2 = math.sqrt(a64 @ a64)
        assert abs(got["norm_l2"] - l2) <= (tree_sum_bound(1.0, n) + 2**-23) * l2


@pytest.mark.parametrize("n", [257, 2_049, 65_537, 70_000])
@pytest.mark.parametrize("special", [np.nan, np.inf, -np.inf])
def test_special_values_in_the_last_block(device, n, special):
    a = np.random.default_rng(n).standard_normal(n).astype(np.float32)
    a[-1] = special
    x = to_device(a, device)
    results = {"sum": x.sum(), "min": x.min(), "max": x.max(), "norm_l1": x.norm_l1(), "norm_max": x.norm_max(),
               "dot": x.dot(x)}
    want64 = {"sum": a.sum(dtype=np.float64), "min": np.min(a), "max": np.max(a),
              "norm_l1": np.abs(a).sum(dtype=np.float64), "norm_max": np.abs(a).max(),
              "dot": (a.astype(np.float64) ** 2).sum()}
    for k, r in results.items():
        got = r.tolist()[0]
        if np.isnan(want64[k]) or np.isinf(want64[k]):
            assert (math.isnan(got) and np.isnan(want64[k])) or got == want64[k], (k, got, want64[k])
        else:
            assert math.isfinite(got), k
