"""Accuracy per family beside the float32 reference a user would otherwise run: NumPy float32
for element-wise math, reductions and products, float32 LAPACK through SciPy for the
decompositions. Every error is measured against float64 computed from the same float32
inputs, and the table gives the largest over the seeds, for each backend and the reference.

Units:
- element-wise: ulp of the float32 nearest the float64 result (sampled: 10⁶ arguments a seed;
  tools/precision_search.py bounds the functions over every float32);
- reductions: |r − r*| / (2⁻²³ · Σ|terms|) (norm_l2: / (2⁻²³ · ‖x‖₂));
- products: max over entries of |C − C*| / (2⁻²³ · (|A|·|B|)) entry by entry;
- decompositions (Gaussian n × n; SPD for cholesky, symmetric for bunch_kaufman): the backward
  error ‖A − product of the factors‖_F / ‖A‖_F and each orthogonal factor's ‖QᵀQ − I‖_F, in
  units of 2⁻²³; values (singular_values, eigenvalues, symmetric_eigen) max error / max|value|
  in units of 2⁻²³; det (of the matrix scaled by a power of two so that its determinant lies in
  range), pinv, matexp relative error (Frobenius for the matrices) in units of 2⁻²³; det's and
  pinv's also over κ₂(A), the condition their errors follow.

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib XDG_RUNTIME_DIR=/tmp \\
        OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/figures/accuracy_families.py \\
        [--seeds 0-99] [--backends wgpu,cuda] [--n 200] [--jobs 3] [--json FILE] [--sizes 3,6,7]
        [--families reductions,products,decompositions,elementwise]

Each table gives, per case and column, the largest error over the draws with the seed it came
from, and per backend the largest and the median over the draws of ours / the reference on the
same draw (the figure to quote where the error follows the matrix's condition: det, pinv,
eigenvalues, symmetric_eigen, singular_values). The element-wise family samples; the figures the
pages quote for it come from tools/precision_search.py, which searches every float32.
"""
import argparse
import json
import statistics
import warnings

import numpy as np
import scipy.linalg
from scipy.optimize import linear_sum_assignment

import pydravent as pd

import draws

U = 2.0**-23
F = np.float32


def up(x, dev):
    x = np.ascontiguousarray(x, F)
    return pd.Array.from_numpy(x.ravel(), dev).reshape(list(x.shape))


def down(r, shape=None):
    x = r.to_numpy().astype(np.float64)
    return x.reshape(shape) if shape is not None else x


def ulp_err(got, exact):
    got = np.asarray(got, np.float64)
    ulp = np.spacing(np.abs(exact).astype(F)).astype(np.float64)
    ok = np.isfinite(exact) & (np.abs(exact) < 3.4e38)
    return float((np.abs(got - exact)[ok] / ulp[ok]).max())


# ---------- element-wise ----------

def elementwise(dev, seed):
    rng = np.random.default_rng(seed)
    n = 1_000_000
    wide = (rng.standard_normal(n) * 2.0 ** rng.integers(-60, 60, n)).astype(F)
    wide2 = (rng.standard_normal(n) * 2.0 ** rng.integers(-60, 60, n)).astype(F)
    pos = np.abs(wide) + F(1e-30)
    small = rng.uniform(-10, 10, n).astype(F)
    expo = rng.uniform(-87, 88, n).astype(F)
    base = rng.uniform(0.01, 10, n).astype(F)
    trig = rng.uniform(-np.pi, np.pi, n).astype(F)
    d = lambda x: x.astype(np.float64)
    cases = {
        "a + b": ((wide, wide2), lambda a, b: a + b, lambda a, b: a + b),
        "a − b": ((wide, wide2), lambda a, b: a - b, lambda a, b: a - b),
        "a × b": ((wide, wide2), lambda a, b: a * b, lambda a, b: a * b),
        "a / b": ((wide, wide2), lambda a, b: a / b, lambda a, b: a / b),
        "exp, x in (−87, 88)": ((expo,), lambda a: a.exp(), np.exp),
        "exp, |x| < 10": ((small,), lambda a: a.exp(), np.exp),
        "log, x > 0 (wide)": ((pos,), lambda a: a.log(), np.log),
        "sqrt, x > 0 (wide)": ((pos,), lambda a: a.sqrt(), np.sqrt),
        "sin, |x| < π": ((trig,), lambda a: a.sin(), np.sin),
        "cos, |x| < π": ((trig,), lambda a: a.cos(), np.cos),
        "x ** y, x in (0.01, 10), |y| < 10": ((base, small), lambda a, b: a ** b, np.power),
    }
    out = {}
    for name, (args, ours, ref) in cases.items():
        exact = ref(*(d(x) for x in args))
        with np.errstate(all="ignore"):
            host = ref(*args)
        if dev is None:
            out[name] = ulp_err(host, exact)
        else:
            out[name] = ulp_err(down(ours(*(up(x, dev) for x in args))), exact)
    return out


