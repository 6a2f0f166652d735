"""NaN in the min/max family on CUDA: an array or line holding a NaN gives NaN, wherever
the NaN sits, as NumPy does; the other lines keep their values."""
import math

import numpy as np
import pytest

from ops_support import host, to_device

# Long enough for several reduction blocks of 256 and several axis runs of 128, so the
# NaN meets the fold from either side at every level.
N = 1000
KINDS = ["first", "last", "middle", "all", "with_inf", "none"]


def line(kind):
    x = np.linspace(-2.0, 3.0, N).astype(np.float32)
    if kind == "first":
        x[0] = np.nan
    elif kind == "last":
        x[-1] = np.nan
    elif kind == "middle":
        x[N // 2 + 1] = np.nan
    elif kind == "all":
        x[:] = np.nan
    elif kind == "with_inf":
        x[[3, 500, 997]] = [np.inf, np.nan, -np.inf]
    return x


@pytest.mark.parametrize("kind", KINDS)
def test_full_reductions(cuda_device, kind):
    x = line(kind)
    X = to_device(x, cuda_device)
    for name, want in (("min", x.min()), ("max", x.max()), ("norm_max", np.abs(x).max())):
        got = getattr(X, name)().tolist()[0]
        assert (math.isnan(got) and math.isnan(want)) or got == want, (name, got, want)


def test_axis_reductions(cuda_device):
    m = np.stack([line(k) for k in KINDS])
    # Rows along axis 1, and the same lines as the columns of the transpose along axis 0.
    for data, axis in ((m, 1), (np.ascontiguousarray(m.T), 0)):
        X = to_device(data, cuda_device)
        for name, ref in (("min_axis", np.min), ("max_axis", np.max)):
            np.testing.assert_array_equal(host(getattr(X, name)(axis)), ref(data, axis=axis), err_msg=f"{name} {axis}")
