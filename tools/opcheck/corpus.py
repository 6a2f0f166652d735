"""The fixed corpus two builds are compared on.

- Bits cases: products of every kernel and piece plan, reductions, scans, element-wise
  math, decompositions, sparse and random, on Gaussian operands; the two builds' outputs
  are compared bit for bit.
- Accuracy cases: structured and graded operands (rows and columns graded over 2^60 to
  2^140, diagonals and triangles whose values span the float32 range, copies, entries near
  the float32 maximum beside subnormal ones, and the graded cases singular values once went
  wrong on), each run through the operations it is meaningful for; each output gets an
  error against float64 on the same float32 input, and the builds' errors are compared.

The worker (`run_corpus`) runs every case on one backend and saves the outputs; the parent
(`errors_of`) computes the float64 references and the errors from the same inputs.
"""
import math
from dataclasses import dataclass
from typing import Callable

import numpy as np

from opcheck.families import BACKENDS, gaussian, pd, spd, symmetric, upload

F32_MAX = float(np.finfo(np.float32).max)
ULP = 2.0**-23


@dataclass(frozen=True)
class Case:
    name: str
    kind: str                      # "bits" or "accuracy"
    inputs: Callable[[], list]     # the float32 operands
    run: Callable                  # (device, operands as Arrays) -> result
    # accuracy: (outputs, float64 operands) -> {measure: error}
    errors: Callable | None = None
    backends: tuple = BACKENDS
    tiny: bool = False             # part of the small corpus of the self-check


CASES: list[Case] = []


def _case(*args, **kwargs):
    CASES.append(Case(*args, **kwargs))


def outputs_of(result):
    """A result as a list of NumPy arrays (Arrays downloaded in their shapes)."""
    if isinstance(result, pd.Array):
        return [result.to_numpy().reshape(result.shape)]
    if isinstance(result, tuple):
        return [o for r in result for o in outputs_of(r)]
    return [np.asarray(result)]


# ---- bits ----

def _bits(name, inputs, run, backends=BACKENDS, tiny=False):
    _case(name, "bits", inputs, run, backends=backends, tiny=tiny)


def _sized(wgpu, cuda):
    """Two variants of a case: the WebGPU size, and a smaller one for the stand-in."""
    return (wgpu, ("wgpu",)), (cuda, ("cuda",))


for (m, k, n), be in [*_sized((65, 65, 65), (65, 65, 65)), *_sized((128, 30, 2), (128, 30, 2)),
                      *_sized((64, 64, 64), (64, 64, 64)), *_sized((100, 300, 97), (40, 300, 37)),
                      *_sized((1, 70_000, 1), (1, 5000, 1)), ((200, 50, 200), ("wgpu",)),
                      ((2, 30, 1024), ("wgpu",)), ((130, 40, 130), ("wgpu",)), ((1024, 30, 2), ("wgpu",))]:
    _bits(f"matmul [{m}, {k}]·[{k}, {n}]", lambda m=m, k=k, n=n: [gaussian((m, k), 1), gaussian((k, n), 2)],
          lambda d, a, b: a.matmul(b), be, tiny=(m, k, n) == (65, 65, 65))

for items, s, be in [(3, 65, ("wgpu",)), (2, 33, ("cuda",)), (500, 3, BACKENDS)]:
    _bits(f"batched_matmul {items} items of {s} × {s}",
          lambda items=items, s=s: [gaussian((items, s, s), 1), gaussian((items, s, s), 2)],
          lambda d, a, b: a.batched_matmul(b), be)
for s, be in [(65, ("wgpu",)), (33, ("cuda",))]:
    _bits(f"matpow(3) {s} × {s}", lambda s=s: [gaussian((s, s)) / np.float32(math.sqrt(s))],
          lambda d, a: a.matpow(3), be)
_bits("kron [8, 8]⊗[9, 7]", lambda: [gaussian((8, 8)), gaussian((9, 7))], lambda d, a, b: a.kron(b))

for n, be in _sized(100_000, 10_000):
    for op in ("sum", "min", "max", "mean", "norm_l1", "norm_l2", "norm_max"):
        _bits(f"{op} of {n}", lambda n=n: [gaussian(n, 3)], lambda d, a, op=op: getattr(a, op)(), be,
              tiny=(op == "sum" and n == 10_000))
    _bits(f"dot of {n}", lambda n=n: [gaussian(n, 3), gaussian(n, 4)], lambda d, a, b: a.dot(b), be)