# ---------- reductions ----------

SIZES = {3: ("10³", 1_000), 6: ("10⁶", 1_000_000), 7: ("10⁷", 10_000_000)}


def reductions(dev, seed, sizes=(3, 6, 7)):
    """Whole-array reductions of 10^k terms for k in `sizes`, and with 6 among them the axis
    reductions and scans of a 1000 × 1000 matrix."""
    rng = np.random.default_rng(seed)
    out = {}
    for label, n in (SIZES[k] for k in sizes):
        for data in ("gaussian", "uniform(0, 1)"):
            x = (rng.standard_normal(n) if data == "gaussian" else rng.random(n)).astype(F)
            y = rng.standard_normal(n).astype(F)
            x64, y64 = x.astype(np.float64), y.astype(np.float64)
            s1 = np.abs(x64).sum()
            terms = {
                "sum": (x64.sum(), s1, lambda a, b: a.sum(), lambda: x.sum()),
                "mean": (x64.mean(), s1 / n, lambda a, b: a.mean(), lambda: x.mean()),
                "norm_l1": (s1, s1, lambda a, b: a.norm_l1(), lambda: np.abs(x).sum()),
                "norm_l2": (np.sqrt((x64 * x64).sum()), np.sqrt((x64 * x64).sum()), lambda a, b: a.norm_l2(),
                            lambda: np.linalg.norm(x)),
                "dot": ((x64 * y64).sum(), np.abs(x64 * y64).sum(), lambda a, b: a.dot(b), lambda: x @ y),
            }
            a = b = None
            if dev is not None:
                a, b = up(x, dev), up(y, dev)
            for op, (exact, scale, ours, host) in terms.items():
                got = host() if dev is None else ours(a, b).tolist()[0]
                out[f"{op}, {label} {data}"] = abs(float(got) - exact) / (U * scale)
    if 6 not in sizes:
        return out
    # axis reductions and scans of a 1000 × 1000 Gaussian matrix
    m = rng.standard_normal((1000, 1000)).astype(F)
    m64 = m.astype(np.float64)
    scale0 = np.abs(m64).sum(axis=0)
    exact_c = np.cumsum(m64, axis=1)
    scale_c = np.cumsum(np.abs(m64), axis=1)
    if dev is None:
        s0, c1 = m.sum(axis=0), np.cumsum(m, axis=1)
    else:
        am = up(m, dev)
        s0, c1 = down(am.sum_axis(0)), down(am.cumsum(1), (1000, 1000))
    out["sum_axis(0), 1000²"] = float((np.abs(s0 - m64.sum(axis=0)) / (U * scale0)).max())
    out["cumsum(1), 1000²"] = float((np.abs(c1 - exact_c) / (U * scale_c)).max())
    return out


# ---------- products ----------

def products(dev, seed):
    rng = np.random.default_rng(seed)
    out = {}
    for label, (m, k, n) in (("64³", (64, 64, 64)), ("65³", (65, 65, 65)), ("500³", (500, 500, 500)),
                             ("1000 × 4096 × 50", (1000, 4096, 50))):
        a = rng.standard_normal((m, k)).astype(F)
        b = rng.standard_normal((k, n)).astype(F)
        a64, b64 = a.astype(np.float64), b.astype(np.float64)
        exact, scale = a64 @ b64, np.abs(a64) @ np.abs(b64)
        got = (a @ b).astype(np.float64) if dev is None else down(up(a, dev).matmul(up(b, dev)), (m, n))
        out[f"matmul {label}"] = float((np.abs(got - exact) / (U * scale)).max())
    bt = rng.standard_normal((8, 128, 128)).astype(F)
    b64 = bt.astype(np.float64)
    exact, scale = b64 @ b64, np.abs(b64) @ np.abs(b64)
    got = (bt @ bt).astype(np.float64) if dev is None else down(up(bt, dev).batched_matmul(up(bt, dev)), bt.shape)
    out["batched_matmul 8 × 128³"] = float((np.abs(got - exact) / (U * scale)).max())
    return out


# ---------- decompositions ----------

def fro(x):
    return float(np.linalg.norm(x))


def orth(q):
    return fro(q.T @ q - np.eye(q.shape[1])) / U


