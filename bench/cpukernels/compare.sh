#!/usr/bin/env bash
# Runs the kernel benchmarks and their peers in one go and prints the processor name.
# Usage: bench/cpukernels/compare.sh <build dir> [extra benchmark flags]
# The build dir must be configured with -DDRAVENT_BUILD_BENCH=ON.
set -euo pipefail
BUILD="${1:?build dir}"
shift || true
BIN="$BUILD/bench/cpukernels"
echo "processor: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "== our kernels, OpenBLAS with the machine's default core type =="
"$BIN/cpukernels_bench" "$@"
echo "== OpenBLAS with its own core detection (core-type and L2 overrides unset) =="
env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE "$BIN/cpukernels_bench" --benchmark_filter='openblas_sgemm' "$@"
# Under a hypervisor the detection may fall back to an old core; the forced core
# types show the best kernel the library has for this processor.
for core in Haswell SkylakeX Cooperlake; do
  echo "== OpenBLAS forced to core type $core =="
  env -u OPENBLAS_L2_SIZE OPENBLAS_CORETYPE=$core "$BIN/cpukernels_bench" --benchmark_filter='openblas_sgemm' "$@"
done
if grep -qw avx512f /proc/cpuinfo && [ -x "$BIN/cpukernels_eigen_bench" ]; then
  echo "== Eigen =="
  "$BIN/cpukernels_eigen_bench" "$@"
else
  echo "== Eigen skipped: its peer binary needs AVX-512F =="
fi