for (r, c), be in _sized((300, 200), (60, 50)):
    _bits(f"norm_l1, norm_l2, norm_max of [{r}, {c}], trace of [{r}, {r}]",
          lambda r=r, c=c: [gaussian((r, c), 5), gaussian((r, r), 5)],
          lambda d, a, sq: (a.norm_l1(), a.norm_l2(), a.norm_max(), sq.trace()), be)
    _bits(f"axis reductions of [{r}, {c}]", lambda r=r, c=c: [gaussian((r, c), 6)],
          lambda d, a: tuple(getattr(a, op)(ax) for op in ("sum_axis", "mean_axis", "min_axis", "max_axis")
                             for ax in (0, 1)), be)
    _bits(f"cumsum of [{r}, {c}], both axes", lambda r=r, c=c: [gaussian((r, c), 7)],
          lambda d, a: (a.cumsum(0), a.cumsum(1)), be, tiny=(r == 60))
for rows, be in _sized(100_000, 20_000):
    _bits(f"axis-0 reductions of [{rows}, 3]", lambda rows=rows: [gaussian((rows, 3), 8)],
          lambda d, a: (a.sum_axis(0), a.mean_axis(0), a.max_axis(0)), be)
for n, be in _sized(2**18, 2**14):
    _bits(f"cumsum of [1, {n}]", lambda n=n: [gaussian((1, n), 9)], lambda d, a: a.cumsum(1), be)
_bits("cumsum of [1000, 16] down the columns", lambda: [gaussian((1000, 16), 10)], lambda d, a: a.cumsum(0))


def _math_operands():
    r = np.random.default_rng(11)
    return [np.exp(r.uniform(-80, 80, 4096)).astype(np.float32), r.uniform(-20, 20, 4096).astype(np.float32)]


_bits("exp log sin cos sqrt abs neg, ** of 4096", _math_operands,
      lambda d, a, b: (b.exp(), a.log(), b.sin(), b.cos(), a.sqrt(), b.abs(), b.neg(), a**b, 2.0**b, a**0.3))

for s, be in [(65, BACKENDS), (130, ("wgpu",))]:
    _bits(f"lu {s} × {s}", lambda s=s: [gaussian((s, s), 12)], lambda d, a: pd.lu(a), be)
    _bits(f"qr {s} × {s}", lambda s=s: [gaussian((s, s), 13)], lambda d, a: pd.qr(a), be)
    _bits(f"cholesky {s} × {s}", lambda s=s: [spd(s, 14)], lambda d, a: pd.cholesky(a), be)
_bits("qr 150 × 130", lambda: [gaussian((150, 130), 15)], lambda d, a: pd.qr(a))
for op in ("full_piv_lu", "col_piv_qr", "svd", "singular_values", "eigenvalues", "schur", "hessenberg",
           "bidiagonalize", "pinv"):
    _bits(f"{op} 40 × 40", lambda: [gaussian((40, 40), 16)], lambda d, a, op=op: getattr(pd, op)(a),
          tiny=(op == "singular_values"))
for op in ("bunch_kaufman", "symmetric_eigen"):
    _bits(f"{op} 40 × 40", lambda: [symmetric(40, 17)], lambda d, a, op=op: getattr(pd, op)(a))
_bits("det and matrix_rank 40 × 40", lambda: [gaussian((40, 40), 18)], lambda d, a: (a.det(), a.matrix_rank()))
_bits("matexp 40 × 40", lambda: [gaussian((40, 40), 19) / np.float32(8)], lambda d, a: pd.matexp(a))


def _sparse_operands():
    x = gaussian((120, 90), 20)
    x[np.random.default_rng(21).random(x.shape) > 0.08] = 0
    return [x, gaussian(90, 22), gaussian((90, 6), 23)]


_bits("spmv, spmm, spmv_many [120, 90]", _sparse_operands,
      lambda d, a, x, b: (lambda s: (pd.spmv(s, x), pd.spmm(s, b), pd.spmv_many(s, b)))(pd.SparseMatrix.from_dense(a)))
