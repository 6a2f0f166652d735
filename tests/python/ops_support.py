"""Helpers of the operation suites: moving NumPy data to a device and back, the error
bounds the comparisons use, whether AddressSanitizer runs, the peak host memory of a call, the device's largest
buffer, and the live objects of the stand-in CUDA driver."""
import ctypes
import gc
import math
import re

import numpy as np
import pytest

import pydravent

# Unit roundoff of f32 (half an ULP at 1.0).
EPS = 2.0**-24
ULP = 2.0**-23

# The precision table of docs/numerics.md: per backend (lavapipe, the CUDA stand-in), bounds 5% above
# the largest error measured over each row's range (tools/precision_search.py), in ulp of
# the float32 result, absolute, or in units of 2^-149.
PRECISION = {
    "exp, x in (-87.3, 88.7)": {"wgpu": 69, "cuda": 1.7},
    "exp, |x| < 1": {"wgpu": 4.1, "cuda": 1.1},
    "log, every positive float": {"wgpu": 0.89, "cuda": 0.91},
    "log, within 2^-10 of 1": {"wgpu": 0.53, "cuda": 0.53},
    "**, x in (0, 10), y in (-10, 10)": {"wgpu": 1.4, "cuda": 0.98},
    "**, x within 2^-10 of 1, |y| up to 2^31": {"wgpu": 1.4, "cuda": 0.98},
    "**, any normal positive x, result in range": {"wgpu": 1.6, "cuda": 3.0},
    "**, results below the normal range (units of 2^-149)": {"wgpu": 1.1, "cuda": 1.8},
    "sin, cos, |x| < pi (absolute)": {"wgpu": 8.2e-8, "cuda": 8.4e-8},
    "sin, cos, |x| < 1e7 (absolute)": {"wgpu": 1.9e-7, "cuda": 9.3e-8},
    "sqrt, every positive float": {"wgpu": 0.5, "cuda": 0.5},
}

_extra_devices = {}


def under_address_sanitizer():
    """Whether AddressSanitizer is loaded into this process (the sanitizer stage preloads it)."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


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


def ulp_error(got, want):
    """|got - want| in ulp of the float32 nearest to the float64 reference `want`."""
    ulp = np.spacing(np.abs(np.asarray(want, np.float64).astype(np.float32))).astype(np.float64)
    return np.abs(np.asarray(got, np.float64) - want) / ulp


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


def largest_buffer(device):
    """The device's largest buffer in bytes, as its refusal of a random array states it."""
    with pytest.raises(RuntimeError) as info:
        pydravent.uniform_with_seed([2**40], 0.0, 1.0, 0, device)
    return int(re.search(r"largest buffer of (\d+) bytes$", str(info.value)).group(1))


class Counts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint64)
                for name in ("contexts", "device_allocations", "device_bytes", "host_allocations", "modules")]


def standin_counts():
    # Arrays of earlier tests that only a reference cycle still holds would otherwise be freed
    # between two readings by whichever collection runs then.
    gc.collect()
    try:
        fn = ctypes.CDLL("libcuda.so.1").dravent_standin_counts
    except (OSError, AttributeError):
        pytest.skip("the loaded CUDA driver is not the stand-in")
    c = Counts()
    fn(ctypes.byref(c))
    return {name: getattr(c, name) for name, _ in Counts._fields_}
