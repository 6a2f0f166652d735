"""The CUDA products against the WebGPU ones, bit for bit: both sum each output's inner
dimension in 256-term blocks and 65,536-term slices, with every term rounded before it
is added. The shapes take CUDA's split path (thin outputs over a long inner dimension,
per-thread or with staged tiles, batched items) and its tiled one."""
import numpy as np
import pytest

import pydravent
from ops_support import host, to_device


def same_bits(x, y):
    return np.array_equal(np.asarray(x, np.float32).view(np.uint32), np.asarray(y, np.float32).view(np.uint32))


@pytest.mark.parametrize(
    "m, k, n",
    [
        (1, 65535, 1),
        (1, 65537, 1),
        (4, 131073, 3),  # split per thread, a short last slice
        (16, 70000, 16),  # split with staged tiles
        (40, 300, 50),  # tiled
        (17, 33, 1),
    ],
)
def test_matmul_bits_equal_across_backends(wgpu_device, cuda_device, m, k, n):
    rng = np.random.default_rng(m * 1000 + n)
    a = rng.normal(size=(m, k)).astype(np.float32)
    b = rng.normal(size=(k, n)).astype(np.float32)
    if m >= 4 and k > 100:
        a[1, k - 3] = np.inf  # in the last slice
        a[2, k - 100] = np.nan
    got = [host(pydravent.matmul(to_device(a, d), to_device(b, d))) for d in (wgpu_device, cuda_device)]
    assert same_bits(np.nan_to_num(got[0], nan=7.0), np.nan_to_num(got[1], nan=7.0))
    assert np.isnan(got[1]).sum() == np.isnan(got[0]).sum()


@pytest.mark.parametrize(
    "ba, bb, m, k, n",
    [
        (3, 3, 2, 70000, 3),  # long items
        (3, 3, 17, 40, 3),
        (64, 64, 2, 2, 2),
    ],
)
def test_batched_matmul_bits_equal_across_backends(wgpu_device, cuda_device, ba, bb, m, k, n):
    rng = np.random.default_rng(ba * 7 + k)
    a = rng.normal(size=(ba, m, k)).astype(np.float32)
    b = rng.normal(size=(bb, k, n)).astype(np.float32)
    got = [host(to_device(a, d).batched_matmul(to_device(b, d))) for d in (wgpu_device, cuda_device)]
    assert same_bits(got[0], got[1])
