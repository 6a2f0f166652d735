"""A device belongs to the process that created it. In a child made by fork() the
driver threads behind the parent's devices are gone, so every use of the parent's
devices, arrays and sparse matrices is refused at once, dropping them releases
nothing through the driver, and a new device made in the child works. Every child
runs under a deadline: a hang fails its test instead of stopping the suite."""
import ctypes
import gc
import multiprocessing
import os
import pickle
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import fork_workers
import pydravent as pd
from ops_support import standin_counts

FOREIGN = (r"operation not supported: device belongs to the process that created it \(pid {pid}\); "
           r"create a new Device in this process")
CHILD_DEADLINE = 60.0


def in_forked_child(work, deadline=CHILD_DEADLINE):
    """work() run in a child of os.fork(); its result, or the text of what it raised."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into the test runner
        try:
            os.close(r)
            try:
                outcome = ("returned", work())
            except BaseException as e:  # noqa: BLE001 - sent to the parent
                outcome = ("raised", f"{type(e).__name__}: {e}")
            with os.fdopen(w, "wb") as out:
                out.write(pickle.dumps(outcome))
        finally:
            os._exit(0)
    os.close(w)
    data = b""
    end = time.monotonic() + deadline
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0 or not select.select([r], [], [], left)[0]:
                os.kill(pid, signal.SIGKILL)
                pytest.fail(f"the forked child did not finish within {deadline} s")
            chunk = os.read(r, 65536)
            if not chunk:
                break
            data += chunk
    finally:
        os.close(r)
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0 and data, f"child status {status}"
    kind, value = pickle.loads(data)
    assert kind == "returned", value
    return value


def attempt(call):
    """What a call raised, with its text and how long it took."""
    start = time.monotonic()
    try:
        call()
        kind, text = "no error", ""
    except Exception as e:  # noqa: BLE001 - compared by the test
        kind, text = type(e).__name__, str(e)
    return kind, text, time.monotonic() - start


def parent_objects(device):
    """Arrays and a sparse matrix of `device`, used in this process before any fork."""
    a = pd.Array([1.0, 2.0, 3.0, 4.0], device)
    m = a.reshape([2, 2])
    s = pd.SparseMatrix.from_dense(m)
    assert (a * 2.0).tolist() == [2.0, 4.0, 6.0, 8.0] and s.to_dense().tolist() == [1.0, 2.0, 3.0, 4.0]
    return {"device": device, "a": a, "m": m, "s": s, "v": pd.Array([1.0, 1.0], device)}


# Each reaches the device by another road: operators, downloads, products, the
# decompositions' round trips, uploads and random arrays on the Device, sparse paths.
USES = {
    "elementwise": lambda o: o["a"] * 2.0,
    "array with array": lambda o: o["a"] + o["a"],
    "reflected": lambda o: 2.0 ** o["a"],
    "unary": lambda o: o["a"].exp(),
    "tolist": lambda o: o["a"].tolist(),
    "to_numpy": lambda o: o["a"].to_numpy(),
    "matmul": lambda o: o["m"].matmul(o["m"]),
    "sum": lambda o: o["a"].sum(),
    "sum_axis": lambda o: o["m"].sum_axis(0),
    "lu": lambda o: pd.lu(o["m"]),
    "svd": lambda o: pd.svd(o["m"]),
    "Array(data, device)": lambda o: pd.Array([1.0], o["device"]),
    "from_numpy": lambda o: pd.Array.from_numpy(np.ones(3, np.float32), o["device"]),
    "zeros": lambda o: pd.Array.zeros(3, o["device"]),
    "uniform_with_seed": lambda o: pd.uniform_with_seed([4], 0.0, 1.0, 1, o["device"]),
    "from_dense": lambda o: pd.SparseMatrix.from_dense(o["m"]),
    "to_dense": lambda o: o["s"].to_dense(),
    "spmv": lambda o: pd.spmv(o["s"], o["v"]),
}


def test_parent_device_is_refused_in_a_forked_child(device):
    objects = parent_objects(device)
    outcomes = in_forked_child(lambda: {name: attempt(lambda: use(objects)) for name, use in USES.items()})
    pattern = FOREIGN.format(pid=os.getpid())
    for name, (kind, text, seconds) in outcomes.items():
        assert kind == "RuntimeError", (name, kind, text)
        assert re.fullmatch(pattern, text), (name, text)
        assert seconds < 2.0, (name, seconds)
    # The parent's device, arrays and sparse matrix are untouched.
    assert (objects["a"] * 2.0).tolist() == [2.0, 4.0, 6.0, 8.0]
    assert pd.spmv(objects["s"], objects["v"]).tolist() == [3.0, 7.0]


def test_child_drops_parent_objects_and_computes_on_its_own_device(device):
    backend = device.backend_name
    objects = parent_objects(pd.Device(backend))

    def child():
        before = standin_counts() if backend == "cuda" else None
        objects.clear()  # the last references in the child: nothing may reach the driver
        gc.collect()
        after = standin_counts() if backend == "cuda" else None
        own = pd.Device(backend)
        b = pd.Array([1.0, 2.0, 3.0, 4.0], own).reshape([2, 2])
        return before, after, (b * 2.0).tolist(), b.matmul(b).tolist()

    before, after, doubled, product = in_forked_child(child)
    assert before == after
    assert doubled == [2.0, 4.0, 6.0, 8.0] and product == [7.0, 10.0, 15.0, 22.0]
    assert (objects["a"] + 1.0).tolist() == [2.0, 3.0, 4.0, 5.0]


def test_forked_child_initialises_the_cuda_driver_again(cuda_device):
    # A real driver refuses a child whose parent had initialised it; the stand-in is
    # told to, so the child's cuInit is seen and its failure is the device's error.
    def child():
        configure = ctypes.CDLL("libcuda.so.1").dravent_standin_configure
        assert configure(b"quiet,cuInit@1+=3") == 0
        return attempt(lambda: pd.Device("cuda"))[:2]

    standin_counts()  # skips unless the stand-in is the loaded driver
    assert in_forked_child(child) == ("RuntimeError", "accelerator device creation failed: cuInit -> 3")
    assert (pd.Array([1.0], pd.Device("cuda")) * 2.0).tolist() == [2.0]


def test_fork_pool_over_a_module_level_device_ends_with_the_error(device):
    backend = device.backend_name
    fork_workers.DEVICES[backend] = pd.Device(backend)
    try:
        assert fork_workers.doubled((backend, [1.0])) == [2.0]
        with multiprocessing.get_context("fork").Pool(2) as pool:
            pending = pool.map_async(fork_workers.doubled, [(backend, [1.0, 2.0])] * 4)
            with pytest.raises(RuntimeError, match=FOREIGN.format(pid=os.getpid())):
                pending.get(timeout=CHILD_DEADLINE)
        assert fork_workers.doubled((backend, [3.0])) == [6.0]
    finally:
        del fork_workers.DEVICES[backend]


@pytest.mark.parametrize("method", ["spawn", "forkserver"])
def test_spawn_and_forkserver_pools_work(method, device):
    backend = device.backend_name
    jobs = [(backend, [float(i), 1.0]) for i in range(4)]
    with multiprocessing.get_context(method).Pool(2) as pool:
        got = pool.map_async(fork_workers.doubled, jobs).get(timeout=CHILD_DEADLINE)
    assert got == [[2.0 * i, 2.0] for i in range(4)]
    assert (pd.Array([1.0, 2.0], device) * 2.0).tolist() == [2.0, 4.0]


def test_forked_child_exits_without_waiting_for_the_parents_calls(wgpu_device):
    # The parent's worker thread is inside a call that released the interpreter lock
    # when main forks; the child has no such thread, so its ordinary exit (through
    # interpreter finalisation) must not wait for it.
    code = """
        import os, sys, threading, time, warnings
        import numpy as np
        import pydravent as pd
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with a live thread
        d = pd.Device("wgpu")
        x = np.random.default_rng(0).standard_normal(300 * 300).astype(np.float32)
        m = pd.Array.from_numpy(x, d).reshape([300, 300])
        stop = False
        def work():
            while not stop:
                pd.svd(m)
        t = threading.Thread(target=work)
        t.start()
        time.sleep(0.5)
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        start = time.monotonic()
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), round(time.monotonic() - start, 1))
        stop = True
        t.join()
    """
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    code, seconds = out.stdout.split()
    assert code == "0" and float(seconds) < 10.0, out.stdout
