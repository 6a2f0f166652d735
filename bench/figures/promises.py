"""The accuracy the README and docs/ promise, in one place, and the script that measures it.

Every promise is a normalised test ratio that a correct build keeps below its kind's threshold,
one threshold per kind (the way LAPACK's and the reference BLAS's test suites state theirs):

    sum            |r − r*| / (ε · Σ|terms|), entry by entry: a sum's error over its
                   condition (reductions, scans, products)
    backward       ‖A − product of the factors‖_F / (n · ε · ‖A‖_F)
    orthogonality  ‖QᵀQ − I‖_F / (n · ε)
    values         max over the values of |λ̂ − λ| · s(λ) / (n · ε · ‖A‖₂), s(λ) the cosine of
                   λ's left and right eigenvectors (1 for symmetric matrices and for singular
                   values), A the balanced matrix where the promise is about balancing
    condition      relative error / (n · ε · κ₂(A)) (det, pinv; matexp with ‖A‖₂ ≈ 1, κ = 1)
    relative       |σ̂ − σ| / (ε · max(σ, 2⁻¹²⁶)): each value against its own size, and below
                   the normal range in units of 2⁻¹⁴⁹
    sign           1 where det beyond the f32 range is not ±inf or ±0 with the determinant's
                   sign, else 0 (against the exact determinant of the float32 entries)

with ε = 2⁻²³ (one unit in the last place of 1.0), n the larger dimension, errors against a
float64 reference of the same float32 input. Each draw takes its sizes from its seed, so a
seed replays one draw exactly; `small=True` caps the sizes (the documentation test's draws).
The yardstick's same ratio on the same draw (NumPy float32, float32 LAPACK through SciPy) is
measured beside ours, for scale.

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib XDG_RUNTIME_DIR=/tmp \\
        OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/figures/promises.py \\
        [--seeds 0-999] [--families all] [--backends wgpu,cuda] [--jobs 2] [--json FILE]

prints, per promise, the threshold, and over the draws the median and the largest ratio (with
its seed) for each backend and for the yardstick: the table docs/numerics.md quotes.
"""
import argparse
import json
import math
import pathlib
import statistics
import sys
import warnings
from dataclasses import dataclass

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
for extra in (HERE, ROOT / "bench" / "linalg_eigen", ROOT / "tools", ROOT / "tests" / "python"):
    if str(extra) not in sys.path:
        sys.path.insert(0, str(extra))

import pydravent as pd  # noqa: E402

import draws  # noqa: E402

EPS = 2.0**-23
F = np.float32
TINY = 2.0**-126


@dataclass(frozen=True)
class Kind:
    threshold: float
    ratio: str


KINDS = {
    "sum": Kind(16.0, "|r − r*| / (ε·Σ|terms|), entry by entry"),
    "backward": Kind(16.0, "‖A − factors‖_F / (n·ε·‖A‖_F)"),
    "orthogonality": Kind(16.0, "‖QᵀQ − I‖_F / (n·ε)"),
    "values": Kind(16.0, "max |λ̂ − λ|·s(λ) / (n·ε·‖A‖₂)"),
    "condition": Kind(16.0, "relative error / (n·ε·κ₂(A))"),
    "relative": Kind(1.0, "|σ̂ − σ| / (ε·max(σ, 2⁻¹²⁶))"),
    "sign": Kind(0.0, "wrong answers: ±inf or ±0 of the wrong sign or class, NaN, a finite value"),
}


@dataclass(frozen=True)
class Promise:
    kind: str
    family: str
    text: str  # what the pages promise it for
    promised: bool = True  # False: measured beside the promises, no threshold held


