"""The operation families: one small callable per family of the surface, made on a given
device, each a call a user would make in a loop. Every product kernel and piece plan has a
family of its own (the small-output kernel at tall and wide outputs, outputs of 64q + 1 and
64q + 2 columns, whole tiles, strips and corner, batched items, matpow, kron), and so do the
decompositions whose internal products run on the device.

`make(device, backend)` builds the operands once and returns the call; the call returns what
the operation returned, and `fetch` brings that back to the host, which is where a user's
loop waits for the device. A few families are loops that never read back (`reads_back`
False): their results are dropped unread, as a user drops arrays made from the host or
intermediate results, and nothing waits for the device. A download submits work and waits
for it, which would send on and reclaim whatever the device still held from earlier calls.
Shapes stay small on CUDA, whose stand-in driver runs kernels on the CPU one to two orders of
magnitude slower than lavapipe.
"""
from dataclasses import dataclass, field
from typing import Callable

import numpy as np


class _Module:
    """pydravent, imported at the first use: the parent process that only lists the
    families runs without any build on its path."""

    def __getattr__(self, name):
        import pydravent

        return getattr(pydravent, name)


pd = _Module()

BACKENDS = ("wgpu", "cuda")


@dataclass(frozen=True)
class Family:
    name: str
    group: str
    make: Callable[[object, str], Callable[[], object]]
    # Calls of the memory loop per backend: a few hundred where a call is cheap, fewer on
    # the stand-in driver where a call costs tens of milliseconds.
    calls: dict = field(default_factory=lambda: {"wgpu": 200, "cuda": 100})
    backends: tuple = BACKENDS
    reads_back: bool = True


def fetch(result):
    """Brings a result to the host (every Array in it downloaded); returns it as NumPy."""
    if isinstance(result, pd.Array):
        return result.to_numpy()
    if isinstance(result, pd.SparseMatrix):
        return (result.shape, result.nnz)
    if isinstance(result, (tuple, list)):
        return [fetch(r) for r in result]
    return result


def upload(x, device):
    """An Array holding the float32 values of `x`, with its shape."""
    x = np.ascontiguousarray(x, dtype=np.float32)
    a = pd.Array.from_numpy(x.reshape(-1), device)
    return a if x.ndim == 1 else a.reshape(list(x.shape))


