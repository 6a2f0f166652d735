"""Whole-process behaviour: interpreter exit while daemon threads are inside calls,
CUDA contexts destroyed on one thread while another still routes work, and many
threads sharing arrays of two CUDA devices. The first two run in child processes,
where an abort shows as the return code."""
import os
import queue
import subprocess
import sys
import textwrap
import threading

import pytest

import pydravent as pd
from ops_support import standin_counts


def run_child(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# Each loops on calls that release the interpreter lock.
BUSY_CALLS = {
    "elementwise": "(a + 1.0).tolist()",
    "matmul": "m.matmul(m).tolist()",
    "svd": "pd.svd(m)",
    "upload": "pd.Array.from_numpy(x, d); pd.Array([1.0] * 64, d)",
    "random": "pd.normal_with_seed([4096], 0.0, 1.0, 7, d)",
}


@pytest.mark.parametrize("call", sorted(BUSY_CALLS))
def test_exit_with_daemon_threads_inside_calls(device, call):
    backend = device.backend_name  # the fixture skips a backend this machine lacks
    out = run_child(f"""
        import sys, threading, time
        import numpy as np
        import pydravent as pd
        d = pd.Device({backend!r})
        a = pd.Array([1.0] * 4096, d)
        x = np.linspace(-1.0, 1.0, 256, dtype=np.float32)
        m = pd.Array.from_numpy(x, d).reshape([16, 16])
        def spin():
            while True:
                {BUSY_CALLS[call]}
        for _ in range(4):
            threading.Thread(target=spin, daemon=True).start()
        # Long enough for every thread to be inside a call, short enough that some
        # are still compiling their first kernels.
        time.sleep(0.2)
        print("leaving", flush=True)
        sys.exit(7)
    """)
    assert (out.returncode, out.stdout) == (7, "leaving\n"), out.stderr


def test_release_after_the_threads_context_was_destroyed_elsewhere(cuda_device):
    # Device 1 is made current on the main thread, then its last owner goes on a worker
    # thread; the main thread's next release must not trip over the destroyed context.
    out = run_child("""
        import threading
        import pydravent as pd
        d2 = pd.Device("cuda")
        b = pd.Array([1.0, 2.0, 3.0], d2)
        d1 = pd.Device("cuda")
        seen = []
        t = threading.Thread(target=lambda dev: seen.append(pd.Array([4.0], dev).tolist()), args=(d1,))
        del d1
        t.start(); t.join(); del t
        del b
        print(seen, (pd.Array([1.0], d2) + 1.0).tolist(), pd.Array([5.0], pd.Device("cuda")).tolist())
    """)
    assert (out.returncode, out.stdout) == (0, "[[4.0]] [2.0] [5.0]\n"), out.stderr


def test_eight_threads_share_arrays_of_two_devices(cuda_device):
    before = standin_counts()
    devices = [pd.Device("cuda"), pd.Device("cuda")]
    passed = queue.Queue()
    failures = []
    start = threading.Barrier(8)
    rounds = 24

    def check(array, expected):
        got = array.tolist()
        if got != expected:
            failures.append((got, expected))

    def worker(tid, mine):
        try:
            start.wait()
            for i in range(rounds):
                # Half the threads drop their devices halfway and only take arrays from
                # then on, so arrays outlive devices held nowhere else.
                if tid % 2 and i == rounds // 2:
                    mine.clear()
                if mine:
                    values = [float(tid * 1000 + i * 10 + k) for k in range(33)]
                    a = pd.Array(values, mine[(tid + i) % 2])
                    check(a * 2.0 + 1.0, [v * 2.0 + 1.0 for v in values])
                    passed.put((a, values))
                    del a
                try:
                    b, values = passed.get(timeout=0.05)
                except queue.Empty:
                    continue
                check(b - 1.0, [v - 1.0 for v in values])
                del b  # mostly on another thread than the one that made it
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(t, list(devices))) for t in range(8)]
    for t in threads:
        t.start()
    del devices  # the threads hold the only references now
    for t in threads:
        t.join()
    threads.clear()
    while not passed.empty():
        passed.get_nowait()
    assert failures == []
    assert standin_counts() == before
