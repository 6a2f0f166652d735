"""NaN in min, max, norm_max, min_axis and max_axis: any NaN in the array or line
gives NaN, wherever it stands, as in NumPy; without NaN the results stay exact."""
import math

import numpy as np
import pytest

import pydravent as pd
from ops_support import host, to_device

BACKENDS = ["wgpu", "cuda"]
NAN = math.nan
INF = math.inf

# Lines long enough to cross several lanes and workgroups of a pass.
LINES = {
    "nan first": [NAN] + [1.0] * 299,
    "nan last": [1.0] * 299 + [NAN],
    "nan in the middle": [2.0] * 150 + [NAN] + [-3.0] * 149,
    "all nan": [NAN] * 300,
    "nan with +inf": [INF] * 100 + [NAN] + [-INF] * 199,
    "nan after -inf": [-INF, NAN, 5.0],
    "no nan": [4.0, -INF, 7.5, INF, -1.0],
}


@pytest.fixture(params=BACKENDS)
def dev(request):
    return request.getfixturevalue(f"{request.param}_device")


def same(got, expected):
    got = np.asarray(got, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    return got.shape == expected.shape and bool(np.all((got == expected) | (np.isnan(got) & np.isnan(expected))))


@pytest.mark.parametrize("name", list(LINES))
def test_full_reductions(dev, name):
    a = np.array(LINES[name], dtype=np.float32)
    x = to_device(a, dev)
    assert same(x.min().tolist(), [np.min(a)])
    assert same(x.max().tolist(), [np.max(a)])
    assert same(x.norm_max().tolist(), [np.max(np.abs(a))])
    assert same(to_device(a.reshape(2, -1) if a.size % 2 == 0 else a.reshape(1, -1), dev).norm_max().tolist(),
                [np.max(np.abs(a))])


@pytest.mark.parametrize("axis", [0, 1])
def test_axis_reductions(dev, axis):
    # One line per case, padded to a common length with a value that changes nothing.
    width = max(len(v) for v in LINES.values())
    lines = [v + [v[0]] * (width - len(v)) for v in LINES.values()]
    a = np.array(lines, dtype=np.float32)
    if axis == 0:
        a = np.ascontiguousarray(a.T)
    x = to_device(a, dev)
    assert same(host(x.min_axis(axis)).ravel(), np.min(a, axis=axis))
    assert same(host(x.max_axis(axis)).ravel(), np.max(a, axis=axis))


def test_a_tall_line_keeps_its_nan(dev):
    # Past one pass: the NaN sits in a chunk of its own and must survive the combining pass.
    a = np.ones((20_000, 2), np.float32)
    a[12_345, 1] = NAN
    x = to_device(a, dev)
    assert same(host(x.max_axis(0)).ravel(), [1.0, NAN])
    assert same(host(x.min_axis(0)).ravel(), [1.0, NAN])
    assert same(pd.max(to_device(a.ravel(), dev)).tolist(), [NAN])