# Every promise of the pages, by name. The family is the draw that measures it (FAMILIES).
PROMISES = {
    "sum, mean, norm_l1, dot": Promise("sum", "reductions",
                                       "10 … 10⁷ Gaussian or uniform(0, 1) terms (CUDA: 10⁶)"),
    "norm_l2": Promise("sum", "reductions", "the same; units of ε·‖x‖₂"),
    "sum_axis, mean_axis": Promise("sum", "reductions", "either axis, up to 10⁶ elements"),
    "cumsum": Promise("sum", "reductions", "either axis, up to 10⁶ elements"),
    "matmul": Promise("sum", "products", "m, n 1 … 512, k 1 … 4096"),
    "batched_matmul": Promise("sum", "products", "1 … 8 products of 1 … 128"),
    "lu": Promise("backward", "decompositions", "Gaussian, orders 2 … 200"),
    "full_piv_lu": Promise("backward", "decompositions", "the same"),
    "cholesky": Promise("backward", "decompositions", "G·Gᵀ/n + I"),
    "qr": Promise("backward", "decompositions", "m ≥ n"),
    "qr: Q": Promise("orthogonality", "decompositions", "m ≥ n"),
    "col_piv_qr": Promise("backward", "decompositions", "any shape"),
    "bunch_kaufman": Promise("backward", "decompositions", "(G + Gᵀ)/2"),
    "svd": Promise("backward", "decompositions", "any shape"),
    "svd: U, V": Promise("orthogonality", "decompositions", "any shape"),
    "singular_values": Promise("values", "decompositions", "any shape"),
    "pinv": Promise("condition", "decompositions", "any shape"),
    "det": Promise("condition", "decompositions", "scaled into the range"),
    "matexp": Promise("condition", "decompositions", "G/(2√n), ‖A‖₂ ≈ 1, κ taken as 1"),
    "hessenberg": Promise("backward", "decompositions", "Gaussian"),
    "bidiagonalize": Promise("backward", "decompositions", "m ≥ n"),
    "schur": Promise("backward", "decompositions", "Gaussian"),
    "schur: Q": Promise("orthogonality", "decompositions", "Gaussian"),
    "eigenvalues": Promise("values", "decompositions", "Gaussian"),
    "symmetric_eigen: values": Promise("values", "symmetric", "affinity and (G + Gᵀ)/2, orders 4 … 600"),
    "symmetric_eigen: vectors": Promise("orthogonality", "symmetric", "the same"),
    "symmetric_eigen: residual": Promise("backward", "symmetric", "‖AV − VΛ‖_F / (n·ε·‖A‖_F)"),
    "eigenvalues, Hessenberg": Promise("values", "hessenberg",
                                       "Hessenberg forms of Gaussian matrices (SciPy's and `hessenberg`'s), "
                                       "Gaussian Hessenberg, Grcar; orders 4 … 200"),
    "eigenvalues, D·B·D⁻¹": Promise("values", "similarity",
                                    "D = diag(10^linspace(−18, 18, n)), orders 4 … 300; A balanced in float64"),
    # Not a promise: about one band in a hundred gets eigenvalues wrong by far more than rounding
    # (tests/python/test_doc_promises.py holds three of them as known failures).
    "eigenvalues, graded band": Promise("values", "similarity", "band of width 2 with gaps, × 2^(40·(i − j)), "
                                                                "order 30; A = the band B", promised=False),
    "eigenvalues, chain 2^±126": Promise("values", "similarity", "orders 2 … 200, permuted; A = the chain of ones"),
    "det beyond the range, κ₂(A) < 10⁷": Promise("sign", "det_sign",
                                                  "orders 2 … 12, U·Σ·Vᵀ, graded, integer P·L·D·R; "
                                                  "det beyond 2¹²⁸ or below 2⁻¹⁵¹"),
    "singular_values, graded triangles": Promise("relative", "graded",
                                                 "rows graded to 2⁻⁶⁰, 2⁻¹⁰⁰, 2⁻¹⁵⁰, orders 5 … 40, "
                                                 "in any row order"),
}

YARDSTICK = "NumPy / LAPACK f32"


def loguniform(rng, lo, hi):
    return int(round(math.exp(rng.uniform(math.log(lo), math.log(hi)))))


def up(x, dev):
    x = np.ascontiguousarray(x, F)
    return pd.Array.from_numpy(x.ravel(), dev).reshape(list(x.shape))


def down(r, shape=None):
    x = np.asarray(r.to_numpy() if hasattr(r, "to_numpy") else r, np.float64)
    return x.reshape(shape) if shape is not None else x


def fro(x):
    return float(np.linalg.norm(x))


# ---------- the ratios ----------

def sum_ratio(got, exact, scale):
    """largest |got − exact| / (ε·scale), entry by entry; scale is Σ|terms| of each entry."""
    got, exact, scale = (np.asarray(v, np.float64) for v in (got, exact, scale))
    with np.errstate(invalid="ignore", divide="ignore"):
        r = np.abs(got - exact) / (EPS * scale)
    return float(np.nan_to_num(r, nan=0.0, posinf=np.inf).max())


