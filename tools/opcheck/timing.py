"""Time per call of a benchmark set: families of tools/opcheck/families.py whose cost is
their own work (not a compilation or a transfer alone), timed in one process of one build.

Each case is called twice (compiling its pipelines), then in doubling batches, each ended
by bringing the last result to the host, until the process has spent `min_cpu` CPU seconds
on it; the figure is CPU seconds of the whole process per call (lavapipe's and the
stand-in's threads included), which a shared machine's load disturbs less than wall time.
"""
import time

BENCH = {
    "wgpu": [
        "upload and download",
        "element-wise arithmetic (+ - * /)",
        "element-wise math (exp log sin cos sqrt abs neg)",
        "element-wise pow (a ** b, 2 ** a, a ** 1.7)",
        "sum", "norm_l2", "dot", "trace",
        "sum_axis and mean_axis, both axes",
        "axis-0 reductions of long columns",
        "cumsum, both axes",
        "cumsum of long lines (a long row, columns of 1000)",
        "matmul [128, 30]·[30, 2]",
        "matmul [256, 30]·[30, 2]",
        "matmul [1, 70000]·[70000, 1]",
        "matmul [65, 65]·[65, 65]",
        "matmul [128, 128]·[128, 128]",
        "matmul [257, 30]·[30, 257]",
        "batched_matmul 4 items of 65 × 65",
        "batched_matmul 1000 items of 2 × 2",
        "matpow(3) 65 × 65",
        "qr 150 × 130",
        "lu 130 × 130",
        "cholesky 130 × 130",
        "svd 65 × 65",
        "singular_values 65 × 65",
        "symmetric_eigen 65 × 65",
        "eigenvalues 65 × 65",
        "pinv 65 × 65",
        "det 65 × 65",
        "spmv, spmm and spmv_many",
        "uniform_with_seed and normal_with_seed",
    ],
    "cuda": [
        "element-wise arithmetic (+ - * /)",
        "element-wise math (exp log sin cos sqrt abs neg)",
        "sum", "norm_l2", "dot",
        "sum_axis and mean_axis, both axes",
        "cumsum, both axes",
        "matmul [128, 30]·[30, 2]",
        "matmul [1, 70000]·[70000, 1]",
        "matmul [65, 65]·[65, 65]",
        "batched_matmul 1000 items of 2 × 2",
        "matpow(3) 65 × 65",
        "qr 65 × 65",
        "lu 130 × 130",
        "cholesky 130 × 130",
        "svd 65 × 65",
        "det 65 × 65",
        "spmv, spmm and spmv_many",
    ],
}


def per_call(call, fetch, min_cpu):
    """CPU seconds per call over doubling batches until `min_cpu` is spent."""
    for _ in range(2):
        fetch(call())
    calls, batch = 0, 1
    start = time.process_time()
    spent = 0.0
    while spent < min_cpu:
        for _ in range(batch):
            result = call()
        fetch(result)
        calls += batch
        batch *= 2
        spent = time.process_time() - start
    return spent / calls


def time_cases(backend, min_cpu=0.2, only=None):
    """{case: CPU seconds per call} for the benchmark set on `backend`, in this process; a
    case the build cannot run gets the text of its error."""
    import pydravent as pd

    from opcheck import families

    device = pd.Device(backend)
    out = {}
    for name in only or BENCH[backend]:
        try:
            call = families.BY_NAME[name].make(device, backend)
            out[name] = per_call(call, families.fetch, min_cpu)
        except Exception as e:  # an operation the old build lacks, or one that fails
            out[name] = f"{type(e).__name__}: {e}"
    return out
