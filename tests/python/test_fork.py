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
from ops_support import largest_buffer, standin_counts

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


# Calls that a check of the entry's own refuses in the parent: a size past the device's
# largest buffer (a check that reads the device's limits), a shape, a rank, an axis, an
# argument, an operand of another device. In a forked child the device is not usable
# whatever the arguments, and every entry says so before anything else.
DECOMPOSITIONS = ["cholesky", "lu", "hessenberg", "full_piv_lu", "bidiagonalize", "qr", "col_piv_qr", "svd",
                  "symmetric_eigen", "singular_values", "schur", "bunch_kaufman", "matexp", "pinv", "eigenvalues"]


def past_largest_buffer(o):
    return o["largest"] // 4 + 1


REFUSED_FIRST = {
    "zeros past the largest buffer": lambda o: pd.Array.zeros(past_largest_buffer(o), o["device"]),
    # NumPy's zeros are only reserved, never touched.
    "from_numpy past the largest buffer":
        lambda o: pd.Array.from_numpy(np.zeros(past_largest_buffer(o), np.float32), o["device"]),
    "from_numpy of a strided array": lambda o: pd.Array.from_numpy(np.ones(4, np.float32)[::2], o["device"]),
    "random array past the largest buffer": lambda o: pd.uniform_with_seed([2**40], 0.0, 1.0, 1, o["device"]),
    "random array of rank 3": lambda o: pd.normal_with_seed([1, 1, 1], 0.0, 1.0, 1, o["device"]),
    "operator on shapes that differ": lambda o: o["a"] + o["v"],
    "operator with a string": lambda o: o["a"] * "x",
    "reflected operator with a string": lambda o: "x" - o["a"],
    "three-argument pow": lambda o: pow(o["a"], 2.0, 3),
    "add on shapes that differ": lambda o: pd.add(o["a"], o["v"]),
    "matmul of a vector": lambda o: o["m"].matmul(o["a"]),
    "matmul without its argument": lambda o: o["m"].matmul(),
    "dot of lengths that differ": lambda o: pd.dot(o["a"], o["v"]),
    "kron of a vector": lambda o: o["a"].kron(o["m"]),
    "batched_matmul of matrices": lambda o: o["m"].batched_matmul(o["m"]),
    "matpow of a negative exponent": lambda o: o["m"].matpow(-1),
    "trace of a vector": lambda o: o["a"].trace(),
    "det of a vector": lambda o: o["a"].det(),
    "matrix_rank of a vector": lambda o: o["a"].matrix_rank(),
    "pinv method of a vector": lambda o: o["a"].pinv(),
    "sum_axis past the rank": lambda o: o["m"].sum_axis(2),
    "cumsum of a negative axis": lambda o: o["m"].cumsum(-1),
    **{f"{name} of a vector": (lambda o, name=name: getattr(pd, name)(o["a"])) for name in DECOMPOSITIONS},
    "from_dense of a vector": lambda o: pd.SparseMatrix.from_dense(o["a"]),
    "spmv of a length that differs": lambda o: pd.spmv(o["s"], o["a"]),
    "spmm of a vector": lambda o: pd.spmm(o["s"], o["a"]),
    "spmv_many of a vector": lambda o: pd.spmv_many(o["s"], o["a"]),
    # The child's own array beside one of the parent: the parent's device is named, not
    # a mismatch of devices.
    "a parent's operand beside the child's own":
        lambda o: pd.Array([1.0, 2.0, 3.0, 4.0], pd.Device(o["device"].backend_name)) + o["a"],
    "matmul of the child's own and a parent's":
        lambda o: pd.matmul(pd.Array([1.0, 2.0, 3.0, 4.0], pd.Device(o["device"].backend_name)).reshape([2, 2]),
                            o["m"]),
}


@pytest.mark.parametrize("call", REFUSED_FIRST.values(), ids=REFUSED_FIRST.keys())
def test_forked_child_is_refused_before_any_other_check(device, call):
    objects = parent_objects(device)
    objects["largest"] = largest_buffer(device)
    kind, text, _ = in_forked_child(lambda: attempt(lambda: call(objects)))
    assert kind == "RuntimeError" and re.fullmatch(FOREIGN.format(pid=os.getpid()), text), (kind, text)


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


def test_host_members_answer_in_a_forked_child(device):
    o = parent_objects(device)
    got = in_forked_child(lambda: (o["m"].shape, o["a"].len, o["a"].reshape([4, 1]).shape, o["s"].shape, o["s"].nnz,
                                   o["device"].backend_name))
    assert got == ([2, 2], 4, [4, 1], (2, 2), 4, device.backend_name)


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


# A parent whose threads keep the CUDA driver busy (allocations, kernels, copies) forks
# again and again; each child makes its own device and moves data through it. A fork
# that copies a lock of the driver while another thread holds it leaves the child
# waiting for good, so each child has a deadline, and the first one that misses it ends
# the run.
_BUSY_PARENT = r"""
import os, select, signal, sys, threading
import numpy as np
import pydravent as pd

forks, deadline = int(sys.argv[1]), float(sys.argv[2])
d = pd.Device("cuda")
m = pd.Array.from_numpy(np.random.default_rng(0).standard_normal(96 * 96, dtype=np.float32), d).reshape([96, 96])

def work(i):
    x = pd.Array.from_numpy(np.ones(1000 + i, np.float32), d)
    m.matmul(m)
    return (x * 2.0).sum().tolist()

for i in range(4):  # the kernels are compiled before any fork: only the driver is busy then
    work(i)
stop = threading.Event()
def busy(i):
    while not stop.is_set():
        work(i)
threads = [threading.Thread(target=busy, args=(i,)) for i in range(4)]
for t in threads:
    t.start()
for _ in range(forks):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            got = pd.Array([1.0, 2.0], pd.Device("cuda")).tolist()
            outcome = "ok" if got == [1.0, 2.0] else f"read back {got}"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        os.write(w, outcome.encode())
        os._exit(0)
    os.close(w)
    if select.select([r], [], [], deadline)[0]:
        outcome = os.read(r, 4096).decode() or "no answer"
    else:
        os.kill(pid, signal.SIGKILL)
        outcome = "hung"
    os.close(r)
    os.waitpid(pid, 0)
    print(outcome, flush=True)
    if outcome != "ok":
        break
stop.set()
for t in threads:
    t.join()
"""


def test_standin_driver_survives_forks_of_a_busy_parent(cuda_device):
    standin_counts()  # skips unless the stand-in is the loaded driver
    forks = 50
    out = subprocess.run([sys.executable, "-c", _BUSY_PARENT, str(forks), str(CHILD_DEADLINE)],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    outcomes = out.stdout.split("\n")[:-1]
    assert outcomes == ["ok"] * forks, outcomes[-1:]