def gaussian(shape, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(np.float32)


def spd(n, seed=0):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return (g @ g.T / n + np.eye(n)).astype(np.float32)


def symmetric(n, seed=0):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return ((g + g.T) / 2).astype(np.float32)


def _per_backend(value, backend):
    return value[backend] if isinstance(value, dict) else value


FAMILIES: list[Family] = []


def family(name, group, calls=None, backends=BACKENDS, reads_back=True):
    """Registers the decorated maker as a family."""

    def register(make):
        kwargs = {"calls": calls} if calls is not None else {}
        FAMILIES.append(Family(name, group, make, backends=backends, reads_back=reads_back, **kwargs))
        return make

    return register


# Lengths per backend. The full reductions, norms, dot and trace run at 10^6 elements on
# WebGPU, the length their first calls are known at; element-wise vectors are shorter, so
# that a loop of a few hundred calls stays quick.
VECTOR = {"wgpu": 2**15, "cuda": 4096}
LONG = {"wgpu": 1_000_000, "cuda": 20_000}
SQUARE = {"wgpu": 1000, "cuda": 140}        # trace and the matrix norm
GRID = {"wgpu": (300, 200), "cuda": (60, 50)}  # axis reductions and scans


def _vectors(device, backend, n=VECTOR, count=2):
    size = _per_backend(n, backend)
    return [upload(np.random.default_rng(i).uniform(0.5, 2.0, size), device) for i in range(count)]


def _grid(device, backend):
    return upload(gaussian(GRID[backend]), device)


# ---- transfers and element-wise ----

@family("upload and download", "transfers")
def _(device, backend):
    x = gaussian(_per_backend(VECTOR, backend))
    return lambda: pd.Array.from_numpy(x, device)


@family("Array from a list, zeros, reshape, tolist", "transfers")
def _(device, backend):
    values = [float(i % 17) for i in range(1000)]
    return lambda: (pd.Array(values, device).reshape([40, 25]).tolist(), pd.Array.zeros(1000, device))


@family("element-wise arithmetic (+ - * /)", "element-wise", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    a, b = _vectors(device, backend)
    return lambda: (a + b, a - b, a * b, a / b)


@family("element-wise with a number (2 - a, a * 3, 3 / a, a ** 2)", "element-wise", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    (a,) = _vectors(device, backend, count=1)
    return lambda: (2.0 - a, a * 3.0, 3.0 / a, a**2)


@family("element-wise pow (a ** b, 2 ** a, a ** 1.7)", "element-wise", calls={"wgpu": 200, "cuda": 40})
def _(device, backend):
    a, b = _vectors(device, backend)
    return lambda: (a**b, 2.0**a, a**1.7)


@family("element-wise math (exp log sin cos sqrt abs neg)", "element-wise", calls={"wgpu": 200, "cuda": 40})
def _(device, backend):
    (a,) = _vectors(device, backend, count=1)
    return lambda: (a.exp(), a.log(), a.sin(), a.cos(), a.sqrt(), a.abs(), a.neg())


# ---- full reductions, norms, dot, trace ----

def _full(op):
    def make(device, backend):
        (a,) = _vectors(device, backend, n=LONG, count=1)
        return getattr(a, op)

    return make


_reduction_calls = {"wgpu": 200, "cuda": 40}
for _op in ("sum", "min", "max", "mean", "norm_l1", "norm_l2", "norm_max"):
    family(_op, "full reductions and norms", calls=_reduction_calls)(_full(_op))


@family("norm_l2 of a square matrix", "full reductions and norms", calls=_reduction_calls)
def _(device, backend):
    n = SQUARE[backend]
    return upload(gaussian((n, n)), device).norm_l2


@family("dot", "full reductions and norms", calls=_reduction_calls)
def _(device, backend):
    a, b = _vectors(device, backend, n=LONG)
    return lambda: a.dot(b)


@family("trace", "full reductions and norms", calls=_reduction_calls)
def _(device, backend):
    n = SQUARE[backend]
    return upload(gaussian((n, n)), device).trace


# ---- axis reductions and scans ----

@family("sum_axis and mean_axis, both axes", "axis reductions", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    a = _grid(device, backend)
    return lambda: (a.sum_axis(0), a.sum_axis(1), a.mean_axis(0), a.mean_axis(1))


@family("min_axis and max_axis, both axes", "axis reductions", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    a = _grid(device, backend)
    return lambda: (a.min_axis(0), a.min_axis(1), a.max_axis(0), a.max_axis(1))


@family("axis-0 reductions of long columns", "axis reductions", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    rows = {"wgpu": 100_000, "cuda": 20_000}[backend]
    a = upload(gaussian((rows, 3)), device)
    return lambda: (a.sum_axis(0), a.max_axis(0))


@family("cumsum, both axes", "scans", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    a = _grid(device, backend)
    return lambda: (a.cumsum(0), a.cumsum(1))


@family("cumsum of long lines (a long row, columns of 1000)", "scans", calls={"wgpu": 200, "cuda": 50})
def _(device, backend):
    long = {"wgpu": 2**18, "cuda": 2**14}[backend]
    a = upload(gaussian((1, long)), device)
    b = upload(gaussian((1000, 8)), device)
    return lambda: (a.cumsum(1), b.cumsum(0))


# ---- products: every kernel and piece plan ----
# The piece plans (small-output kernel, whole tiles, strips and corner) are WebGPU's; CUDA
# runs a tiled kernel and a split of the inner dimension, met by a few of the same shapes.

def _product(m, k, n, cuda_calls=None):
    def make(device, backend):
        a, b = upload(gaussian((m, k), 1), device), upload(gaussian((k, n), 2), device)
        return lambda: a.matmul(b)

    backends = BACKENDS if cuda_calls else ("wgpu",)
    family(f"matmul [{m}, {k}]·[{k}, {n}]", "products", calls={"wgpu": 200, "cuda": cuda_calls or 0},
           backends=backends)(make)


# The small-output kernel at tall outputs at most 48 wide, and at wide ones.
_product(32, 30, 2)
_product(64, 30, 2, cuda_calls=100)
_product(128, 30, 2, cuda_calls=100)
_product(512, 30, 2)
_product(1024, 30, 2, cuda_calls=30)
_product(2048, 30, 2)
_product(64, 30, 1)
_product(128, 30, 1)
_product(128, 30, 48, cuda_calls=40)
_product(256, 30, 2)
_product(2, 30, 128, cuda_calls=100)
_product(2, 30, 1024)
_product(1, 70_000, 1, cuda_calls=60)     # the inner dimension cut into slices; CUDA's split
# Outputs of 64q + 1 and 64q + 2 columns: whole tiles, strips and corner.
_product(64, 64, 65, cuda_calls=30)
_product(64, 64, 66)
_product(65, 65, 65, cuda_calls=30)
_product(66, 66, 66)
_product(129, 129, 129)
_product(130, 40, 130)
# Whole tiles only, and strips wider than a rest of two.
_product(64, 64, 64, cuda_calls=30)
_product(128, 128, 128)
_product(80, 80, 80)
_product(200, 50, 200)
_product(257, 30, 257)


def _batched(items, s, cuda_items=None, cuda_calls=0):
    def make(device, backend):
        count = items if backend == "wgpu" else cuda_items
        a = upload(gaussian((count, s, s), 1), device)
        b = upload(gaussian((count, s, s), 2), device)
        return lambda: a.batched_matmul(b)

    backends = BACKENDS if cuda_calls else ("wgpu",)
    family(f"batched_matmul {items} items of {s} × {s}", "products", calls={"wgpu": 200, "cuda": cuda_calls},
           backends=backends)(make)


_batched(4, 65, cuda_items=2, cuda_calls=15)
_batched(4, 64)
_batched(1000, 2, cuda_items=50, cuda_calls=50)


def _matpow(s, cuda_calls=0):
    def make(device, backend):
        a = upload(gaussian((s, s)) / np.float32(np.sqrt(s)), device)
        return lambda: a.matpow(3)

    backends = BACKENDS if cuda_calls else ("wgpu",)
    family(f"matpow(3) {s} × {s}", "products", calls={"wgpu": 200, "cuda": cuda_calls}, backends=backends)(make)


_matpow(65, cuda_calls=15)
_matpow(64)


@family("kron [8, 8]⊗[9, 7]", "products", calls={"wgpu": 200, "cuda": 100})
def _(device, backend):
    a, b = upload(gaussian((8, 8)), device), upload(gaussian((9, 7)), device)
    return lambda: a.kron(b)


# ---- decompositions (their internal products included) ----

def _decomposition(name, build, call, calls, backends=BACKENDS):
    """`call` is a module function's name, or a function of the operand."""

    def make(device, backend):
        a = upload(build(), device)
        fn = getattr(pd, call) if isinstance(call, str) else call
        return lambda: fn(a)

    family(name, "decompositions", calls=calls, backends=backends)(make)


# Blocked on the device: LU, Cholesky and QR (GEMM updates and the formation of Q).
_decomposition("qr 65 × 65", lambda: gaussian((65, 65)), "qr", {"wgpu": 200, "cuda": 15})
_decomposition("qr 64 × 64", lambda: gaussian((64, 64)), "qr", {"wgpu": 200, "cuda": 20})
# Past 128 columns WebGPU's QR takes its blocked route; a call costs half a second on the
# stand-in, where the route is the same as at 65.
_decomposition("qr 150 × 130", lambda: gaussian((150, 130)), "qr", {"wgpu": 60}, backends=("wgpu",))
_decomposition("lu 65 × 65", lambda: gaussian((65, 65)), "lu", {"wgpu": 200, "cuda": 100})
_decomposition("lu 130 × 130", lambda: gaussian((130, 130)), "lu", {"wgpu": 100, "cuda": 20})
_decomposition("cholesky 65 × 65", lambda: spd(65), "cholesky", {"wgpu": 200, "cuda": 100})
_decomposition("cholesky 130 × 130", lambda: spd(130), "cholesky", {"wgpu": 150, "cuda": 50})
# On the host, factors uploaded (det's elimination runs on the device on CUDA).
_host = {"wgpu": 200, "cuda": 100}
_decomposition("full_piv_lu 65 × 65", lambda: gaussian((65, 65)), "full_piv_lu", _host)
_decomposition("col_piv_qr 65 × 65", lambda: gaussian((65, 65)), "col_piv_qr", _host)
_decomposition("bunch_kaufman 65 × 65", lambda: symmetric(65), "bunch_kaufman", _host)
_decomposition("svd 65 × 65", lambda: gaussian((65, 65)), "svd", _host)
_decomposition("singular_values 65 × 65", lambda: gaussian((65, 65)), "singular_values", _host)
_decomposition("symmetric_eigen 65 × 65", lambda: symmetric(65), "symmetric_eigen", _host)
_decomposition("eigenvalues 65 × 65", lambda: gaussian((65, 65)), "eigenvalues", _host)
_decomposition("schur 65 × 65", lambda: gaussian((65, 65)), "schur", _host)
_decomposition("hessenberg 65 × 65", lambda: gaussian((65, 65)), "hessenberg", _host)
_decomposition("bidiagonalize 65 × 65", lambda: gaussian((65, 65)), "bidiagonalize", _host)
_decomposition("det 65 × 65", lambda: gaussian((65, 65)), lambda a: a.det(), {"wgpu": 200, "cuda": 50})
_decomposition("matrix_rank 65 × 65", lambda: gaussian((65, 65)), lambda a: a.matrix_rank(), _host)
_decomposition("pinv 65 × 65", lambda: gaussian((65, 65)), "pinv", _host)
_decomposition("matexp 65 × 65", lambda: gaussian((65, 65)) / np.float32(8), "matexp", _host)


# ---- sparse and random ----

def _sparse_dense(shape):
    x = gaussian(shape)
    x[np.random.default_rng(5).random(shape) > 0.05] = 0.0
    return x


@family("SparseMatrix.from_dense and to_dense", "sparse")
def _(device, backend):
    d = upload(_sparse_dense(GRID[backend]), device)
    return lambda: pd.SparseMatrix.from_dense(d).to_dense()


@family("spmv, spmm and spmv_many", "sparse", calls={"wgpu": 200, "cuda": 60})
def _(device, backend):
    rows, cols = GRID[backend]
    s = pd.SparseMatrix.from_dense(upload(_sparse_dense((rows, cols)), device))
    x = upload(gaussian(cols), device)
    b = upload(gaussian((cols, 8)), device)
    return lambda: (pd.spmv(s, x), pd.spmm(s, b), pd.spmv_many(s, b))


@family("uniform_with_seed and normal_with_seed", "random")
def _(device, backend):
    n = _per_backend(VECTOR, backend)
    return lambda: (pd.uniform_with_seed([n], -1.0, 1.0, 7, device), pd.normal_with_seed([n], 0.0, 1.0, 7, device))


# ---- loops that never read back ----
# Each call makes arrays of 100,000 elements (400 KB) and drops them unread: a call that kept
# its arrays until some later download or dispatch would grow a loop of 200 calls by 80 MB or
# more, ten times the resident-set limit.

UNREAD = 100_000


# Uploads from NumPy come faster than lavapipe copies them into place: the writes a loop
# sends on must not outrun the device, where a list's conversion would pace them.
@family("from_numpy, dropped unread", "never read back", reads_back=False)
def _(device, backend):
    x = gaussian(UNREAD)
    return lambda: pd.Array.from_numpy(x, device)


@family("Array from a list, dropped unread", "never read back", reads_back=False)
def _(device, backend):
    values = gaussian(UNREAD).tolist()
    return lambda: pd.Array(values, device)


@family("uniform_with_seed and normal_with_seed, dropped unread", "never read back", reads_back=False)
def _(device, backend):
    return lambda: (pd.uniform_with_seed([UNREAD], -1.0, 1.0, 7, device),
                    pd.normal_with_seed([UNREAD], 0.0, 1.0, 7, device))


@family("a + b, exp, matmul, sum and sum_axis, dropped unread", "never read back", reads_back=False,
        calls={"wgpu": 200, "cuda": 40})
def _(device, backend):
    a, b = _vectors(device, backend, n={"wgpu": UNREAD, "cuda": 20_000})
    s = {"wgpu": 96, "cuda": 48}[backend]
    m = upload(gaussian((s, s)), device)
    return lambda: (a + b, a.exp(), m.matmul(m), a.sum(), m.sum_axis(0))


BY_NAME = {f.name: f for f in FAMILIES}


def families_for(backend, names=None):
    """The families that run on `backend`, all or those named."""
    chosen = FAMILIES if names is None else [BY_NAME[n] for n in names]
    return [f for f in chosen if backend in f.backends]
