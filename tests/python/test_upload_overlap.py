"""Uploads on WebGPU never wait for device work queued before them, so that the next inputs
load while a computation runs.

Queue writes stay staged until a submission sends them on, and uploads that stage enough
(1 MiB, or 64 writes) are sent on by an empty submission so that arrays dropped unread free
their memory (test_memory_per_call.py holds that). On lavapipe a submission does not return
before the work queued ahead of it has run: an upload that submitted while a product ran
took as long as the product. No figure of seconds is asserted: the upload's time is held
against the product's own, measured in the same run, with a factor that leaves two orders
of magnitude to spare (an upload that waits takes all of it)."""
import time

import numpy as np
import pytest

import pydravent as pd

# A product that runs for a second or more on lavapipe, next to uploads of milliseconds.
ORDER = 1000


def _from_numpy(x, device):
    return pd.Array.from_numpy(x, device)


def _from_list(x, device):
    return pd.Array(x.tolist(), device)


# Each crosses one of the bounds past which staged writes are sent on.
UPLOADS = {
    "one upload of 1 MiB": (_from_numpy, [262144]),
    "one upload of 10^6 elements": (_from_numpy, [10**6]),
    "70 uploads of 1,000 elements": (_from_numpy, [1000] * 70),
    "70 arrays of 1,000 elements from lists": (_from_list, [1000] * 70),
}


@pytest.fixture(scope="module")
def operand(wgpu_device):
    x = np.random.default_rng(0).standard_normal((ORDER, ORDER), dtype=np.float32)
    a = pd.Array.from_numpy(x.ravel(), wgpu_device).reshape([ORDER, ORDER])
    a.matmul(a).to_numpy()  # compiles the product's pipeline outside the timed runs
    return x, a


@pytest.mark.parametrize("case", UPLOADS, ids=list(UPLOADS))
def test_an_upload_does_not_wait_for_a_queued_product(wgpu_device, operand, case):
    make, sizes = UPLOADS[case]
    x, a = operand
    hosts = [np.random.default_rng(i).standard_normal(n, dtype=np.float32) for i, n in enumerate(sizes)]
    a.sum().to_numpy()  # nothing queued, nothing staged: the uploads below cross a bound themselves

    start = time.perf_counter()
    product = a.matmul(a)
    queued = time.perf_counter()
    arrays = [make(h, wgpu_device) for h in hosts]
    uploaded = time.perf_counter()
    result = product.to_numpy()
    done = time.perf_counter()

    upload_time, product_time = uploaded - queued, done - start
    assert upload_time < product_time / 10, (
        f"{case}: the uploads took {upload_time:.3f} s beside a product of {product_time:.3f} s")
    # Writes held back while the product ran arrive all the same, in queue order.
    for h, arr in zip(hosts, arrays):
        assert np.array_equal(arr.to_numpy(), h)
    # Loose: only that the queued product ran to the end, undisturbed by the writes beside it.
    np.testing.assert_allclose(result.reshape(ORDER, ORDER), x @ x, rtol=0, atol=1e-3 * np.abs(x @ x).max())