def backward(a, product):
    return fro(a - product) / (max(a.shape) * EPS * fro(a))


def orthogonality(q):
    k = q.shape[1] if q.shape[0] >= q.shape[1] else q.shape[0]
    g = q.T @ q if q.shape[0] >= q.shape[1] else q @ q.T
    return fro(g - np.eye(k)) / (max(q.shape) * EPS)


def values_ratio(got, exact, norm2, cosines=None):
    """Nearest pairing of the computed values to the exact ones; the largest error times the
    exact value's cosine s(λ), over n·ε·‖A‖₂."""
    got = np.asarray(got, np.complex128)
    exact = np.asarray(exact, np.complex128)
    if not len(exact) or norm2 == 0:
        return 0.0
    cost = np.abs(got[:, None] - exact[None, :])
    r, c = linear_sum_assignment(cost)
    err = cost[r, c] * (1.0 if cosines is None else np.asarray(cosines)[c])
    return float(err.max() / (len(exact) * EPS * norm2))


def eigen_reference(a64):
    """Eigenvalues of a float64 matrix and the cosine s(λ) of each one's left and right vectors."""
    w, vl, vr = scipy.linalg.eig(a64, left=True, right=True)
    s = np.abs(np.einsum("ij,ij->j", vl.conj(), vr)) / (np.linalg.norm(vl, axis=0) * np.linalg.norm(vr, axis=0))
    return w, s


def relative_ratio(got, exact):
    got = np.sort(np.asarray(got, np.float64))[::-1]
    return float((np.abs(got - exact) / (EPS * np.maximum(exact, TINY))).max())


# ---------- the families: one draw each, {promise: {column: ratio}} ----------

