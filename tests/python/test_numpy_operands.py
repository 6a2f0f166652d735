"""NumPy operands of the arithmetic operators. `Array` sets `__array_ufunc__ = None`, so
an ndarray on the left defers to Array's reflected operators and is refused like an
ndarray on the right, instead of becoming an object array of Arrays; NumPy scalars and
0-d arrays are numbers on either side."""
import operator

import numpy as np
import pytest

import pydravent as pd

OPERATORS = [("+", operator.add), ("-", operator.sub), ("*", operator.mul), ("/", operator.truediv),
             ("**", operator.pow)]
VALUES = [1.0, 2.0, 4.0]


def test_array_defers_numpy_ufuncs():
    assert pd.Array.__array_ufunc__ is None


@pytest.mark.parametrize("symbol, op", OPERATORS)
@pytest.mark.parametrize("other", [np.ones(3), np.ones(3, np.float32), np.ones((3, 1)), np.ones(1)],
                         ids=["f64", "f32", "2-d", "one element"])
def test_ndarray_is_refused_on_either_side(device, symbol, op, other):
    a = pd.Array(VALUES, device)
    message = f"unsupported operand type(s) for {symbol}"
    with pytest.raises(TypeError) as on_left:
        op(other, a)
    with pytest.raises(TypeError) as on_right:
        op(a, other)
    assert str(on_left.value) == str(on_right.value) == message


def test_numpy_ufunc_on_an_array_is_refused(device):
    with pytest.raises(TypeError):
        np.multiply(np.ones(3), pd.Array(VALUES, device))


@pytest.mark.parametrize("symbol, op", OPERATORS)
@pytest.mark.parametrize("number", [np.float32(2), np.float64(2), np.int64(2), np.array(2.0), np.array(2.0, np.float32)],
                         ids=["float32", "float64", "int64", "0-d f64", "0-d f32"])
def test_numpy_scalars_are_numbers_on_either_side(device, symbol, op, number):
    a = pd.Array(VALUES, device)
    for result, expected in [(op(number, a), op(2.0, np.float32(VALUES))),
                             (op(a, number), op(np.float32(VALUES), 2.0))]:
        assert isinstance(result, pd.Array)
        np.testing.assert_allclose(result.tolist(), expected, rtol=1e-6)