_bits("uniform_with_seed and normal_with_seed", lambda: [],
      lambda d: (pd.uniform_with_seed([1000], -2.0, 3.0, 42, d), pd.normal_with_seed([30, 40], 1.0, 2.0, 43, d)))


# ---- accuracy: error measures against float64 ----

def rel_err(got, ref, scale):
    """max |got - ref| / scale over the elements with scale > 0; a non-finite output
    counts 0 where float64 rounded to float32 gives the same infinity, else inf."""
    got = np.asarray(got, np.float64)
    ref = np.broadcast_to(np.asarray(ref, np.float64), got.shape)
    scale = np.broadcast_to(np.asarray(scale, np.float64), got.shape)
    with np.errstate(all="ignore"):
        ref32 = ref.astype(np.float32).astype(np.float64)
        bad = ~np.isfinite(got)
        if np.any(bad & ~(got == ref32)):
            return math.inf
        keep = ~bad & (scale > 0)
        if not np.any(keep):
            return 0.0
        e = np.abs(got[keep] - ref[keep]) / scale[keep]
    return float(np.max(e)) if e.size else 0.0


def module_rank_tolerance(m, n):
    return 0.0 if max(m, n) <= 1 else 4.5 * math.log2(max(m, n)) * ULP


def rank64(a):
    s = np.linalg.svd(a, compute_uv=False)
    if s.size == 0 or s[0] == 0:
        return 0
    return int(np.sum(s > module_rank_tolerance(*a.shape) * s[0]))


def pinv64(a):
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    keep = s > module_rank_tolerance(*a.shape) * (s[0] if s.size else 0)
    return (vt[keep].T / s[keep]) @ u[:, keep].T


def jacobi_singular_values(x):
    """Singular values of the columns of `x` by one-sided Jacobi in float64: each to high
    relative accuracy where `x` is a well-conditioned matrix times a diagonal scaling of its
    columns, however wide the scaling (LAPACK's bidiagonal route gives them only to
    2^-52 of the largest)."""
    x = np.array(x, np.float64)
    n = x.shape[1]
    for _ in range(60):
        rotated = False
        for i in range(n - 1):
            for j in range(i + 1, n):
                a, b, c = x[:, i] @ x[:, i], x[:, j] @ x[:, j], x[:, i] @ x[:, j]
                if c == 0 or abs(c) <= 1e-15 * math.sqrt(a * b):
                    continue
                rotated = True
                zeta = (b - a) / (2 * c)
                t = (1.0 if zeta >= 0 else -1.0) / (abs(zeta) + math.hypot(1.0, zeta))
                cs = 1 / math.sqrt(1 + t * t)
                sn = cs * t
                xi = x[:, i].copy()
                x[:, i] = cs * xi - sn * x[:, j]
                x[:, j] = sn * xi + cs * x[:, j]
        if not rotated:
            break
    return np.sort(np.linalg.norm(x, axis=0))[::-1]


_reference_cache = {}


def reference_singular_values(a, graded=None):
    """Float64 singular values of `a`: LAPACK's, or with `graded` ("rows" or "columns":
    which side of `a` carries a scaling) one-sided Jacobi's on the scaled side."""
    key = (a.tobytes(), a.shape, graded)
    if key not in _reference_cache:
        if graded is None:
            s = np.linalg.svd(a, compute_uv=False)
        else:
            s = jacobi_singular_values(a.T if graded == "rows" else a)[: min(a.shape)]
        _reference_cache[key] = s
    return _reference_cache[key]


def _singular_value_errors(s, a, graded):
    ref = reference_singular_values(a, graded)
    out = {"σ vs σ_max": rel_err(s, ref, ref[0]) if ref[0] > 0 else 0.0}
    if graded:
        out["σ_i vs σ_i"] = rel_err(s, ref, np.where(ref > ref[0] * 1e-300, ref, 0))
    return out


def _matched_eigen_error(got, ref):
    """Largest distance from a float64 eigenvalue to the nearest computed one, over the
    largest magnitude."""
    got, ref = np.asarray(got, np.complex128).ravel(), np.asarray(ref, np.complex128).ravel()
    if not np.all(np.isfinite(got)):
        return math.inf
    scale = np.max(np.abs(ref)) if ref.size else 0
    if scale == 0:
        return float(np.max(np.abs(got))) if got.size else 0.0
    return float(max(np.min(np.abs(got - r)) for r in ref) / scale)