def reductions(seed, dev, small, cuda=False):
    rng = np.random.default_rng(seed)
    top = 10**5 if small else (10**6 if cuda else 10**7)
    n = loguniform(rng, 10, top)
    x = (rng.standard_normal(n) if rng.random() < 0.5 else rng.random(n)).astype(F)
    y = rng.standard_normal(n).astype(F)
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    s1 = np.abs(x64).sum()
    l2 = math.sqrt((x64 * x64).sum())
    rows = loguniform(rng, 1, 1000)
    cols = max(1, min(1000, (top // 10) // rows, loguniform(rng, 1, 1000)))
    m = rng.standard_normal((rows, cols)).astype(F)
    m64 = m.astype(np.float64)
    a, b, am = up(x, dev), up(y, dev), up(m, dev)
    ours = {
        "sum, mean, norm_l1, dot": max(
            sum_ratio(a.sum().tolist()[0], x64.sum(), s1),
            sum_ratio(a.mean().tolist()[0], x64.mean(), s1 / n),
            sum_ratio(a.norm_l1().tolist()[0], s1, s1),
            sum_ratio(a.dot(b).tolist()[0], (x64 * y64).sum(), np.abs(x64 * y64).sum())),
        "norm_l2": sum_ratio(a.norm_l2().tolist()[0], l2, l2),
        "sum_axis, mean_axis": max(
            max(sum_ratio(down(am.sum_axis(k)), m64.sum(axis=k), np.abs(m64).sum(axis=k)),
                sum_ratio(down(am.mean_axis(k)), m64.mean(axis=k), np.abs(m64).mean(axis=k))) for k in (0, 1)),
        "cumsum": max(sum_ratio(down(am.cumsum(k), m.shape), np.cumsum(m64, axis=k), np.cumsum(np.abs(m64), axis=k))
                      for k in (0, 1)),
    }
    ref = {
        "sum, mean, norm_l1, dot": max(
            sum_ratio(x.sum(), x64.sum(), s1), sum_ratio(x.mean(), x64.mean(), s1 / n),
            sum_ratio(np.abs(x).sum(), s1, s1), sum_ratio(x @ y, (x64 * y64).sum(), np.abs(x64 * y64).sum())),
        "norm_l2": sum_ratio(np.linalg.norm(x), l2, l2),
        "sum_axis, mean_axis": max(
            max(sum_ratio(m.sum(axis=k), m64.sum(axis=k), np.abs(m64).sum(axis=k)),
                sum_ratio(m.mean(axis=k), m64.mean(axis=k), np.abs(m64).mean(axis=k))) for k in (0, 1)),
        "cumsum": max(sum_ratio(np.cumsum(m, axis=k), np.cumsum(m64, axis=k), np.cumsum(np.abs(m64), axis=k))
                      for k in (0, 1)),
    }
    return {k: (ours[k], ref[k]) for k in ours}


def products(seed, dev, small):
    rng = np.random.default_rng(seed)
    cap = 64 if small else 512
    m, n = loguniform(rng, 1, cap), loguniform(rng, 1, cap)
    k = loguniform(rng, 1, 256 if small else 4096)
    k = max(1, min(k, (2 * 10**6 if small else 3 * 10**7) // (m * n)))
    a, b = rng.standard_normal((m, k)).astype(F), rng.standard_normal((k, n)).astype(F)
    p, q = loguniform(rng, 1, 8), loguniform(rng, 1, 32 if small else 128)
    bt = rng.standard_normal((p, q, q)).astype(F)
    a64, b64, bt64 = a.astype(np.float64), b.astype(np.float64), bt.astype(np.float64)
    exact, scale = a64 @ b64, np.abs(a64) @ np.abs(b64)
    bexact, bscale = bt64 @ bt64, np.abs(bt64) @ np.abs(bt64)
    return {
        "matmul": (sum_ratio(down(up(a, dev).matmul(up(b, dev)), (m, n)), exact, scale),
                   sum_ratio(a @ b, exact, scale)),
        "batched_matmul": (sum_ratio(down(up(bt, dev).batched_matmul(up(bt, dev)), bt.shape), bexact, bscale),
                           sum_ratio(bt @ bt, bexact, bscale)),
    }


def decompositions(seed, dev, small):
    rng = np.random.default_rng(seed)
    top = 40 if small else 200
    n = loguniform(rng, 2, top)
    m = loguniform(rng, 1, top)  # the other side of the rectangular cases
    g = rng.standard_normal((n, n)).astype(F)
    r = rng.standard_normal((m, n)).astype(F)  # any shape
    tall = r if m >= n else r.T.copy()
    spd = (g.astype(np.float64) @ g.T / n + np.eye(n)).astype(F)
    sym = ((g + g.T) / 2).astype(F)
    small_g = (g / F(2 * np.sqrt(n))).astype(F)
    g64, r64, t64 = g.astype(np.float64), r.astype(np.float64), tall.astype(np.float64)
    out = {}

    def both(name, mine, theirs):
        out[name] = (mine, theirs)

    l, u, perm = pd.lu(up(g, dev))
    p, ll, uu = scipy.linalg.lu(g)
    both("lu", backward(g64[perm], down(l, (n, n)) @ down(u, (n, n))), backward(g64, p @ ll.astype(np.float64) @ uu))
    l, u, rp, cp = pd.full_piv_lu(up(g, dev))
    both("full_piv_lu", backward(g64[np.ix_(rp, cp)], down(l, (n, n)) @ down(u, (n, n))), None)
    l = down(pd.cholesky(up(spd, dev)), (n, n))
    ll = scipy.linalg.cholesky(spd, lower=True).astype(np.float64)
    both("cholesky", backward(spd.astype(np.float64), l @ l.T), backward(spd.astype(np.float64), ll @ ll.T))
    tm, tn = tall.shape
    q, rr = pd.qr(up(tall, dev))
    q, rr = down(q, (tm, tm)), down(rr, (tm, tn))
    sq, sr = (x.astype(np.float64) for x in scipy.linalg.qr(tall))
    both("qr", backward(t64, q @ rr), backward(t64, sq @ sr))
    both("qr: Q", orthogonality(q), orthogonality(sq))
    q, rr, perm = pd.col_piv_qr(up(r, dev))
    k = min(m, n)
    q, rr = down(q), down(rr)
    q, rr = q.reshape(m, -1), rr.reshape(-1, n)
    sq, sr, sp = scipy.linalg.qr(r, pivoting=True)
    both("col_piv_qr", backward(r64[:, perm], q @ rr), backward(r64[:, sp], sq.astype(np.float64) @ sr))
    l, d, perm = pd.bunch_kaufman(up(sym, dev))
    l, d = down(l, (n, n)), down(d, (n, n))
    sl, sd, _ = scipy.linalg.ldl(sym, lower=True)
    sl, sd = sl.astype(np.float64), sd.astype(np.float64)
    both("bunch_kaufman", backward(sym.astype(np.float64)[np.ix_(perm, perm)], l @ d @ l.T),
         backward(sym.astype(np.float64), sl @ sd @ sl.T))
    uu, s, vt = pd.svd(up(r, dev))
    uu, s, vt = down(uu), down(s), down(vt)
    uu, vt = uu.reshape(m, -1), vt.reshape(-1, n)
    su, ss, svt = (x.astype(np.float64) for x in scipy.linalg.svd(r, full_matrices=False))
    both("svd", backward(r64, (uu[:, :k] * s[:k]) @ vt[:k]), backward(r64, (su * ss) @ svt))
    both("svd: U, V", max(orthogonality(uu), orthogonality(vt.T)), max(orthogonality(su), orthogonality(svt.T)))
    exact_s = np.linalg.svd(r64, compute_uv=False)
    both("singular_values", values_ratio(down(pd.singular_values(up(r, dev))), exact_s, exact_s[0]),
         values_ratio(scipy.linalg.svd(r, compute_uv=False), exact_s, exact_s[0]))
    kappa = exact_s[0] / exact_s[-1]
    pe = np.linalg.pinv(r64)
    both("pinv", fro(down(pd.pinv(up(r, dev)), (n, m)) - pe) / fro(pe) / (max(m, n) * EPS * kappa),
         fro(scipy.linalg.pinv(r).astype(np.float64) - pe) / fro(pe) / (max(m, n) * EPS * kappa))
    # det of g scaled by a power of two (exactly) so that the determinant lies inside the range
    gd = (g * 2.0 ** -round(np.linalg.slogdet(g64)[1] / np.log(2) / n)).astype(F)
    de = np.linalg.det(gd.astype(np.float64))
    kg = np.linalg.cond(g64)
    both("det", abs(up(gd, dev).det().tolist()[0] - de) / abs(de) / (n * EPS * kg),
         abs(float(scipy.linalg.det(gd)) - de) / abs(de) / (n * EPS * kg))
    ee = scipy.linalg.expm(small_g.astype(np.float64))
    both("matexp", fro(down(pd.matexp(up(small_g, dev)), (n, n)) - ee) / fro(ee) / (n * EPS),
         fro(scipy.linalg.expm(small_g).astype(np.float64) - ee) / fro(ee) / (n * EPS))
    z, h = pd.hessenberg(up(g, dev))
    z, h = down(z, (n, n)), down(h, (n, n))
    sh, sz = (x.astype(np.float64) for x in scipy.linalg.hessenberg(g, calc_q=True))
    both("hessenberg", backward(g64, z @ h @ z.T), backward(g64, sz @ sh @ sz.T))
    bu, bb, bv = pd.bidiagonalize(up(tall, dev))
    bu, bb, bv = down(bu), down(bb), down(bv)
    bu, bv = bu.reshape(tm, -1), bv.reshape(tn, tn)
    bb = bb.reshape(bu.shape[1], tn)
    both("bidiagonalize", backward(t64, bu @ bb @ bv.T), None)
    z, t = pd.schur(up(g, dev))
    z, t = down(z, (n, n)), down(t, (n, n))
    st, sz = (x.astype(np.float64) for x in scipy.linalg.schur(g))
    both("schur", backward(g64, z @ t @ z.T), backward(g64, sz @ st @ sz.T))
    both("schur: Q", orthogonality(z), orthogonality(sz))
    w, cos = eigen_reference(g64)
    norm2 = np.linalg.norm(g64, 2)
    both("eigenvalues", values_ratio(pd.eigenvalues(up(g, dev)), w, norm2, cos),
         values_ratio(scipy.linalg.eigvals(g), w, norm2, cos))
    return out


def symmetric(seed, dev, small):
    import symmetric_eigen as se

    rng = np.random.default_rng(seed)
    n = loguniform(rng, 4, 64 if small else 600)
    family = "affinity" if rng.random() < 0.5 else "gaussian"
    a = se.FAMILIES[family](n, int(rng.integers(2**31)))
    a64 = a.astype(np.float64)
    exact = np.linalg.eigvalsh(a64)
    norm2 = np.abs(exact).max()

    def ratios(w, v):
        w, v = np.asarray(w, np.float64), np.asarray(v, np.float64).reshape(n, n)
        return (values_ratio(w, exact, norm2), orthogonality(v),
                fro(a64 @ v - v * w) / (n * EPS * fro(a64)))

    ours = ratios(*(r.to_numpy() for r in pd.symmetric_eigen(up(a, dev))))
    ref = ratios(*scipy.linalg.eigh(a, driver="evd"))
    names = ("symmetric_eigen: values", "symmetric_eigen: vectors", "symmetric_eigen: residual")
    return {k: (x, y) for k, x, y in zip(names, ours, ref)}


def hessenberg(seed, dev, small):
    import hessenberg_accuracy as ha

    rng = np.random.default_rng(seed)
    kind = ("form", "own", "gaussian", "grcar")[int(rng.integers(4))]
    n = loguniform(rng, 4, 60 if small else 200)
    a = ha.matrix(kind, n, int(rng.integers(2**31)), dev)
    w, cos = eigen_reference(a.astype(np.float64))
    norm2 = np.linalg.norm(a.astype(np.float64), 2)
    return {"eigenvalues, Hessenberg": (values_ratio(pd.eigenvalues(up(a, dev)), w, norm2, cos),
                                        values_ratio(scipy.linalg.eigvals(a), w, norm2, cos))}


def chain(n, up_, down_):
    a = np.zeros((n, n), F)
    i = np.arange(n - 1)
    a[i, i + 1], a[i + 1, i] = up_, down_
    return a


def similarity(seed, dev, small):
    """Matrices whose eigenvalues rest on balancing, each judged against its balanced form B:
    D·B·D⁻¹ (B balanced in float64), the graded band with gaps (B the band), the chain 2^±126
    (B the chain of ones), permuted. LAPACK's column is float32 LAPACK on B."""
    import similarity_accuracy as sa
    import test_symmetric_and_balancing as tb

    rng = np.random.default_rng(seed)
    sub = int(rng.integers(2**31))
    n = loguniform(rng, 4, 60 if small else 300)
    a = sa.similarity(n, sub)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        bal, _ = scipy.linalg.matrix_balance(a.astype(np.float64), permute=False)
    band, b = tb.banded_with_gaps(sub)
    c = loguniform(rng, 2, 200)
    p = np.random.default_rng(sub).permutation(c)
    graded, ones = chain(c, 2.0**-126, 2.0**126)[np.ix_(p, p)], chain(c, 1.0, 1.0)[np.ix_(p, p)]
    out = {}
    for name, x, ref in (("eigenvalues, D·B·D⁻¹", a, bal),
                         ("eigenvalues, graded band", band, b.astype(np.float64)),
                         ("eigenvalues, chain 2^±126", graded, ones.astype(np.float64))):
        w, cos = eigen_reference(ref)
        norm2 = np.linalg.norm(ref, 2)
        out[name] = (values_ratio(pd.eigenvalues(up(x, dev)), w, norm2, cos),
                     values_ratio(scipy.linalg.eigvals(ref.astype(F)), w, norm2, cos))
    return out


def graded(seed, dev, small):
    import graded_triangles as gt
    from opcheck.corpus import jacobi_singular_values

    rng = np.random.default_rng(seed)
    n = loguniform(rng, 5, 20 if small else 40)
    grade = (60, 100, 150)[int(rng.integers(3))]
    order = gt.ARRANGEMENTS[int(rng.integers(len(gt.ARRANGEMENTS)))]
    a = gt.triangle(n, int(rng.integers(2**31)), bool(rng.random() < 0.5), grade, order)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        exact = jacobi_singular_values(a.T.astype(np.float64))[:n]
    ours = relative_ratio(pd.singular_values(up(a, dev)).to_numpy(), exact)
    return {"singular_values, graded triangles": (ours, relative_ratio(scipy.linalg.svd(a, compute_uv=False), exact))}


def det_sign(seed, dev, small):
    """One matrix of bench/rank/det_sign.py's families with κ₂(A) below 10⁷, scaled beyond the
    range; the yardstick is float32 LAPACK's det (SciPy on float32 input)."""
    sys.path.insert(0, str(ROOT / "bench" / "rank"))
    import det_sign as ds

    rng = np.random.default_rng(seed)
    while True:
        family = ds.FAMILIES[int(rng.integers(3))]
        a = ds.draw(family, rng)
        if a is None or (family != "integer" and np.linalg.cond(a) > 10**6.5):
            continue
        got = ds.beyond_range(a, rng)
        if got is None:
            continue
        scaled, sign, log2, inv = got
        kappa = np.linalg.norm(scaled.astype(np.float64), 2) * np.linalg.norm(inv, 2)
        if kappa < 1e7:
            break
    ours = ds.classify(up(scaled, dev).det().tolist()[0], sign, log2, scaled) != "right"
    theirs = ds.classify(float(scipy.linalg.det(scaled)), sign, log2, scaled) != "right"
    return {"det beyond the range, κ₂(A) < 10⁷": (float(ours), float(theirs))}


FAMILIES = {"reductions": reductions, "products": products, "decompositions": decompositions,
            "symmetric": symmetric, "hessenberg": hessenberg, "similarity": similarity, "graded": graded,
            "det_sign": det_sign}


def draw(family, seed, dev, small=False):
    """One draw of one family on the device `dev`: {promise: (ours, the yardstick's or None)}."""
    extra = {"cuda": dev.backend_name == "cuda"} if family == "reductions" else {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return FAMILIES[family](seed, dev, small, **extra)


def measure(job):
    """draw() in a worker: {promise: {column: ratio}}."""
    family, seed, backend, small = job
    got = draw(family, seed, draws.device(backend), small)
    return {k: {backend: ours, YARDSTICK: ref} for k, (ours, ref) in got.items()}


def broken(results):
    """The promises a draw's results break: [(promise, ratio, threshold)]; a NaN breaks."""
    out = []
    for name, (ours, _) in results.items():
        limit = KINDS[PROMISES[name].kind].threshold
        if PROMISES[name].promised and not ours <= limit:
            out.append((name, ours, limit))
    return out


def table(raw, backends, seeds, small=False):
    """The table docs/numerics.md quotes, from every draw's ratios {family: {backend: {seed: …}}}."""
    cols = [*backends, YARDSTICK]
    print(f"Normalised test ratios, seeds {draws.label(seeds)} ({len(seeds)} draws a family and backend"
          f"{', the documentation test’s sizes' if small else ''}); ε = 2⁻²³. Per column: median; largest "
          "(its seed)\n")
    print("| promise | kind | threshold | drawn from | " + " | ".join(cols) + " |")
    print("|---|---|---|---|" + "---|" * len(cols))
    for fam in raw:
        per = {}
        for backend in backends:
            for seed, res in raw[fam].get(backend, {}).items():
                for name, got in res.items():
                    for col, ratio in got.items():
                        # the yardstick once a seed: every backend's draw holds the same matrix
                        if ratio is not None and (col != YARDSTICK or backend == backends[0]):
                            per.setdefault(name, {}).setdefault(col, []).append((ratio, int(seed)))
        for name, got in per.items():
            promise = PROMISES[name]
            cells = []
            for c in cols:
                xs = got.get(c)
                if not xs:
                    cells.append("—")
                    continue
                top = draws.worst(xs)
                cells.append(f"{statistics.median(x for x, _ in xs):.2g}; {top[0]:.2g} ({top[1]})")
            limit = f"{KINDS[promise.kind].threshold:g}" if promise.promised else "none"
            print(f"| {name} | {promise.kind} | {limit} | {promise.text} | "
                  + " | ".join(cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0-999", help="ranges and seeds: 0-999,5000-5999")
    ap.add_argument("--families", default="all", help=",".join(FAMILIES))
    ap.add_argument("--backends", default="wgpu,cuda")
    ap.add_argument("--jobs", type=int, default=2, help="worker processes")
    ap.add_argument("--small", action="store_true", help="the documentation test's sizes")
    ap.add_argument("--json", help="write every draw's ratios here")
    ap.add_argument("--from-json", help="print the table of the draws saved here, measuring nothing")
    args = ap.parse_args()
    backends = args.backends.split(",")
    if args.from_json:
        with open(args.from_json) as f:
            raw = json.load(f)
        seeds = sorted({int(s) for fam in raw.values() for b in fam.values() for s in b})
        table(raw, backends, seeds, args.small)
        return
    seeds = draws.parse(args.seeds)
    families = list(FAMILIES) if args.families == "all" else args.families.split(",")
    raw = {}
    for fam in families:
        jobs = [(fam, s, b, args.small) for b in backends for s in seeds]
        for (_, seed, backend, _), res in zip(jobs, draws.run_all(measure, jobs, args.jobs)):
            raw.setdefault(fam, {}).setdefault(backend, {})[str(seed)] = res
        if args.json:  # after each family, so that a long run keeps what it measured
            with open(args.json, "w") as f:
                json.dump(raw, f)
    table(raw, backends, seeds, args.small)


if __name__ == "__main__":
    main()
