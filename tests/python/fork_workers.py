"""Pool workers of the fork tests. They live in their own module so that workers
started by "spawn" and "forkserver" can import them."""
import pydravent as pd

# Filled by the parent before a "fork" pool starts, the way a script keeps one
# module-level device; a worker started by "spawn" or "forkserver" makes its own.
DEVICES = {}


def device(backend):
    if backend not in DEVICES:
        DEVICES[backend] = pd.Device(backend)
    return DEVICES[backend]


def doubled(job):
    backend, values = job
    return (pd.Array(values, device(backend)) * 2.0).tolist()
