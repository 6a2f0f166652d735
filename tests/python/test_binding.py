import numpy as np
import pytest

import pydravent


def test_binding_messages(wgpu_device):
    A, D, dev = pydravent.Array, pydravent.Device, wgpu_device
    cases = [
        (lambda: A([1.0]), "Array.__new__() missing 1 required positional argument: 'device'"),
        (lambda: A(), "Array.__new__() missing 2 required positional arguments: 'data' and 'device'"),
        (lambda: A([1.0], dev, 3), "Array.__new__() takes 2 positional arguments but 3 were given"),
        (lambda: D("wgpu", "x"), "Device.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: A(data=[1.0], device=dev, c=1), "Array.__new__() got an unexpected keyword argument 'c'"),
        (lambda: A([1.0], data=[2.0]), "Array.__new__() got multiple values for argument 'data'"),
        (lambda: A.zeros(3, dev, 4), "Array.zeros() takes 2 positional arguments but 3 were given"),
        (lambda: A.zeros(len=3), "Array.zeros() missing 1 required positional argument: 'device'"),
        (lambda: A([1.0], dev).tolist(1), "Array.tolist() takes no arguments (1 given)"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message
        assert not getattr(info.value, "__notes__", None), "binding errors carry no note"


def test_conversion_failures_carry_the_note(wgpu_device):
    A, dev = pydravent.Array, wgpu_device
    cases = [
        (lambda: A([1.0], 3), TypeError, "'int' object is not an instance of 'Device'", "device"),
        (lambda: A([1.0], None), TypeError, "'None' is not an instance of 'Device'", "device"),
        (lambda: A("abc", dev), TypeError, "Can't extract `str` to `Vec`", "data"),
        (lambda: A({1.0}, dev), TypeError, "'set' object is not an instance of 'Sequence'", "data"),
        (lambda: A((x for x in [1.0]), dev), TypeError, "'generator' object is not an instance of 'Sequence'", "data"),
        (lambda: A([1.0, "x"], dev), TypeError, "must be real number, not str", "data"),
        (lambda: A.zeros(-3, dev), ValueError, "len must be a non-negative integer, got -3", "len"),
        (lambda: A.zeros(2.0, dev), TypeError, "'float' object cannot be interpreted as an integer", "len"),
        (lambda: A.zeros(2**64, dev), OverflowError, None, "len"),
        (lambda: pydravent.Device(3), TypeError, "'int' object is not an instance of 'str'", "backend"),
        (lambda: pydravent.Device(b"wgpu"), TypeError, "'bytes' object is not an instance of 'str'", "backend"),
        (lambda: A([1.0], dev).reshape("ab"), TypeError, "Can't extract `str` to `Vec`", "shape"),
        (lambda: A([1.0], dev).reshape([-1]), ValueError, "shape lengths must be non-negative integers, got -1",
         "shape"),
    ]
    for call, exc, message, param in cases:
        with pytest.raises(exc) as info:
            call()
        if message is not None:
            assert str(info.value) == message
        assert info.value.__notes__ == [f"while processing '{param}'"]


def test_negative_integers_are_refused_by_name(wgpu_device):
    # Every parameter that takes a non-negative integer: ValueError naming it and what it
    # takes, the argument note, and no meaning read into -1.
    A, dev = pydravent.Array, wgpu_device
    m = A([1.0, 2.0, 3.0, 4.0], dev).reshape([2, 2])
    shape_text = "shape lengths must be non-negative integers, got "
    cases = [
        (lambda: A.zeros(-1, dev), "len must be a non-negative integer, got -1", "len"),
        (lambda: m.reshape([-1]), shape_text + "-1", "shape"),
        (lambda: m.reshape([4, -1]), shape_text + "-1", "shape"),
        (lambda: m.reshape([-2, -2]), shape_text + "-2", "shape"),
        (lambda: m.matpow(-1), "exponent must be a non-negative integer, got -1", "exponent"),
        (lambda: m.matpow(np.int64(-3)), "exponent must be a non-negative integer, got -3", "exponent"),
        (lambda: pydravent.uniform_with_seed([2, -3], 0.0, 1.0, 1, dev), shape_text + "-3", "shape"),
        (lambda: pydravent.normal_with_seed([-1], 0.0, 1.0, 1, dev), shape_text + "-1", "shape"),
        (lambda: pydravent.uniform_with_seed([2], 0.0, 1.0, -1, dev), "seed must be a non-negative integer, got -1",
         "seed"),
        (lambda: pydravent.normal_with_seed([2], 0.0, 1.0, -2**70, dev),
         f"seed must be a non-negative integer, got {-2**70}", "seed"),
    ] + [
        (lambda name=name: getattr(m, name)(-1), f"{name} axis must be 0 or 1, got -1", "axis")
        for name in ("sum_axis", "mean_axis", "min_axis", "max_axis", "cumsum")
    ] + [(lambda: m.cumsum(axis=np.int32(-2**31)), f"cumsum axis must be 0 or 1, got {-2**31}", "axis")]
    for call, message, param in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
        assert info.value.__notes__ == [f"while processing '{param}'"]
    assert m.tolist() == [1.0, 2.0, 3.0, 4.0]


def test_lying_len_does_not_preallocate(wgpu_device):
    class Lying:
        def __len__(self):
            return 2**60

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return float(i)

    assert pydravent.Array(Lying(), wgpu_device).tolist() == [0.0, 1.0, 2.0]


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_base_exceptions_from_conversions_propagate(wgpu_device, exc):
    class Raising:
        def __float__(self):
            raise exc("from __float__")

        def __index__(self):
            raise exc("from __index__")

        def __len__(self):
            raise exc("from __len__")

        def __iter__(self):
            return iter([1.0])

        def __getitem__(self, i):
            return 1.0

    a = pydravent.Array([1.0, 2.0], wgpu_device)
    cases = [
        (lambda: a + Raising(), "from __float__"),
        (lambda: Raising() * a, "from __float__"),
        (lambda: pydravent.Array([Raising()], wgpu_device), "from __float__"),
        (lambda: pydravent.Array.zeros(Raising(), wgpu_device), "from __index__"),
        (lambda: a.reshape(Raising()), "from __len__"),
        (lambda: a.matpow(Raising()), "from __index__"),
        (lambda: pydravent.uniform_with_seed([2], Raising(), 1.0, 0, wgpu_device), "from __float__"),
    ]
    for call, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text
        assert not getattr(info.value, "__notes__", None)
    # An ordinary failure still becomes the operation's TypeError.
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+"):
        a + object()


def test_user_text_is_kept_whole_in_messages(wgpu_device):
    A, dev = pydravent.Array, wgpu_device
    Odd = type("Odd", (), {})
    Odd.__qualname__ = "Odd\0Name"
    cases = [
        (lambda: pydravent.Device("wg\0pu"), ValueError, "unsupported backend wg\0pu; expected 'wgpu' or 'cuda'"),
        (lambda: A(data=[1.0], device=dev, **{"c\0d": 1}), TypeError,
         "Array.__new__() got an unexpected keyword argument 'c\0d'"),
        (lambda: A([1.0], Odd()), TypeError, "'Odd\0Name' object is not an instance of 'Device'"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == message
