import math
import struct

import numpy as np
import pytest

import pydravent


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0] if math.isfinite(x) and abs(x) < 3.5e38 else x


def test_construction_from_sequences(device):
    A = pydravent.Array
    assert A([], device).tolist() == []
    assert A([], device).shape == [0] and A([], device).len == 0
    assert A((1, 2.5, True), device).tolist() == [1.0, 2.5, 1.0]
    assert A(range(4), device).tolist() == [0.0, 1.0, 2.0, 3.0]
    assert A(b"\x01\x02", device).tolist() == [1.0, 2.0]
    assert A(np.arange(3, dtype=np.float64), device).tolist() == [0.0, 1.0, 2.0]
    out = A([1e39, -1e39, float("nan"), 0.1], device).tolist()
    assert out[0] == math.inf and out[1] == -math.inf and math.isnan(out[2])
    assert out[3] == np.float32(0.1)  # rounded to nearest f32, widened exactly


def test_round_trip_is_bit_exact(device):
    rng = np.random.default_rng(7)
    bits = rng.integers(0, 2**32, size=4099, dtype=np.uint64).astype(np.uint32)
    # Keep NaN payloads out: they are canonicalised by some host conversions.
    x = bits.view(np.float32)
    x = np.where(np.isnan(x), np.float32(1.5), x)
    x[:4] = [0.0, -0.0, np.float32(1e-45), np.inf]
    a = pydravent.Array.from_numpy(x, device)
    assert a.to_numpy().view(np.uint32).tolist() == x.view(np.uint32).tolist()
    assert np.array(a.tolist(), dtype=np.float32).view(np.uint32).tolist() == x.view(np.uint32).tolist()
    b = pydravent.Array(x.tolist(), device)
    assert b.to_numpy().view(np.uint32).tolist() == x.view(np.uint32).tolist()


def test_zeros(device):
    z = pydravent.Array.zeros(5, device)
    assert z.tolist() == [0.0] * 5 and z.shape == [5]
    assert pydravent.Array.zeros(0, device).tolist() == []


def test_from_numpy_refusals(device):
    A = pydravent.Array
    for bad in (np.zeros(3), np.zeros((2, 2), dtype=np.float32), [1.0], np.zeros(3, dtype=">f4")):
        with pytest.raises(TypeError) as info:
            A.from_numpy(bad, device)
        assert info.value.__notes__ == ["while processing 'arr'"]
        assert str(info.value).endswith("object is not an instance of 'ndarray'")
    x = np.arange(8, dtype=np.float32)
    for view in (x[::2], x[::-1]):
        with pytest.raises(ValueError, match=r"^The given array is not contiguous or is misaligned\.$"):
            A.from_numpy(view, device)
    assert A.from_numpy(np.zeros(0, dtype=np.float32), device).tolist() == []
    assert A.from_numpy(x[::8], device).tolist() == [0.0]  # one element is contiguous


def test_reshape(device):
    a = pydravent.Array(range(6), device)
    assert a.reshape([2, 3]).shape == [2, 3]
    assert a.reshape((3, 2)).shape == [3, 2]
    m = a.reshape([2, 3])
    assert m.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0] and m.len == 6 and m.to_numpy().shape == (6,)
    with pytest.raises(ValueError, match=r"^cannot reshape array of size 6 into shape \[4, 2\]$"):
        a.reshape([4, 2])
    with pytest.raises(ValueError, match=r"^cannot reshape array of size 6 into shape \[\]$"):
        a.reshape([])
    one = pydravent.Array([7.0], device).reshape([])
    assert one.shape == [] and one.tolist() == [7.0]
    empty = pydravent.Array([], device)
    assert empty.reshape([0, 5]).shape == [0, 5]
    with pytest.raises(ValueError, match=r"size 0 into shape \[4294967296, 4294967296\]"):
        empty.reshape([2**32, 2**32])
    # The reshaped array shares storage and outlives its source.
    del a
    assert m.tolist() == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def test_shape_returns_a_new_list(device):
    a = pydravent.Array([1.0, 2.0], device)
    s = a.shape
    s.append(9)
    assert a.shape == [2]


def test_wgpu_size_limit(wgpu_device):
    # The device's largest buffer decides the largest array.
    with pytest.raises(RuntimeError) as info:
        pydravent.Array.zeros(2**40, wgpu_device)
    assert str(info.value).startswith("accelerator allocation failed: WGPU storage requires ")
    assert "enabled max_buffer_size=" in str(info.value)
