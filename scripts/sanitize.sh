#!/usr/bin/env bash
# The sanitizer stage: every C++ suite and the Python suite (both backends) built with
# AddressSanitizer + UndefinedBehaviorSanitizer, and the suites that run threads built
# with ThreadSanitizer. Any sanitizer report fails the stage, even one from a test that
# passed or from a child process. test.sh runs it after the normal tests pass; run it by
# itself with scripts/sanitize.sh (JOBS=<n> to set the build and test parallelism).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source "$ROOT/scripts/setup.sh"

JOBS="${JOBS:-$(nproc)}"
ASAN_BUILD="${ASAN_BUILD_DIR:-${BUILD_DIR:-$ROOT/build}-asan}"
TSAN_BUILD="${TSAN_BUILD_DIR:-${BUILD_DIR:-$ROOT/build}-tsan}"
SUPP="$ROOT/tests/sanitizers"
# ASan and TSan reports go to files, one per process, so that none is lost in a passing
# test's output. UBSan writes to standard error whatever its options say when it shares the
# process with ASan; it stops the process, and the test fails. The steps' output is kept to
# collect its reports for the summary.
WORK="$(mktemp -d "${TMPDIR:-/tmp}/dravent-sanitize.XXXXXX")"
REPORTS="$WORK/reports"
LOG="$WORK/stage.log"
mkdir "$REPORTS"
trap 'rm -rf "$WORK"' EXIT
# Vulkan's two XDG_RUNTIME_DIR lines per device would bury the output without a desktop session.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR="$WORK"
fi

# The directories of the suites that run threads: concurrency utilities, allocator,
# aligned buffers, the stand-in driver, the CUDA runtime (context and kernel cache) and
# the WebGPU runtime (pools, pipeline cache, transfers).
TSAN_SUITES=(quelt_sync ossary pavik_simd_core cuda_standin dravent_cuda dravent_wgpu)

# -O2 as the normal build, with line tables only (a quarter less compile time than full
# debug information). Not -O1: GCC 12 there drops the flag test of UBSan's null check on a
# thread_local's address and reports a null pointer that is not.
configure() {  # build dir, sanitizers
  cmake -S "$ROOT" -B "$1" -G Ninja -DPython3_EXECUTABLE="$VENV/bin/python" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DDRAVENT_SANITIZE="$2" -DDRAVENT_BUILD_BENCH=OFF >/dev/null
}

# Targets defined in the given test directories (the executables CTest runs there).
suite_targets() {  # build dir, suite directories...
  local build="$1"; shift
  local d
  for d in "$@"; do
    ninja -C "$build" -t targets all 2>/dev/null \
      | sed -n "s|^tests/cpp/$d/\([A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*|\1|p"
  done
}

status=0
run() {  # label, command...: a failing step fails the stage but the others still run
  local label="$1"; shift
  echo "== $label"
  if ! "$@" 2>&1 | tee -a "$LOG"; then
    echo "== $label: FAILED"
    status=1
  fi
}

# intercept_tls_get_addr=0: GCC 12's runtime cannot tell this glibc's dynamic-TLS layout
# ("__tls_get_addr: Can't guess glibc version"), and LeakSanitizer's tracer then faults
# reading a thread's dynamic TLS at exit ("Tracer caught signal 11") in processes that load
# the stand-in driver and NVRTC, depending on the binary's layout. Dynamic TLS is then not
# scanned for leaks; everything else is.
common_asan="halt_on_error=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

echo "== sanitizers: build address,undefined"
configure "$ASAN_BUILD" "address,undefined"
cmake --build "$ASAN_BUILD" --parallel "$JOBS"

