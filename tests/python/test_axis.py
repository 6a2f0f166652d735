"""Axis reductions and cumulative sums of 2-D arrays against NumPy."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import EPS, assert_close_bound, host, serial_sum_bound, to_device

REDUCTIONS = ["sum_axis", "mean_axis", "min_axis", "max_axis"]


@pytest.fixture(scope="module")
def matrices():
    rng = np.random.default_rng(114)
    # A tall and a wide shape, neither a multiple of the kernels' tiles.
    return [rng.normal(size=s).astype(np.float32) for s in ((300, 37), (5, 300))]


@pytest.mark.parametrize("axis", [0, 1])
def test_axis_reductions(device, matrices, axis):
    for x in matrices:
        X = to_device(x, device)
        x64 = x.astype(np.float64)
        n = x.shape[axis]
        # Each line is summed in some order; the bound of the serial order covers all.
        bound = serial_sum_bound(np.abs(x64).sum(axis=axis), n)
        s = X.sum_axis(axis)
        assert s.shape == [x.shape[1 - axis]]
        assert_close_bound(host(s), x64.sum(axis=axis), bound)
        # The mean divides the line's sum once by its length.
        assert_close_bound(host(X.mean_axis(axis=axis)), x64.mean(axis=axis), bound / n + EPS * np.abs(x64.mean(axis=axis)))
        assert (host(X.min_axis(axis)) == x.min(axis=axis)).all()
        assert (host(X.max_axis(axis)) == x.max(axis=axis)).all()
        assert (host(X) == x).all()


@pytest.mark.parametrize("axis", [0, 1])
def test_cumsum(device, matrices, axis):
    for x in matrices:
        X = to_device(x, device)
        x64 = x.astype(np.float64)
        c = X.cumsum(axis)
        assert c.shape == list(x.shape)
        bound = serial_sum_bound(np.cumsum(np.abs(x64), axis=axis), x.shape[axis])
        assert_close_bound(host(c), np.cumsum(x64, axis=axis), bound)


def test_small_cases(device):
    m = to_device([[1, 2], [3, 4]], device)
    assert m.cumsum(1).tolist() == [1, 3, 3, 7]
    assert m.cumsum(0).tolist() == [1, 2, 4, 6]
    assert to_device([[1, 2], [3, 5]], device).mean_axis(1).tolist() == [1.5, 4.0]
    row = to_device([[3.0, -1.0, 2.5]], device)
    for name in REDUCTIONS:
        r = getattr(row, name)(0)
        assert r.shape == [3] and r.tolist() == [3.0, -1.0, 2.5]


def test_empty_axes(device):
    e = pd.Array([], device)
    rows0 = e.reshape([0, 3])
    assert rows0.sum_axis(0).tolist() == [0.0, 0.0, 0.0]
    for name in ("min_axis", "max_axis", "mean_axis"):
        with pytest.raises(RuntimeError) as info:
            getattr(rows0, name)(0)
        assert str(info.value) == f"kernel dispatch failed: {name} is undefined for empty axis 0"
    for name in REDUCTIONS:
        r = getattr(rows0, name)(1)
        assert r.shape == [0] and r.tolist() == []
    for axis in (0, 1):
        c = rows0.cumsum(axis)
        assert c.shape == [0, 3] and c.tolist() == []
    cols0 = e.reshape([3, 0])
    with pytest.raises(RuntimeError) as info:
        cols0.max_axis(1)
    assert str(info.value) == "kernel dispatch failed: max_axis is undefined for empty axis 1"
    assert cols0.max_axis(0).shape == [0]
    assert cols0.sum_axis(1).tolist() == [0.0, 0.0, 0.0]


def test_nan_in_a_line(device):
    x = to_device([[1.0, math.nan], [2.0, 3.0]], device)
    s = x.sum_axis(1).tolist()
    assert math.isnan(s[0]) and s[1] == 5.0
    c = x.cumsum(1).tolist()
    assert c[0] == 1.0 and math.isnan(c[1]) and c[2:] == [2.0, 5.0]


@pytest.mark.parametrize("name", REDUCTIONS + ["cumsum"])
def test_argument_errors(wgpu_device, name):
    m = to_device(np.zeros((2, 3)), wgpu_device)
    method = getattr(m, name)
    for shape in ([6], [1, 2, 3]):
        for axis in (0, 1, 7):
            with pytest.raises(ValueError) as info:
                getattr(m.reshape(shape), name)(axis)
            assert str(info.value) == f"{name} requires a 2D array"
    with pytest.raises(ValueError) as info:
        method(2)
    assert str(info.value) == f"{name} axis must be 0 or 1, got 2"
    for bad, exc in ((-1, ValueError), (2**64, OverflowError), (1.0, TypeError), ("0", TypeError)):
        with pytest.raises(exc) as info:
            method(bad)
        assert info.value.__notes__ == ["while processing 'axis'"]
        if bad == -1:  # refused like 2, not taken as the last axis
            assert str(info.value) == f"{name} axis must be 0 or 1, got -1"
    with pytest.raises(TypeError) as info:
        method()
    assert str(info.value) == f"Array.{name}() missing 1 required positional argument: 'axis'"
    with pytest.raises(TypeError) as info:
        method(ax=0)
    assert str(info.value) == f"Array.{name}() got an unexpected keyword argument 'ax'"
    assert host(method(axis=np.int64(1))).tolist() == host(method(1)).tolist()
