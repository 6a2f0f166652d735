"""Whole-array reductions and norms against NumPy, with bounds that follow the
pairwise summation order."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import EPS, host, to_device, tree_sum_bound

F32_MAX = float(np.finfo(np.float32).max)


@pytest.mark.parametrize("shape", [(1031,), (17, 61), (3, 5, 7)], ids=str)
def test_full_reductions(device, shape):
    rng = np.random.default_rng(sum(shape))
    x = rng.normal(size=shape).astype(np.float32)
    X = to_device(x, device)
    x64 = x.astype(np.float64)
    n = x.size
    bound = tree_sum_bound(np.abs(x64).sum(), n)
    for result in (X.sum(), pd.sum(X), pd.sum(a=X)):
        assert result.shape == [1]
        assert abs(result.tolist()[0] - x64.sum()) <= bound
    assert X.min().tolist() == [x.min()] and pd.min(X).tolist() == [x.min()]
    assert X.max().tolist() == [x.max()] and pd.max(X).tolist() == [x.max()]
    # mean = sum × f32(1/n): the sum's error, then two roundings.
    for result in (X.mean(), pd.mean(X)):
        assert abs(result.tolist()[0] - x64.mean()) <= bound / n + 3 * EPS * abs(x64.mean())
    assert (host(X) == x).all()


@pytest.mark.parametrize("shape", [(1031,), (17, 61)], ids=str)
def test_norms(device, shape):
    rng = np.random.default_rng(len(shape))
    x = rng.normal(size=shape).astype(np.float32)
    X = to_device(x, device)
    a64 = np.abs(x.astype(np.float64))
    l1 = a64.sum()
    for result in (X.norm_l1(), pd.norm_l1(X)):
        assert result.shape == [1] and abs(result.tolist()[0] - l1) <= tree_sum_bound(l1, x.size)
    # Relative error of the sum of squares, halved by the square root, plus its rounding.
    l2 = math.sqrt((a64**2).sum())
    for result in (X.norm_l2(), pd.norm_l2(a=X)):
        assert abs(result.tolist()[0] - l2) <= (tree_sum_bound(1.0, x.size) + 2 * EPS) * l2
    assert X.norm_max().tolist() == [a64.max()] and pd.norm_max(X).tolist() == [a64.max()]


def test_norms_need_rank_1_or_2(device):
    X = pd.Array([1.0] * 8, device).reshape([2, 2, 2])
    for f in (X.norm_l1, X.norm_l2, X.norm_max, lambda: pd.norm_l2(X)):
        with pytest.raises(ValueError, match=r"^norm only supports 1D or 2D arrays$"):
            f()
    # Rank 3 is fine for the full reductions.
    assert X.sum().tolist() == [8.0] and X.mean().tolist() == [1.0]
    scalar = pd.Array([2.5], device).reshape([])
    with pytest.raises(ValueError, match=r"^norm only supports 1D or 2D arrays$"):
        scalar.norm_l1()
    assert scalar.sum().tolist() == [2.5]


def test_empty_operand(device):
    e = pd.Array([], device)
    for shaped in (e, e.reshape([0, 4])):
        assert shaped.sum().tolist() == [0.0]
        assert shaped.min().tolist() == [math.inf]
        assert shaped.max().tolist() == [-math.inf]
        assert math.isnan(shaped.mean().tolist()[0])  # 0 × (1/0)
        assert shaped.norm_l1().tolist() == [0.0]
        assert shaped.norm_l2().tolist() == [0.0]
        assert shaped.norm_max().tolist() == [0.0]


def test_single_element(device):
    for v in (-2.75, F32_MAX):
        x = pd.Array([v], device)
        assert x.sum().tolist() == [v] and x.min().tolist() == [v] and x.max().tolist() == [v]
        assert x.mean().tolist() == [v]
        assert x.norm_l1().tolist() == [abs(v)] and x.norm_max().tolist() == [abs(v)]
        assert x.sum().shape == [1]


@pytest.mark.parametrize("shape", [[1], [1, 1], [1, 1, 1]], ids=str)
def test_single_negative_zero(device, shape):
    # A sum folds from +0, so −0 alone sums to +0 (as NumPy's does, and as two −0 do);
    # min and max return the element itself.
    x = pd.Array([-0.0], device).reshape(shape)
    want = np.sum(np.full(shape, -0.0, np.float32))
    assert math.copysign(1.0, want) == 1.0
    for result in (x.sum(), pd.sum(x), x.mean(), pd.mean(x)):
        assert math.copysign(1.0, result.tolist()[0]) == 1.0 and result.tolist() == [0.0]
    for result in (x.min(), x.max()):
        assert math.copysign(1.0, result.tolist()[0]) == -1.0


def test_nan_reaches_the_sums(device):
    x = to_device([1.0, math.nan, 3.0] * 100, device)
    for result in (x.sum(), x.mean(), x.norm_l1(), x.norm_l2()):
        assert math.isnan(result.tolist()[0])
    y = to_device([1.0, math.inf, 3.0], device)
    assert y.sum().tolist() == [math.inf] and y.max().tolist() == [math.inf]
    assert y.norm_max().tolist() == [math.inf]


def test_module_functions_take_arrays_only(wgpu_device):
    for f in (pd.sum, pd.min, pd.max, pd.mean, pd.norm_l1, pd.norm_l2, pd.norm_max):
        with pytest.raises(TypeError) as info:
            f([1.0, 2.0])
        assert str(info.value) == "'list' object is not an instance of 'Array'"
        assert info.value.__notes__ == ["while processing 'a'"]
    with pytest.raises(TypeError, match=r"^sum\(\) got an unexpected keyword argument 'x'$"):
        pd.sum(x=1)
    with pytest.raises(TypeError):
        pd.Array([1.0], wgpu_device).sum(1)


def test_mean_multiplies_by_the_rounded_reciprocal(wgpu_device):
    # f32(16,777,217) = 2^24, so m = 2^-24 exactly. The pairwise sum of the ones is
    # 2^24 as well, so the mean is exactly 1.0, where sum / n would give 1 − 2^-24.
    n = 16_777_217
    x = pd.Array.from_numpy(np.ones(n, dtype=np.float32), wgpu_device)
    assert x.mean().tolist() == [1.0]


def test_layout_arithmetic_of_the_norms(device):
    e = pd.Array([], device).reshape([0, 2**63])
    for f in (e.norm_l1, e.norm_l2, e.norm_max):
        with pytest.raises(ValueError) as info:
            f()
        assert str(info.value) == "Arithmetic overflow in layout calculations: C-contiguous dimension conversion"
    assert e.sum().tolist() == [0.0]  # the full reductions read the storage, not a layout
