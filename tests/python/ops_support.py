"""Helpers of the operation suites: moving NumPy data to a device and back, the error
bounds the comparisons use, the peak host memory of a call, and the live objects of
the stand-in CUDA driver."""
import ctypes
import math

import numpy as np
import pytest

import pydravent

# Unit roundoff of f32 (half an ULP at 1.0).
EPS = 2.0**-24
ULP = 2.0**-23

_extra_devices = {}


def to_device(values, device):
    """An Array holding `values` as float32, with their shape."""
    x = np.ascontiguousarray(values, dtype=np.float32)
    a = pydravent.Array.from_numpy(x.reshape(-1), device)
    return a if x.ndim == 1 else a.reshape(list(x.shape))


def host(a):
    """The Array's elements as a float32 NumPy array of its shape."""
    return a.to_numpy().reshape(a.shape)


def second_device(backend):
    """A second device of `backend`, made once per session."""
    if backend not in _extra_devices:
        _extra_devices[backend] = pydravent.Device(backend)
    return _extra_devices[backend]


def tree_sum_bound(abs_sum, n, c=2.0):
    """Error bound of a sum of n terms combined pairwise: c·log2(n)·u·Σ|x|, plus the
    final rounding."""
    return (c * max(1.0, math.log2(max(n, 1))) + 1.0) * EPS * abs_sum


def serial_sum_bound(abs_sum, n, c=1.0):
    """Error bound of a sum of n terms accumulated one after another: c·n·u·Σ|x|."""
    return (c * max(n, 1) + 1.0) * EPS * abs_sum


def assert_close_bound(actual, expected, bound):
    """|actual − expected| ≤ bound elementwise (bound broadcast), NaN where both are NaN."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    err = np.abs(actual - expected)
    bound = np.broadcast_to(np.asarray(bound, dtype=np.float64), err.shape)
    bad = ~(err <= bound)
    assert not bad.any(), f"worst error {err[bad].max()} against bound {bound[bad].min()} at {np.argwhere(bad)[:5]}"


def peak_rss_growth(run):
    """The growth of the peak resident set while run() runs, in bytes."""
    def high_water_mark():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        pytest.skip("no VmHWM in /proc/self/status")

    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark to the current resident set
    except OSError:
        pytest.skip("the peak resident set cannot be reset here")
    before = high_water_mark()
    run()
    return high_water_mark() - before


class Counts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64)
                for name in ("contexts", "device_allocations", "device_bytes", "host_allocations", "modules")]


def standin_counts():
    try:
        fn = ctypes.CDLL("libcuda.so.1").dravent_standin_counts
    except (OSError, AttributeError):
        pytest.skip("the loaded CUDA driver is not the stand-in")
    c = Counts()
    fn(ctypes.byref(c))
    return {name: getattr(c, name) for name, _ in Counts._fields_}
