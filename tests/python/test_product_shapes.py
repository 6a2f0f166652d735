"""Products at every shape hold the documented summation order bit for bit: each output
sums its inner dimension in blocks of 256 terms, each block a running sum from zero in
index order; the block sums are added in order, from zero, into slices of 65,536 terms;
the slice sums are added in order into the result. Batches of many small items, items
and outputs on either side of each switch between kernels (16 and 56/57 rows or
columns, one-row and one-column outputs, the 64 × 64 tile) and thin outputs with a long
inner dimension must all keep that order, whichever kernels run them."""
import os
import subprocess
import sys

import numpy as np
import pytest

from ops_support import host, to_device

BLOCK = 256
SLICE = 65536


def blocked_matmul(a, b):
    """[B, m, k] · [B, k, n] in float32, summed in the documented order, each product
    rounded before it is added (both backends do so)."""
    a = np.asarray(a, np.float32)
    b = np.asarray(b, np.float32)
    batch, m, k = a.shape
    n = b.shape[2]
    if k == 0:
        return np.zeros((batch, m, n), np.float32)
    blocks = -(-k // BLOCK)
    per_slice = SLICE // BLOCK
    slices = -(-blocks // per_slice)
    # Zero terms past k change no sum (a running sum from +0 is never -0), so a single
    # block needs no padding.
    width = BLOCK if blocks > 1 else k
    ap = np.zeros((batch, m, blocks * width), np.float32)
    ap[:, :, :k] = a
    bp = np.zeros((batch, blocks * width, n), np.float32)
    bp[:, :k] = b
    ar = ap.reshape(batch, m, blocks, width)
    br = bp.reshape(batch, blocks, width, n).transpose(0, 3, 1, 2)  # [batch, n, blocks, width]
    with np.errstate(all="ignore"):
        part = np.zeros((batch, m, n, blocks), np.float32)
        for t in range(width):
            part = part + ar[:, :, None, :, t] * br[:, None, :, :, t]
        run = per_slice if slices > 1 else blocks
        padded = np.zeros((batch, m, n, slices * run), np.float32)
        padded[..., :blocks] = part
        padded = padded.reshape(batch, m, n, slices, run)
        sums = np.zeros((batch, m, n, slices), np.float32)
        for t in range(run):
            sums = sums + padded[..., t]
        out = sums[..., 0].copy()
        for s in range(1, slices):
            out = out + sums[..., s]
    return out


def assert_same_bits(actual, expected):
    actual = np.asarray(actual, np.float32)
    expected = np.asarray(expected, np.float32)
    assert actual.shape == expected.shape
    nan = np.isnan(expected)
    assert (np.isnan(actual) == nan).all(), np.argwhere(np.isnan(actual) != nan)[:5]
    differ = (actual.view(np.uint32) != expected.view(np.uint32)) & ~nan
    assert not differ.any(), (np.argwhere(differ)[:5], actual[differ][:5], expected[differ][:5])


def reference(device, a, b):
    """The product of [B, m, k] and [B, k, n] as `device` sums it."""
    return blocked_matmul(a, b)


def product(device, a, b):
    return host(to_device(a, device).matmul(to_device(b, device)))


def batched(device, a, b):
    return host(to_device(a, device).batched_matmul(to_device(b, device)))


@pytest.fixture(scope="module")
def rng():
    return np.random.default_rng(45)


def test_reference_order_is_not_numpys():
    # The reference differs from a plain serial or pairwise sum where rounding shows, so
    # agreeing with it bit for bit says something.
    g = np.random.default_rng(0)
    a = g.standard_normal((1, 3, 70000)).astype(np.float32)
    b = g.standard_normal((1, 70000, 2)).astype(np.float32)
    assert (blocked_matmul(a, b)[0] != a[0] @ b[0]).any()


# Items on both sides of the switch at 16 rows or columns, the small ones with one
# block and with several.
ITEM_SHAPES = [(2, 2, 2), (3, 3, 3), (1, 300, 1), (16, 33, 16), (17, 40, 16), (16, 600, 17), (5, 20, 70)]


@pytest.mark.parametrize("batch", [1, 2, 3, 64])
@pytest.mark.parametrize("m, k, n", ITEM_SHAPES)
def test_batched_items_keep_the_blocked_order(device, rng, batch, m, k, n):
    a = rng.standard_normal((batch, m, k)).astype(np.float32)
    b = rng.standard_normal((batch, k, n)).astype(np.float32)
    expected = reference(device, a, b)
    assert_same_bits(batched(device, a, b), expected)
    if batch == 3:
        # Each item as a plain product gives the same bits.
        for i in range(batch):
            assert_same_bits(product(device, a[i], b[i]), expected[i])


@pytest.mark.parametrize("m, k, n", [(2, 2, 2), (3, 3, 3), (17, 2, 17)])
def test_batches_past_the_dispatch_fold(device, rng, m, k, n):
    # 65,537 items: more than one dispatch dimension holds, so the items fold.
    if device.backend_name == "cuda" and m > 16:
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    batch = 65537
    a = rng.standard_normal((batch, m, k)).astype(np.float32)
    b = rng.standard_normal((batch, k, n)).astype(np.float32)
    assert_same_bits(batched(device, a, b), reference(device, a, b))


def test_signed_zero_sums(device):
    # -1·0 + 0·(-1): both terms are -0, the running sums from zero make +0.
    a = np.array([[-1.0, 0.0]], np.float32)
    b = np.array([[0.0], [-1.0]], np.float32)
    got = product(device, a, b)
    assert got.view(np.uint32)[0, 0] == 0
    assert_same_bits(batched(device, a[None], b[None]), reference(device, a[None], b[None]))


@pytest.mark.parametrize("k", [65535, 65536, 65537, 131072, 131073, 10**6])
@pytest.mark.parametrize("m, n", [(1, 1), (4, 3), (16, 16)])
def test_thin_outputs_with_a_long_inner_dimension(device, rng, m, k, n):
    if device.backend_name == "cuda" and k > 131073:
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    assert_same_bits(product(device, a, b), reference(device, a[None], b[None])[0])


def too_slow_for_the_stand_in(device, *dims):
    # The stand-in CUDA driver runs kernels on the CPU far slower.
    return device.backend_name == "cuda" and np.prod(dims, dtype=np.float64) > 2e7


# Outputs on either side of each switch: 16/17 rows or columns, one-row and one-column
# outputs of any width, 56/57 (where the tile takes over from the small-output kernel)
# and 63/64/65 (the 64 × 64 tile, then several tiles), with inner dimensions on either
# side of one block and of one slice. Past whole tiles, a rest of at most 48 rows or
# columns runs as strips of its own beside them: every such split on either side of 64,
# 96, 112 and 128, alone or with a long other side.
SWITCH_OUTPUTS = [(1, 17), (1, 65), (1, 300), (65, 1), (16, 17), (17, 17), (17, 64), (56, 56), (57, 57),
                  (63, 63), (64, 64), (65, 65)]
PIECE_OUTPUTS = [(63, 65), (65, 200), (80, 80), (96, 96), (97, 100), (100, 100), (112, 113),
                 (127, 127), (128, 129), (129, 128), (193, 70), (20, 193), (40, 129), (1, 129), (129, 1)]
OUTPUT_CASES = ([(m, k, n) for m, n in SWITCH_OUTPUTS for k in (255, 256, 257, 65536, 65537)]
                + [(m, k, n) for m, n in PIECE_OUTPUTS for k in (255, 257, 65537)])


@pytest.mark.parametrize("m, k, n", OUTPUT_CASES)
def test_outputs_around_the_kernel_switches(device, rng, m, k, n):
    if too_slow_for_the_stand_in(device, m, k, n):
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    assert_same_bits(product(device, a, b), reference(device, a[None], b[None])[0])


# Items of 17-56 share the small-output kernel's lanes; 63 and 64 take a tile each, too
# few to fill the device, so the tile sums the blocks side by side; 65-129 add strips.
BATCH_CASES = ([(size, batch, k) for size in (16, 17, 63, 64) for batch, k in ((40, 257), (2, 65537))]
               + [(size, batch, k) for size in (65, 100, 127, 129) for batch, k in ((5, 70), (3, 300))])


@pytest.mark.parametrize("size, batch, k", BATCH_CASES)
def test_batch_items_around_the_kernel_switches(device, rng, size, batch, k):
    if too_slow_for_the_stand_in(device, batch, size, k, size):
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    a = rng.standard_normal((batch, size, k)).astype(np.float32)
    b = rng.standard_normal((batch, k, size)).astype(np.float32)
    assert_same_bits(batched(device, a, b), reference(device, a, b))


@pytest.mark.parametrize("m, k, n", [(40, 140000, 20), (70, 65537, 3), (65, 70000, 65)])
def test_few_tiles_with_a_long_inner_dimension(wgpu_device, rng, m, k, n):
    # Outputs past 16 rows or columns but with few tiles: the blocks run side by side.
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    assert_same_bits(product(wgpu_device, a, b), blocked_matmul(a[None], b[None])[0])


def test_inner_dimension_past_one_combine_pass(wgpu_device, rng):
    # 20·10^6 terms are 78,125 blocks, more than one combine invocation may walk: the
    # inner dimension goes in chunks of whole slices, each adding its sum.
    k = 20 * 10**6
    a = rng.standard_normal((1, k)).astype(np.float32)
    b = rng.standard_normal((k, 1)).astype(np.float32)
    assert_same_bits(product(wgpu_device, a, b), blocked_matmul(a[None], b[None])[0])


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("m, n", [(1, 1), (4, 3), (20, 3), (1, 17), (17, 17), (64, 64)])
def test_non_finite_terms_in_the_last_slice(device, rng, value, m, n):
    # The last block holds one term.
    k = 131073
    if too_slow_for_the_stand_in(device, m, k, n):
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    a[0, -1] = value
    b[-2, n - 1] = value
    got = product(device, a, b)
    assert_same_bits(got, reference(device, a[None], b[None])[0])
    assert np.isfinite(got[1:, :-1]).all()


_MANY_SMALL_ITEMS = """
import resource, sys, time
import numpy as np
import pydravent as pd

d = pd.Device("wgpu")
def run(batch):
    a = pd.Array.from_numpy(np.ones(batch * 4, np.float32), d).reshape([batch, 2, 2])
    return a.batched_matmul(a).to_numpy()

run(2)  # compiles the pipelines
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
def hwm():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmHWM:"))
before = hwm()
start = time.perf_counter()
out = run(30000)
elapsed = time.perf_counter() - start
assert (out == 2.0).all()
print(elapsed, hwm() - before)
"""


def test_many_small_items_run_in_bounded_time_and_memory(wgpu_device):
    # One item per pass took 11-13 s and 724 MB here; the operands are 480 kB each.
    out = subprocess.run([sys.executable, "-c", _MANY_SMALL_ITEMS], capture_output=True, text=True,
                         env=dict(os.environ), timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    elapsed, growth = map(float, out.stdout.split()[-2:])
    assert elapsed < 30.0, elapsed
    assert growth < 64 * 2**20, growth


@pytest.mark.parametrize("value", [np.inf, -np.inf, np.nan])
@pytest.mark.parametrize("m, k, n", [(65, 257, 65), (100, 65537, 129), (129, 300, 97)])
def test_non_finite_terms_in_the_last_strip(device, rng, value, m, k, n):
    if too_slow_for_the_stand_in(device, m, k, n):
        pytest.skip("the stand-in CUDA driver runs kernels on the CPU far slower")
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((k, n)).astype(np.float32)
    a[m - 1, -1] = value
    b[-2, n - 1] = value
    got = product(device, a, b)
    assert_same_bits(got, reference(device, a[None], b[None])[0])
    assert np.isfinite(got[:-1, :-1]).all()
