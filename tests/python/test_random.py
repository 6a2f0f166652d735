import numpy as np
import pytest

import pydravent

# First draws of the host generator (independent model of the generator).
UNIFORM_42 = np.array([0.339085251, 0.782255828, 0.790137053, 0.944042623, 0.764393687, 0.835739851],
                      dtype=np.float32)
NORMAL_42 = np.array([0.969412208, -0.303756505, -1.10978997, 1.16735351, -0.0193680562, 0.0610352494,
                      -0.18144162, 1.39985216], dtype=np.float32)


def bits(a):
    return np.asarray(a.tolist(), dtype=np.float32).view(np.uint32).tolist()


def test_golden_values_on_every_backend(device):
    u = pydravent.uniform_with_seed([6], 0.0, 1.0, 42, device)
    n = pydravent.normal_with_seed((8,), 0.0, 1.0, 42, device)
    assert bits(u) == UNIFORM_42.view(np.uint32).tolist()
    assert bits(n) == NORMAL_42.view(np.uint32).tolist()


def test_same_numbers_across_backends_shapes_and_calls(wgpu_device, cuda_device):
    for fn in (pydravent.uniform_with_seed, pydravent.normal_with_seed):
        a = fn([2, 3], -2.0, 3.0, 7, wgpu_device)
        b = fn([2, 3], -2.0, 3.0, 7, cuda_device)
        c = fn([6], -2.0, 3.0, 7, wgpu_device)
        assert a.shape == [2, 3] and c.shape == [6]
        assert bits(a) == bits(b) == bits(c) == bits(fn([2, 3], -2.0, 3.0, 7, wgpu_device))


def test_uniform_bounds_and_seed_zero(device):
    v = np.array(pydravent.uniform_with_seed([1000], -1.5, 2.5, 0, device).tolist(), dtype=np.float32)
    assert np.all(v >= -1.5) and np.all(v < 2.5) and np.any(v != 0)


def test_empty_shapes(device):
    assert pydravent.uniform_with_seed([0], 0.0, 1.0, 1, device).shape == [0]
    e = pydravent.normal_with_seed([3, 0], 0.0, 1.0, 1, device)
    assert e.shape == [3, 0] and e.tolist() == []


@pytest.mark.parametrize(
    "fn, shape, p1, p2, message",
    [
        ("uniform_with_seed", [], 0.0, 1.0, "RNG only supports 1D or 2D shapes, got rank 0"),
        ("normal_with_seed", [2, 2, 2], 0.0, 1.0, "RNG only supports 1D or 2D shapes, got rank 3"),
        ("uniform_with_seed", [0], 1.0, 0.0,
         "RNG uniform failed: Invalid input: uniform interval [1.0, 0.0) must satisfy low < high with a finite span"),
        ("uniform_with_seed", [3], 1.0, 1.0,
         "RNG uniform failed: Invalid input: uniform interval [1.0, 1.0) must satisfy low < high with a finite span"),
        ("uniform_with_seed", [3], -3e38, 3e38,
         "RNG uniform failed: Invalid input: uniform interval [-3e38, 3e38) must satisfy low < high with a finite span"),
        ("uniform_with_seed", [3], float("nan"), 1.0,
         "RNG uniform failed: Invalid input: uniform interval [NaN, 1.0) must satisfy low < high with a finite span"),
        ("normal_with_seed", [3], 0.0, 0.0,
         "RNG normal failed: Invalid input: normal distribution needs a finite mean and a finite positive std_dev, "
         "got mean 0.0, std_dev 0.0"),
        ("normal_with_seed", [3], float("inf"), -1.5e-5,
         "RNG normal failed: Invalid input: normal distribution needs a finite mean and a finite positive std_dev, "
         "got mean inf, std_dev -1.5e-5"),
        # A bad parameter is reported before an impossible shape.
        ("normal_with_seed", [2**40, 2**40], 0.0, -1.0,
         "RNG normal failed: Invalid input: normal distribution needs a finite mean and a finite positive std_dev, "
         "got mean 0.0, std_dev -1.0"),
    ],
)
def test_dispatch_errors(device, fn, shape, p1, p2, message):
    with pytest.raises(RuntimeError) as info:
        getattr(pydravent, fn)(shape, p1, p2, 3, device)
    assert str(info.value) == "kernel dispatch failed: " + message


def test_impossible_shape_fails_at_once(device):
    with pytest.raises(RuntimeError, match=r"^kernel dispatch failed: RNG shape \[1099511627776, 1099511627776\] "
                                           r"does not fit the device's largest buffer of \d+ bytes$"):
        pydravent.uniform_with_seed([2**40, 2**40], 0.0, 1.0, 3, device)


def test_argument_conversions(wgpu_device):
    u = pydravent.uniform_with_seed
    cases = [
        (lambda: u("ab", 0.0, 1.0, 1, wgpu_device), TypeError, "shape"),
        (lambda: u([2.0], 0.0, 1.0, 1, wgpu_device), TypeError, "shape"),
        (lambda: u([-1], 0.0, 1.0, 1, wgpu_device), ValueError, "shape"),
        (lambda: u([2], "x", 1.0, 1, wgpu_device), TypeError, "low"),
        (lambda: u([2], 0.0, None, 1, wgpu_device), TypeError, "high"),
        (lambda: u([2], 0.0, 1.0, -1, wgpu_device), ValueError, "seed"),
        (lambda: u([2], 0.0, 1.0, 2**64, wgpu_device), OverflowError, "seed"),
        (lambda: u([2], 0.0, 1.0, 1, "wgpu"), TypeError, "device"),
        (lambda: pydravent.normal_with_seed([2], 0.0, "s", 1, wgpu_device), TypeError, "std_dev"),
    ]
    for call, exc, param in cases:
        with pytest.raises(exc) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{param}'"]
    with pytest.raises(TypeError, match="^uniform_with_seed\\(\\) missing 5 required positional arguments: "
                                        "'shape', 'low', 'high', 'seed', and 'device'$"):
        u()
    assert u(shape=(4,), low=0, high=True, seed=1, device=wgpu_device).shape == [4]