def backward(a, r):
    return fro(a - r) / fro(a) / U


def pair_err(values, exact):
    cost = np.abs(np.asarray(values, np.complex128)[:, None] - np.asarray(exact, np.complex128)[None, :])
    r, c = linear_sum_assignment(cost)
    return float(cost[r, c].max() / np.abs(exact).max() / U)


def decompositions(dev, seed, n):
    rng = np.random.default_rng(seed)
    g = rng.standard_normal((n, n)).astype(F)
    spd = (g @ g.T / n + np.eye(n)).astype(F)
    sym = ((g + g.T) / 2).astype(F)
    g64, spd64, sym64 = g.astype(np.float64), spd.astype(np.float64), sym.astype(np.float64)
    small = (g / F(2 * np.sqrt(n))).astype(F)
    out = {}
    host = dev is None
    A = lambda x: x if host else up(x, dev)
    d = lambda r, shape=(n, n): np.asarray(r, np.float64) if host else down(r, shape)

    if host:
        p, l, u = scipy.linalg.lu(g)
        out["lu: backward"] = backward(g64, p.astype(np.float64) @ l.astype(np.float64) @ u.astype(np.float64))
    else:
        l, u, perm = pd.lu(A(g))
        out["lu: backward"] = backward(g64[perm], d(l) @ d(u))

    l = scipy.linalg.cholesky(spd, lower=True) if host else pd.cholesky(A(spd))
    out["cholesky: backward"] = backward(spd64, d(l) @ d(l).T)

    q, r = scipy.linalg.qr(g) if host else pd.qr(A(g))
    out["qr: backward"] = backward(g64, d(q) @ d(r))
    out["qr: ‖QᵀQ − I‖"] = orth(d(q))

    if host:
        q, r, perm = scipy.linalg.qr(g, pivoting=True)
    else:
        q, r, perm = pd.col_piv_qr(A(g))
    out["col_piv_qr: backward"] = backward(g64[:, perm], d(q) @ d(r))

    if not host:
        l, u, rp, cp = pd.full_piv_lu(A(g))
        out["full_piv_lu: backward"] = backward(g64[np.ix_(rp, cp)], d(l) @ d(u))

    if host:
        l, dd, perm = scipy.linalg.ldl(sym, lower=True)
        out["bunch_kaufman: backward"] = backward(sym64, d(l) @ d(dd) @ d(l).T)
    else:
        l, dd, perm = pd.bunch_kaufman(A(sym))
        out["bunch_kaufman: backward"] = backward(sym64[np.ix_(perm, perm)], d(l) @ d(dd) @ d(l).T)

    if host:
        u, s, vt = scipy.linalg.svd(g, full_matrices=False)
    else:
        u, s, vt = pd.svd(A(g))
    u, s, vt = d(u), d(s, None), d(vt)
    out["svd: backward"] = backward(g64, (u * s) @ vt)
    out["svd: ‖UᵀU − I‖"] = orth(u)
    sv_exact = np.linalg.svd(g64, compute_uv=False)
    sv = scipy.linalg.svd(g, compute_uv=False) if host else pd.singular_values(A(g))
    out["singular_values: error / σ_max"] = float(np.abs(np.sort(d(sv, None))[::-1] - sv_exact).max() / sv_exact[0] / U)

    w, v = scipy.linalg.eigh(sym) if host else pd.symmetric_eigen(A(sym))
    w, v = d(w, None), d(v)
    out["symmetric_eigen: values / max|λ|"] = pair_err(w, np.linalg.eigvalsh(sym64))
    out["symmetric_eigen: ‖VᵀV − I‖"] = orth(v)
    out["symmetric_eigen: ‖AV − VΛ‖/‖A‖"] = fro(sym64 @ v - v * w) / fro(sym64) / U

    ev = scipy.linalg.eigvals(g) if host else pd.eigenvalues(A(g))
    out["eigenvalues: error / max|λ|"] = pair_err(ev, np.linalg.eigvals(g64))

    if host:
        t, z = scipy.linalg.schur(g)
    else:
        z, t = pd.schur(A(g))
    out["schur: backward"] = backward(g64, d(z) @ d(t) @ d(z).T)
    out["schur: ‖QᵀQ − I‖"] = orth(d(z))

    if host:
        h, z = scipy.linalg.hessenberg(g, calc_q=True)
    else:
        z, h = pd.hessenberg(A(g))
    out["hessenberg: backward"] = backward(g64, d(z) @ d(h) @ d(z).T)

    if not host:
        u, b, v = pd.bidiagonalize(A(g))
        out["bidiagonalize: backward"] = backward(g64, d(u) @ d(b) @ d(v).T)

    # scaled by a power of two (exactly) so that the determinant lies inside the f32 range
    gd = (g * 2.0 ** -round(np.linalg.slogdet(g64)[1] / np.log(2) / n)).astype(F)
    det_exact = np.linalg.det(gd.astype(np.float64))
    got = scipy.linalg.det(gd) if host else A(gd).det().tolist()[0]
    out["det (scaled into range): relative"] = abs(float(got) - det_exact) / abs(det_exact) / U
    # One scalar's error can come out near zero by chance, so the ratio of two of them on one
    # matrix has no useful largest value; the error over the condition number has.
    kappa = sv_exact[0] / sv_exact[-1]
    out["det: relative / κ₂(A)"] = out["det (scaled into range): relative"] / kappa

    p_exact = np.linalg.pinv(g64)
    p = scipy.linalg.pinv(g) if host else pd.pinv(A(g))
    out["pinv: relative"] = fro(d(p) - p_exact) / fro(p_exact) / U
    out["pinv: relative / κ₂(A)"] = out["pinv: relative"] / kappa

    e_exact = scipy.linalg.expm(small.astype(np.float64))
    e = scipy.linalg.expm(small) if host else pd.matexp(A(small))
    out["matexp (‖A‖₂ ≈ 1): relative"] = fro(d(e) - e_exact) / fro(e_exact) / U
    return out


