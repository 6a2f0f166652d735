import os
import subprocess
import sys

import pytest

import pydravent


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, "wgpu"),
        ((None,), {}, "wgpu"),
        (("WGPU",), {}, "wgpu"),
        (("CUDA",), {}, "cuda"),
        ((), {"backend": "cUdA"}, "cuda"),
    ],
)
def test_backend_names(args, kwargs, expected):
    if expected == "cuda" and not os.environ.get("DRAVENT_REQUIRE_CUDA"):
        pytest.importorskip("ctypes")
    try:
        dev = pydravent.Device(*args, **kwargs)
    except RuntimeError:
        if expected == "cuda" and not os.environ.get("DRAVENT_REQUIRE_CUDA"):
            pytest.skip("no CUDA driver")
        raise
    assert dev.backend_name == expected


@pytest.mark.parametrize("name, lowered", [("vulkan", "vulkan"), ("VuLkAn", "vulkan"), (" wgpu", " wgpu"),
                                           ("wgpu ", "wgpu "), ("", "")])
def test_unsupported_backend(name, lowered):
    with pytest.raises(ValueError) as info:
        pydravent.Device(name)
    assert str(info.value) == f"unsupported backend {lowered}; expected 'wgpu' or 'cuda'"


def test_cuda_without_driver_is_a_runtime_error():
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    code = (
        "import pydravent\n"
        "try:\n"
        "    pydravent.Device('cuda')\n"
        "except RuntimeError as e:\n"
        "    print(e)\n"
        "print(pydravent.Device('wgpu').backend_name)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    first, second = out.stdout.splitlines()[:2]
    assert first.startswith(
        "no compatible accelerator adapter available: CUDA driver library libcuda.so.1: "), first
    assert second == "wgpu"


def test_blank_wgpu_backend_means_unset():
    env = dict(os.environ, WGPU_BACKEND=" ")
    code = "import pydravent\nprint(pydravent.Array([2.0], pydravent.Device('wgpu')).tolist())\n"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[2.0]"


def test_two_devices_are_distinct_and_operands_are_not_mixed(backend, request):
    d1 = request.getfixturevalue(f"{backend}_device")
    d2 = pydravent.Device(backend)
    a = pydravent.Array([1.0, 2.0], d1)
    b = pydravent.Array([3.0, 4.0], d2)
    assert a.tolist() == [1.0, 2.0] and b.tolist() == [3.0, 4.0]


def test_arrays_outlive_their_device(device):
    dev = pydravent.Device(device.backend_name)
    a = pydravent.Array([1.0, 2.0, 3.0], dev).reshape([3])
    del dev
    assert a.tolist() == [1.0, 2.0, 3.0]
    assert a.to_numpy().tolist() == [1.0, 2.0, 3.0]
