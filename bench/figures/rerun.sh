#!/usr/bin/env bash
# Re-measures every figure the documentation quotes against build/ and writes each script's table
# to OUT (default build/figures/), one file per run, so that a build's figures can be compared
# with the ones the pages state.
#
#   FIGURES=a,b,...  picks some: promises (every accuracy promise, over PROMISE_SEEDS) and the
#                    measurements beside them: accuracy symeig svd graded chain similarity lstsq
#                    det block hessenberg (all by default), and time first (the times; only when
#                    named)
#   PROMISE_SEEDS=0-999  the draws of the promises: the pages name 0–999; another set, such as
#                    5000-5999, checks that the thresholds hold beyond the draws they were
#                    measured on
#   SEEDS=0-99       the seed set of the other scripts (the D·B·D⁻¹ ratios, 100 draws an order
#                    from seeds 0 and 20000 by default, and the det survey take the set's first
#                    seed as their start)
#   JOBS=2           worker processes per script (the scripts run one after another)
#   BUILD=build      the build whose module and stand-in driver are measured
#
# The promises take about 25 minutes with JOBS=2 on a shared 8-core machine (the reductions' 10⁷
# terms 7 of them); the other accuracy figures took about 90 minutes with JOBS=3.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=$(cd "${BUILD:-build}" && pwd)
OUT=${1:-$BUILD/figures}
SEEDS=${SEEDS:-0-99}
PROMISE_SEEDS=${PROMISE_SEEDS:-0-999}
JOBS=${JOBS:-2}
FIGURES=${FIGURES:-promises,accuracy,symeig,svd,graded,chain,similarity,lstsq,det,block,hessenberg}
mkdir -p "$OUT"
export PYTHONPATH=$BUILD/python LD_LIBRARY_PATH=$BUILD/tools/cuda_standin/lib
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-/tmp} OPENBLAS_NUM_THREADS=1
PY=${PY:-$PWD/.venv/bin/python}
FIRST=${SEEDS%%[-,]*}
TAG=${SEEDS//,/_}
want() { [[ ",$FIGURES," == *",$1,"* ]]; }
run() {
    local name=$1; shift
    local start=$SECONDS
    echo "== $name: $*"
    "$PY" "$@" > "$OUT/$name.md"
    echo "   $((SECONDS - start)) s"
}

if want promises; then
    run "promises_${PROMISE_SEEDS//,/_}" bench/figures/promises.py --seeds "$PROMISE_SEEDS" --jobs "$JOBS"
fi
if want accuracy; then
    run "decompositions_$TAG" bench/figures/accuracy_families.py --seeds "$SEEDS" --jobs "$JOBS" \
        --families decompositions
    run "products_$TAG" bench/figures/accuracy_families.py --seeds "$SEEDS" --jobs "$JOBS" --families products
    run "reductions_$TAG" bench/figures/accuracy_families.py --seeds "$SEEDS" --jobs "$JOBS" \
        --families reductions --sizes 3,6
    # 10⁷ terms: a hundred draws on WebGPU; on the stand-in, whose reductions of 10⁷ take seconds
    # each, the first twenty of the set.
    run "reductions_1e7_$TAG" bench/figures/accuracy_families.py --seeds "$SEEDS" --jobs "$JOBS" \
        --families reductions --sizes 7 --backends wgpu
    run "reductions_1e7_cuda_$FIRST" bench/figures/accuracy_families.py --seeds "$FIRST-$((FIRST + 19))" \
        --jobs "$JOBS" --families reductions --sizes 7 --backends cuda
fi
if want symeig; then
    run "symeig_$TAG" bench/figures/symmetric_eigen.py --seeds "$SEEDS" --jobs "$JOBS" --time-orders "" --backends wgpu
    if [[ $SEEDS == 0-99 ]]; then  # the bounds at 600 rest on a second set too
        run symeig_1000-1099_512_600 bench/figures/symmetric_eigen.py --seeds 1000-1099 --orders 512,600 \
            --jobs "$JOBS" --time-orders "" --backends wgpu
    fi
fi
if want svd; then
    # the pages' singular-value bounds rest on two seed sets
    if [[ $SEEDS == 0-99 ]]; then svd_seeds=0-99,1000-1099; else svd_seeds=$SEEDS; fi
    run "svd_values_${svd_seeds//,/_}" bench/figures/svd_values.py --seeds "$svd_seeds" --jobs "$JOBS"
fi
if want graded; then run "graded_$TAG" bench/figures/graded_triangles.py --seeds "$SEEDS" --jobs "$JOBS"; fi
if want chain; then
    run "chain_$TAG" bench/figures/chain_eigenvalues.py --seeds "$SEEDS"
    run "chain_cuda_$TAG" bench/figures/chain_eigenvalues.py --seeds "$SEEDS" --backend cuda
fi
if want similarity; then
    if [[ $SEEDS == 0-99 ]]; then starts="0 20000"; else starts="$FIRST"; fi
    for s in $starts; do
        run "similarity_$s" bench/linalg_eigen/similarity_accuracy.py --seed0 "$s" --jobs "$JOBS"
    done
fi
if want lstsq; then run "least_squares_$TAG" bench/figures/least_squares.py --seeds "$SEEDS" --jobs "$JOBS"; fi
if want det; then
    if [[ $SEEDS == 0-99 ]]; then dets="63 7 1000 2024 4242"; else dets="$FIRST $((FIRST + 1))"; fi
    for s in $dets; do run "det_sign_$s" bench/rank/det_sign.py --seed "$s"; done
fi
if want block; then run block_triangular bench/linalg_eigen/block_triangular.py; fi
if want hessenberg; then
    run "hessenberg_$TAG" bench/linalg_eigen/hessenberg_accuracy.py --seeds "$SEEDS" --jobs "$JOBS"
fi
if want time; then run time_per_call bench/figures/time_per_call.py --backends wgpu,cuda --repeats 5; fi
if want first; then run first_calls bench/figures/first_calls.py --backends wgpu,cuda --rounds 3; fi