def _row_backward(residual, bound):
    """max over rows of ||residual row||_1 / ||bound row||_1."""
    num = np.sum(np.abs(residual), axis=1)
    den = np.sum(np.abs(bound), axis=1)
    with np.errstate(all="ignore"):
        r = np.where(den > 0, num / np.where(den > 0, den, 1), np.where(num > 0, math.inf, 0))
    return float(np.max(r)) if r.size else 0.0


def _finite(*arrays):
    return all(np.all(np.isfinite(np.asarray(x, np.float64))) for x in arrays)


def _matrix_measures(name, a32, graded=None, square_ops=True, qr_ok=True, product=True):
    """The accuracy cases of one general matrix. `graded` ("rows" or "columns") says which
    side carries a scaling that determines every singular value to high relative accuracy:
    those are then also measured each against itself."""
    m, n = a32.shape
    inputs = lambda: [a32]

    def sv(outs, ops):
        return _singular_value_errors(outs[0], ops[0], graded)

    _case(f"singular_values · {name}", "accuracy", inputs, lambda d, a: pd.singular_values(a), sv,
          tiny=bool(graded) and m <= 8)
    _case(f"matrix_rank · {name}", "accuracy", inputs, lambda d, a: a.matrix_rank(),
          lambda outs, ops: {"|rank - float64 rank|": float(abs(int(outs[0]) - rank64(ops[0])))})

    def svd_err(outs, ops):
        u, s, vt = (np.asarray(o, np.float64) for o in outs)
        a = ops[0]
        if not _finite(u, s, vt):
            return {"‖A − U·S·Vᵀ‖ / ‖A‖": math.inf}
        return {"‖A − U·S·Vᵀ‖ / ‖A‖": float(np.linalg.norm(a - (u * s) @ vt) / np.linalg.norm(a)),
                **{k.replace("σ", "svd σ"): v for k, v in _singular_value_errors(s, a, graded).items()}}

    _case(f"svd · {name}", "accuracy", inputs, lambda d, a: pd.svd(a), svd_err)

    def pinv_err(outs, ops):
        ref = pinv64(ops[0])
        got = np.asarray(outs[0], np.float64)
        if not _finite(got):
            return {"‖P − P64‖ / ‖P64‖": math.inf}
        return {"‖P − P64‖ / ‖P64‖": float(np.linalg.norm(got - ref) / max(np.linalg.norm(ref), 1e-300))}

    _case(f"pinv · {name}", "accuracy", inputs, lambda d, a: pd.pinv(a), pinv_err)

    if product:
        b32 = gaussian((n, 6), 31)

        def prod_err(outs, ops):
            a, b = ops
            return {"componentwise / (|A|·|B|)": rel_err(outs[0], a @ b, np.abs(a) @ np.abs(b))}

        _case(f"matmul · {name} · Gaussian", "accuracy", lambda: [a32, b32], lambda d, a, b: a.matmul(b), prod_err)

    if qr_ok and m >= n:
        def qr_err(outs, ops):
            q, r = (np.asarray(o, np.float64) for o in outs)
            a = ops[0]
            if not _finite(q, r):
                return {"columns ‖A − QR‖ / ‖A‖": math.inf}
            res = np.linalg.norm(a - q @ r, axis=0)
            col = np.linalg.norm(a, axis=0)
            with np.errstate(all="ignore"):
                e = np.where(col > 0, res / np.where(col > 0, col, 1), 0)
            return {"columns ‖A − QR‖ / ‖A‖": float(np.max(e)),
                    "‖QᵀQ − I‖": float(np.max(np.abs(q.T @ q - np.eye(q.shape[1]))))}

        _case(f"qr · {name}", "accuracy", inputs, lambda d, a: pd.qr(a), qr_err)

    if square_ops and m == n:
        def det_err(outs, ops):
            d = float(np.asarray(outs[0]).ravel()[0])
            sign, logdet = np.linalg.slogdet(ops[0])
            if sign == 0:
                return {"det relative": 0.0 if d == 0 else math.inf}
            if logdet > math.log(F32_MAX):
                return {"det relative": 0.0 if d == sign * math.inf else math.inf}
            if logdet < math.log(2.0**-149):
                return {"det relative": 0.0 if abs(d) <= 2.0**-149 else math.inf}
            ref = sign * math.exp(logdet)
            return {"det relative": abs(d - ref) / abs(ref)}

        _case(f"det · {name}", "accuracy", inputs, lambda d, a: a.det(), det_err)

        def lu_err(outs, ops):
            l, u, perm = outs
            l, u = np.asarray(l, np.float64), np.asarray(u, np.float64)
            a = ops[0][np.asarray(perm, np.int64)]
            if not _finite(l, u):
                return {"rows ‖PA − LU‖ / ‖|L||U|‖": math.inf}
            return {"rows ‖PA − LU‖ / ‖|L||U|‖": _row_backward(a - l @ u, np.abs(l) @ np.abs(u))}

        _case(f"lu · {name}", "accuracy", inputs, lambda d, a: pd.lu(a), lu_err)

        _case(f"eigenvalues · {name}", "accuracy", inputs, lambda d, a: pd.eigenvalues(a),
              lambda outs, ops: {"eigenvalues / max|λ|": _matched_eigen_error(outs[0], np.linalg.eigvals(ops[0]))})


