import os

import pytest

import pydravent

BACKENDS = ["wgpu", "cuda"]


def _acquire(name):
    try:
        return pydravent.Device(name)
    except RuntimeError as e:
        # scripts/test.sh provides the stand-in CUDA driver and requires it; a bare
        # pytest run on a machine without any CUDA driver skips the CUDA cases.
        if name == "cuda" and not os.environ.get("DRAVENT_REQUIRE_CUDA"):
            pytest.skip(f"no CUDA driver: {e}")
        raise


@pytest.fixture(scope="session")
def wgpu_device():
    return _acquire("wgpu")


@pytest.fixture(scope="session")
def cuda_device():
    return _acquire("cuda")


@pytest.fixture(params=BACKENDS)
def device(request):
    return request.getfixturevalue(f"{request.param}_device")


@pytest.fixture(params=BACKENDS)
def backend(request):
    return request.param


def pytest_terminal_summary(terminalreporter):
    # Printed at the end, under -q too, beside whatever failed.
    import fresh_seeds

    terminalreporter.write_line(fresh_seeds.header())