# Suite by suite: the WebGPU suites run without ASan's quarantine of freed memory. The
# uninstrumented Vulkan driver (lavapipe) allocates device memory through the intercepted
# allocator, and its freed blocks in quarantine grow a process past 20 GB where it needs
# 150 MB; the suites' own memory is still checked for overflows and for use after free
# until it is reused.
#
# lavapipe's shader compiler keeps per-process JIT state it never frees, and the Vulkan
# loader unloads the driver when the last instance goes, after which LeakSanitizer reports
# that memory with frames it can no longer name, so no suppression could single it out.
# The WebGPU suites therefore keep the driver mapped to the end (preloaded after the ASan
# runtime, which must come first), and tests/sanitizers/lsan.supp names the driver's own
# frames; what the suites leak themselves is still reported.
lavapipe="$(sed -n 's/.*"library_path"[^"]*"\([^"]*\)".*/\1/p' /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n1)"
for dir in "$ASAN_BUILD"/tests/cpp/*/; do
  suite="$(basename "$dir")"
  quarantine=""
  preload=""
  case "$suite" in dravent_wgpu*|smoke)
    quarantine=":quarantine_size_mb=0"
    exe="$(find "$dir" -maxdepth 1 -type f -perm -u+x | head -n1)"
    asan_rt="$(ldd "$exe" 2>/dev/null | awk 'index($1, "libasan.so") == 1 { print $3 }')"
    if [ -n "$lavapipe" ] && [ -f "$lavapipe" ] && [ -n "$asan_rt" ]; then preload="$asan_rt $lavapipe"; fi ;;
  esac
  run "sanitizers: CTest under address,undefined: $suite" env \
    ${preload:+LD_PRELOAD="$preload"} \
    ASAN_OPTIONS="$common_asan:detect_leaks=1$quarantine:log_path=$REPORTS/asan" \
    LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0" \
    ctest --test-dir "$dir" --output-on-failure --parallel "$JOBS" --timeout 900
done

# The interpreter is not built with the sanitizers: the runtime is preloaded ahead of it,
# and leak detection is off since CPython keeps much of its memory until the process ends.
# The C++ runtime is preloaded too: the interpreter does not link it, so without it ASan
# finds no __cxa_throw to wrap when it starts and aborts at the first C++ exception.
extension="$(ls "$ASAN_BUILD"/python/pydravent*.so | head -n1)"
runtime_of() { ldd "$extension" | awk -v lib="$1" 'index($1, lib) == 1 { print $3 }'; }
run "sanitizers: pytest under address,undefined (wgpu and cuda)" env \
  LD_PRELOAD="$(runtime_of libasan.so) $(runtime_of libstdc++.so)" \
  ASAN_OPTIONS="$common_asan:detect_leaks=0:log_path=$REPORTS/asan" \
  PYTHONPATH="$ASAN_BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
  LD_LIBRARY_PATH="$ASAN_BUILD/tools/cuda_standin/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  DRAVENT_REQUIRE_CUDA=1 \
  "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$ROOT/tests/python"

echo "== sanitizers: build thread"
configure "$TSAN_BUILD" "thread"
mapfile -t tsan_targets < <(suite_targets "$TSAN_BUILD" "${TSAN_SUITES[@]}")
cmake --build "$TSAN_BUILD" --parallel "$JOBS" --target "${tsan_targets[@]}"

for d in "${TSAN_SUITES[@]}"; do
  run "sanitizers: CTest under thread: $d" env \
    TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:second_deadlock_stack=1:log_path=$REPORTS/tsan" \
    ctest --test-dir "$TSAN_BUILD/tests/cpp/$d" --output-on-failure --parallel "$JOBS" --timeout 900
done

echo "== sanitizers: summary"
shopt -s nullglob
reports=("$REPORTS"/*)
undefined="$(grep -h "runtime error: " "$LOG" 2>/dev/null | sort | uniq -c || true)"
if [ -n "$undefined" ]; then
  echo "== sanitizers: undefined behaviour (count, line)"
  echo "$undefined"
  status=1
fi
if [ ${#reports[@]} -gt 0 ]; then
  # One fault usually shows in many tests: the first reports in full, then every summary line.
  for f in "${reports[@]:0:3}"; do
    echo "---- $(basename "$f")"
    cat "$f"
  done
  echo "== sanitizers: summary lines (count, line)"
  grep -h "^SUMMARY: " "${reports[@]}" | sort | uniq -c || true
  echo "sanitizers: ${#reports[@]} process(es) reported; the full reports of the first three are above"
  status=1
elif [ -z "$undefined" ]; then
  echo "sanitizers: no reports"
fi
exit $status