def _symmetric_measures(name, a32):
    inputs = lambda: [a32]

    def chol_err(outs, ops):
        l = np.asarray(outs[0], np.float64)
        a = ops[0]
        if not _finite(l):
            return {"|A − LLᵀ| / √(aᵢᵢaⱼⱼ)": math.inf}
        d = np.sqrt(np.abs(np.diag(a)))
        return {"|A − LLᵀ| / √(aᵢᵢaⱼⱼ)": rel_err(l @ l.T, a, np.outer(d, d))}

    _case(f"cholesky · {name}", "accuracy", inputs, lambda d, a: pd.cholesky(a), chol_err)

    def eig_err(outs, ops):
        # Positive definite and graded symmetrically: the squares of the singular values of
        # its Cholesky factor, which Jacobi gets to high relative accuracy.
        w = np.asarray(outs[0], np.float64)
        ref = np.sort(jacobi_singular_values(np.linalg.cholesky(ops[0]).T) ** 2)
        order = np.sort(w)
        return {"λ vs max|λ|": rel_err(order, ref, np.max(np.abs(ref))),
                "λ_i vs λ_i": rel_err(order, ref, np.abs(ref))}

    _case(f"symmetric_eigen · {name}", "accuracy", inputs, lambda d, a: pd.symmetric_eigen(a), eig_err)


def _vector_measures(name, x32, y32):
    inputs = lambda: [x32]

    def red(op, ref_fn, scale_fn):
        return lambda outs, ops: {f"{op} relative": rel_err(np.asarray(outs[0]).ravel()[:1], ref_fn(ops[0]),
                                                            scale_fn(ops[0]))}

    n = x32.size
    abs_sum = lambda x: np.sum(np.abs(x))
    for op, ref, scale in [
        ("sum", np.sum, abs_sum),
        ("mean", np.mean, lambda x: abs_sum(x) / n),
        ("norm_l1", abs_sum, abs_sum),
        ("norm_l2", np.linalg.norm, np.linalg.norm),
        ("norm_max", lambda x: np.max(np.abs(x)), lambda x: np.max(np.abs(x))),
        ("min", np.min, lambda x: np.abs(np.min(x))),
        ("max", np.max, lambda x: np.abs(np.max(x))),
    ]:
        _case(f"{op} · {name}", "accuracy", inputs, lambda d, a, op=op: getattr(a, op)(), red(op, ref, scale))
    _case(f"dot · {name}", "accuracy", lambda: [x32, y32], lambda d, a, b: a.dot(b),
          lambda outs, ops: {"dot / Σ|xy|": rel_err(np.asarray(outs[0]).ravel()[:1], np.dot(*ops),
                                                     np.sum(np.abs(ops[0] * ops[1])))})
    _case(f"cumsum · {name}", "accuracy", lambda: [x32.reshape(1, -1)], lambda d, a: a.cumsum(1),
          lambda outs, ops: {"prefix / Σ|x|": rel_err(np.asarray(outs[0]).ravel(), np.cumsum(ops[0].ravel()),
                                                      np.cumsum(np.abs(ops[0].ravel())))})