def measure(job):
    """One draw: {case: {column: error}}, the reference's column under REFS[family]."""
    fam, seed, backends, n, sizes = job
    fn = {"elementwise": elementwise, "reductions": lambda dev, s: reductions(dev, s, sizes), "products": products,
          "decompositions": lambda dev, s: decompositions(dev, s, n)}[fam]
    out = {}
    for col, dev in [(REFS[fam], None), *((b, draws.device(b)) for b in backends)]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            res = fn(dev, seed)
        for k, v in res.items():
            out.setdefault(k, {})[col] = v
    return out


REFS = {"elementwise": "NumPy f32", "reductions": "NumPy f32", "products": "NumPy f32 (OpenBLAS)",
        "decompositions": "SciPy f32 LAPACK"}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0-99", help="ranges and seeds: 0-99,1000-1099")
    ap.add_argument("--backends", default="wgpu,cuda")
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--families", default="reductions,products,decompositions")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes")
    ap.add_argument("--sizes", default="3,6,7", help="the reductions' lengths, powers of ten (6 adds the axis ones)")
    ap.add_argument("--json", help="write every draw's errors here")
    args = ap.parse_args()
    seeds = draws.parse(args.seeds)
    backends = args.backends.split(",")
    raw = {}
    for fam in args.families.split(","):
        ref = REFS[fam]
        sizes = tuple(int(k) for k in args.sizes.split(","))
        results = draws.run_all(measure, [(fam, s, backends, args.n, sizes) for s in seeds], args.jobs)
        raw[fam] = {str(s): r for s, r in zip(seeds, results)}
        cols = [ref, *backends]
        size = {"decompositions": f", n = {args.n}",
                "reductions": ", " + " and ".join(SIZES[k][0] for k in sizes) + " terms"}.get(fam, "")
        print(f"\n{fam}{size}, seeds {draws.label(seeds)} ({len(seeds)} draws): the largest over the draws "
              f"(its seed); ours / {ref} on the same draw, the largest and the median\n")
        print("| case | " + " | ".join(cols) + " | " + " | ".join(f"{b} / ref, largest (median)" for b in backends)
              + " |")
        print("|---|" + "---|" * (len(cols) + len(backends)))
        for k in results[0]:
            label = k.replace("|", "\\|")  # a bar inside a Markdown cell
            cells = []
            for c in cols:
                got = [(r[k][c], s) for s, r in zip(seeds, results) if c in r[k]]
                cells.append("—" if not got else "{:.3g} ({})".format(*draws.worst(got)))
            for b in backends:
                ratios = [(r[k][b] / r[k][ref], s) for s, r in zip(seeds, results)
                          if ref in r[k] and b in r[k] and r[k][ref] > 0]
                if ratios:
                    top = draws.worst(ratios)
                    cells.append(f"{top[0]:.3g} ({statistics.median(x for x, _ in ratios):.3g}; seed {top[1]})")
                else:
                    cells.append("—")
            print(f"| {label} | " + " | ".join(cells) + " |", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(raw, f)


if __name__ == "__main__":
    main()
