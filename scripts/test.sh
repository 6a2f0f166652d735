#!/usr/bin/env bash
# Builds everything and runs every test: CTest, then pytest when tests/python holds tests,
# then, when both passed, the sanitizer stage (scripts/sanitize.sh; SANITIZE=0 leaves it out).
# Installs what is missing first (Debian packages, the pinned virtual environment).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source "$ROOT/scripts/setup.sh"
use_test_vulkan_driver

BUILD="${BUILD_DIR:-$ROOT/build}"
JOBS="${JOBS:-$(nproc)}"
# Benchmarks are built (never run) so that they keep compiling with the code they measure.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython3_EXECUTABLE="$VENV/bin/python" -DDRAVENT_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" --parallel "$JOBS"

status=0
echo "== CTest"
# lavapipe: the WebGPU tests run on the CPU implementation of Vulkan.
ctest --test-dir "$BUILD" --output-on-failure --parallel "$JOBS" --timeout 900 || status=1

if compgen -G "$ROOT/tests/python/test_*.py" >/dev/null; then
  echo "== pytest"
  set +e
  # The CUDA backend runs against the stand-in driver built into the tree; the
  # loader's standard search finds it first on LD_LIBRARY_PATH.
  PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
  LD_LIBRARY_PATH="$BUILD/tools/cuda_standin/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  DRAVENT_REQUIRE_CUDA=1 \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "$ROOT/tests/python"
  rc=$?
  set -e
  if [ $rc -ne 0 ] && [ $rc -ne 5 ]; then status=1; fi
fi

echo "== documentation: the command blocks marked to run"
BUILD_DIR="$BUILD" "$ROOT/scripts/doc_blocks.sh" || status=1

if [ $status -eq 0 ] && [ "${SANITIZE:-1}" != 0 ]; then
  JOBS="$JOBS" BUILD_DIR="$BUILD" "$ROOT/scripts/sanitize.sh" || status=1
fi
exit $status