def _graded(shape, lo, hi, axis, order="descending", seed=30):
    g = np.random.default_rng(seed).standard_normal(shape)
    e = np.linspace(hi, lo, shape[axis])
    if order == "random":
        e = np.random.default_rng(seed + 1).permutation(e)
    s = 2.0**e
    return (g * (s[:, None] if axis == 0 else s[None, :])).astype(np.float32)


def _build_accuracy_corpus():
    # Rows and columns graded over spans of 2^60 to 2^140, downwards, upwards and shuffled.
    for lo, hi in [(-60, 0), (-100, 0), (-140, 0), (0, 60), (0, 100), (-40, 100)]:
        for axis, what in ((0, "rows"), (1, "columns")):
            _matrix_measures(f"{what} graded 2^{hi}…2^{lo} [32, 32]", _graded((32, 32), lo, hi, axis), what)
    for axis, what in ((0, "rows"), (1, "columns")):
        _matrix_measures(f"{what} graded 2^0…2^-120 in shuffled order [32, 32]",
                         _graded((32, 32), -120, 0, axis, "random"), what)
    _matrix_measures("rows graded 2^0…2^-90 [60, 20]", _graded((60, 20), -90, 0, 0), "rows")
    # A row about 2^63 below the other, and its neighbours.
    g = np.abs(np.random.default_rng(40).standard_normal(300))
    h = np.abs(np.random.default_rng(41).standard_normal(300))
    for e in (50, 63, 70, 80):
        two = np.stack([g * 2.0**-e, g]).astype(np.float32)
        _matrix_measures(f"[|g|·2^-{e}; |g|] [2, 300]", two, square_ops=False)
        _matrix_measures(f"[|g|·2^-{e}; |g|]ᵀ [300, 2]", np.ascontiguousarray(two.T), square_ops=False)
        _matrix_measures(f"[|g|·2^-{e}; |h|] [2, 300]", np.stack([g * 2.0**-e, h]).astype(np.float32),
                         square_ops=False, graded="rows")
    _matrix_measures("[[7e-20, 0], [2e-19, 1]]", np.array([[7e-20, 0], [2e-19, 1]], np.float32), "rows")
    x = np.random.default_rng(42).standard_normal(200)
    y = np.random.default_rng(43).standard_normal(200)
    _matrix_measures("columns [x·2^-63.34, x, x + 1e-4·y] [200, 3]",
                     np.stack([x * 2.0**-63.34, x, x + 1e-4 * y], axis=1).astype(np.float32))
    # Diagonals spanning the range, in order and permuted; triangles with graded rows.
    span = np.logspace(np.log10(3e38), np.log10(1e-45), 20)
    _matrix_measures("diagonal 3e38…1e-45 [20, 20]", np.diag(span).astype(np.float32), "rows", product=False)
    perm = np.random.default_rng(44).permutation(20)
    _matrix_measures("diagonal 3e38…1e-45 permuted [20, 20]", np.diag(span[perm]).astype(np.float32),
                     "rows", product=False)
    _matrix_measures("diag(3e38, 1e-10)", np.diag([3e38, 1e-10]).astype(np.float32), "rows", product=False)
    _matrix_measures("diag(1e20, 1e-30)", np.diag([1e20, 1e-30]).astype(np.float32), "rows")
    steps = np.diag(2.0 ** -np.arange(0, 141, 10)).astype(np.float32)
    _matrix_measures("diag(2^0, 2^-10, …, 2^-140) rows permuted [15, 15]",
                     steps[np.random.default_rng(45).permutation(15)], "rows")
    lower = np.tril(np.random.default_rng(46).standard_normal((15, 15)) + 3 * np.eye(15))
    _matrix_measures("lower triangle, rows 2^0…2^-140 [15, 15]",
                     (lower * 2.0 ** -np.arange(0, 141, 10)[:, None]).astype(np.float32), "rows")
    upper = np.triu(np.random.default_rng(47).standard_normal((15, 15)) + 3 * np.eye(15))
    _matrix_measures("upper triangle, columns 2^60…2^-60 [15, 15]",
                     (upper * 2.0 ** np.linspace(60, -60, 15)[None, :]).astype(np.float32), "columns")
    # Copies.
    col = np.random.default_rng(48).standard_normal((300, 1))
    _matrix_measures("copies of a column [300, 4]", np.repeat(col, 4, axis=1).astype(np.float32), qr_ok=False)
    _matrix_measures("copies of a row [4, 300]", np.repeat(col.T, 4, axis=0).astype(np.float32))
    _matrix_measures("ones [40, 40]", np.ones((40, 40), np.float32), qr_ok=False, square_ops=False)
    # Entries near the float32 maximum beside subnormal ones.
    r = np.random.default_rng(49)
    near = (r.uniform(-1e-40, 1e-40, (20, 20))).astype(np.float32)
    near[:, 0] = r.uniform(1e37, 3e37, 20)
    near[3, 5] = 2.5e38
    _matrix_measures("entries near 3e38 beside subnormals [20, 20]", near, product=False)

    # Symmetric positive definite matrices graded by D·M·D, and a diagonal spanning the range.
    m = spd(24, 50).astype(np.float64)
    for e in (60, 100, 140):
        dvec = 2.0 ** np.linspace(0, -e / 2, 24)
        _symmetric_measures(f"D·M·D, D 2^0…2^-{e // 2} [24, 24]", (dvec[:, None] * m * dvec[None, :]).astype(np.float32))
    _symmetric_measures("diagonal 1e19…1e-19 [20, 20]", np.diag(np.logspace(19, -19, 20)).astype(np.float32))

    # Vectors: graded, and entries near the maximum beside subnormal ones.
    n = 4096
    for lo, hi in [(-60, 0), (-140, 0), (0, 100)]:
        v = (np.random.default_rng(51).standard_normal(n) * 2.0 ** np.linspace(hi, lo, n)).astype(np.float32)
        w = np.random.default_rng(52).standard_normal(n).astype(np.float32)
        _vector_measures(f"vector graded 2^{hi}…2^{lo} [{n}]", v, w)
    v = np.random.default_rng(53).uniform(-1e-40, 1e-40, n).astype(np.float32)
    v[::97] = np.random.default_rng(54).uniform(-3e34, 3e34, v[::97].size)
    w = np.random.default_rng(55).uniform(-1, 1, n).astype(np.float32)
    _vector_measures(f"vector near 3e34 beside subnormals [{n}]", v, w)


