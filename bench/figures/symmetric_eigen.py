"""symmetric_eigen beside float32 LAPACK (scipy.linalg.eigh on float32 input, its default
driver syevr and syevd; OpenBLAS on one thread when OPENBLAS_NUM_THREADS=1), and NumPy's eigh
(float32 in and out, float64 accuracy), accuracy and time.

Matrices, for each seed:
- affinity: exp(−‖p_i − p_j‖² / σ²) of n random points p (5 Gaussian clusters in the plane,
  σ the median distance), the matrix spectral clustering decomposes;
- gaussian: (G + Gᵀ)/2 with G Gaussian.

Against numpy.linalg.eigh in float64 of the same float32 matrix:
- values: max_i |λ_i − λ_i*| in ulp of max|λ*| (the spacing of float32 at max|λ*|);
- orthogonality: ‖VᵀV − I‖₂;
- residual: ‖A·V − V·Λ‖₂ / ‖A‖₂;
each formed in float64 from the float32 results. The table gives the largest over the seeds
(the median in brackets), and for each measure the largest and the median over the seeds of
ours / float32 LAPACK's error on the same matrix (the larger of the backends'). Time: wall seconds of one call on a warm device, the least of
`--repeats` calls, with the CPU seconds of that call.

    PYTHONPATH=build/python LD_LIBRARY_PATH=build/tools/cuda_standin/lib XDG_RUNTIME_DIR=/tmp \\
        OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/figures/symmetric_eigen.py \\
        [--seeds 0-99] [--jobs 3] [--orders 100,256,512,600] [--time-orders 512,1024] [--backends wgpu,cuda]
"""
import argparse
import statistics
import time

import numpy as np
import scipy.linalg

import pydravent as pd

import draws


def affinity(n, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((5, 2)) * 4
    p = centres[rng.integers(0, 5, n)] + rng.standard_normal((n, 2))
    d2 = ((p[:, None, :] - p[None, :, :]) ** 2).sum(-1)
    sigma2 = np.median(d2)
    return np.exp(-d2 / sigma2).astype(np.float32)


def gaussian(n, seed):
    g = np.random.default_rng(seed).standard_normal((n, n))
    return ((g + g.T) / 2).astype(np.float32)


FAMILIES = {"affinity": affinity, "gaussian": gaussian}

# SciPy's default driver (syevr, relatively robust representations) and divide and conquer
# (syevd), both in float32; NumPy's eigh takes float32 in and gives float32 out but its figures
# are those of a float64 computation rounded once.
REFERENCES = {
    "SciPy eigh f32 (syevr)": lambda a: scipy.linalg.eigh(a),
    "SciPy eigh f32 (syevd)": lambda a: scipy.linalg.eigh(a, driver="evd"),
    "NumPy eigh (f32 in and out)": lambda a: np.linalg.eigh(a),
}


def errors(a, w, v, exact):
    a64, w64, v64 = a.astype(np.float64), np.asarray(w, np.float64), np.asarray(v, np.float64)
    top = np.abs(exact).max()
    ulp = float(np.spacing(np.float32(top)))
    n = a.shape[0]
    return (np.abs(np.sort(w64) - exact).max() / ulp,
            np.linalg.norm(v64.T @ v64 - np.eye(n), 2),
            np.linalg.norm(a64 @ v64 - v64 * w64, 2) / np.linalg.norm(a64, 2))


def ours(dev, a):
    n = a.shape[0]
    w, v = pd.symmetric_eigen(pd.Array.from_numpy(a.ravel(), dev).reshape([n, n]))
    return w.to_numpy(), v.to_numpy().reshape(n, n)


def draw(job):
    """Errors of every column on one matrix: {column: (values, orthogonality, residual)}."""
    fam, n, seed, backends = job
    a = FAMILIES[fam](n, seed)
    exact = np.linalg.eigvalsh(a.astype(np.float64))
    got = {name: errors(a, *ref(a), exact) for name, ref in REFERENCES.items()}
    for b in backends:
        got[b] = errors(a, *ours(draws.device(b), a), exact)
    return got


SYEVR, SYEVD = "SciPy eigh f32 (syevr)", "SciPy eigh f32 (syevd)"


def accuracy(backends, orders, seeds, jobs):
    cols = list(REFERENCES) + list(backends)
    print(f"Accuracy, seeds {draws.label(seeds)} ({len(seeds)} matrices a row): largest over the seeds "
          "(median); values also as ours / float32 LAPACK on the same matrix, largest (median; seed "
          "of the largest)\n")
    print("| matrix | n | measure | " + " | ".join(cols) + " | ours / syevr | ours / syevd |")
    print("|---|---|---|" + "---|" * (len(cols) + 2))
    for fam in FAMILIES:
        for n in orders:
            rows = draws.run_all(draw, [(fam, n, s, backends) for s in seeds], jobs)
            for k, (label, f) in enumerate((("values, ulp of max \\|λ\\|", "{:.2f}"),
                                            ("‖VᵀV − I‖₂", "{:.2g}"),
                                            ("‖AV − VΛ‖₂/‖A‖₂", "{:.2g}"))):
                cells = []
                for c in cols:
                    xs = [r[c][k] for r in rows]
                    cells.append(f"{f.format(max(xs))} ({f.format(statistics.median(xs))})")
                for ref in (SYEVR, SYEVD):
                    ratios = [(max(r[b][k] / r[ref][k] for b in backends), s) for r, s in zip(rows, seeds)]
                    top = draws.worst(ratios)
                    med = statistics.median(x for x, _ in ratios)
                    cells.append(f"{top[0]:.3g} ({med:.3g}; seed {top[1]})")
                print(f"| {fam} | {n} | {label} | " + " | ".join(cells) + " |", flush=True)


def timing(devices, orders, repeats):
    print(f"\nTime of one call, wall seconds, least of {repeats} (CPU seconds of that call)\n")
    cols = list(REFERENCES) + list(devices)
    print("| matrix | n | " + " | ".join(cols) + " |")
    print("|---|---|" + "---|" * len(cols))
    for fam, make in FAMILIES.items():
        for n in orders:
            a = make(n, 0)
            cells = []
            for c in cols:
                if c in REFERENCES:
                    call = lambda c=c: REFERENCES[c](a)
                else:
                    x = pd.Array.from_numpy(a.ravel(), devices[c]).reshape([n, n])
                    call = lambda x=x: [r.to_numpy() for r in pd.symmetric_eigen(x)]
                best = None
                for _ in range(repeats):
                    c0, w0 = time.process_time(), time.perf_counter()
                    call()
                    t = (time.perf_counter() - w0, time.process_time() - c0)
                    best = t if best is None or t[0] < best[0] else best
                cells.append(f"{best[0]:.3g} ({best[1]:.3g})")
            print(f"| {fam} | {n} | " + " | ".join(cells) + " |", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seeds", default="0-99", help="ranges and seeds: 0-99,1000-1099")
    ap.add_argument("--jobs", type=int, default=3, help="worker processes for the accuracy table")
    ap.add_argument("--orders", default="100,256,512,600")
    ap.add_argument("--time-orders", default="512,1024")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--backends", default="wgpu,cuda")
    args = ap.parse_args()
    if args.orders:
        accuracy(args.backends.split(","), [int(x) for x in args.orders.split(",")], draws.parse(args.seeds),
                 args.jobs)
    if args.time_orders:
        timing({b: draws.device(b) for b in args.backends.split(",")}, [int(x) for x in args.time_orders.split(",")], args.repeats)


if __name__ == "__main__":
    main()