_build_accuracy_corpus()


def cases_for(backend, tiny=False, kinds=("bits", "accuracy")):
    return [c for c in CASES if backend in c.backends and c.kind in kinds and (c.tiny or not tiny)]


# ---- the worker side ----

def run_corpus(backend, out_path, tiny=False, kinds=("bits", "accuracy")):
    """Runs every case on `backend`; saves each case's outputs as `<case>#<i>` in an .npz
    and returns {"errors": {case: message}, "cases": count}."""
    device = pd.Device(backend)
    arrays, errors = {}, {}
    cases = cases_for(backend, tiny, kinds)
    for case in cases:
        try:
            ops = [upload(x, device) for x in case.inputs()]
            outs = outputs_of(case.run(device, *ops))
        except Exception as e:  # the message is the result: builds are compared on it
            errors[case.name] = f"{type(e).__name__}: {e}"
            continue
        for i, o in enumerate(outs):
            arrays[f"{case.name}#{i}"] = o
    np.savez(out_path, **arrays)
    return {"errors": errors, "cases": len(cases)}


# ---- the parent side ----

def load_outputs(path, errors, backend, tiny=False, kinds=("bits", "accuracy")):
    """{case name: list of arrays, or the error text} from a worker's .npz."""
    data = np.load(path)
    by_case = {}
    for key in data.files:
        name, i = key.rsplit("#", 1)
        by_case.setdefault(name, {})[int(i)] = data[key]
    out = {}
    for case in cases_for(backend, tiny, kinds):
        if case.name in errors:
            out[case.name] = errors[case.name]
        else:
            parts = by_case.get(case.name, {})
            out[case.name] = [parts[i] for i in sorted(parts)]
    return out


def errors_of(case, outputs):
    """The case's error measures for one build's outputs ({measure: error}), or the text
    of the exception it raised."""
    if isinstance(outputs, str):
        return outputs
    ops = [np.asarray(x, np.float64) for x in case.inputs()]
    try:
        with np.errstate(all="ignore"):
            return case.errors(outputs, ops)
    except Exception as e:  # a malformed output (wrong shape, missing part) is an error too
        return f"unreadable output: {type(e).__name__}: {e}"

