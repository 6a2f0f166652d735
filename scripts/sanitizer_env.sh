#!/usr/bin/env bash
# Sourced by sanitize.sh and repeat.sh (after setup.sh, with ROOT and VENV set): where the
# sanitizer builds live, how they are configured, and the environment a process needs to
# run under them. Nothing here runs a test.

JOBS="${JOBS:-$(nproc)}"  # build and test parallelism
ASAN_BUILD="${ASAN_BUILD_DIR:-${BUILD_DIR:-$ROOT/build}-asan}"
TSAN_BUILD="${TSAN_BUILD_DIR:-${BUILD_DIR:-$ROOT/build}-tsan}"
SUPP="$ROOT/tests/sanitizers"

# The directories of the suites that run threads: concurrency utilities, allocator,
# aligned buffers, the stand-in driver, the CUDA runtime (context and kernel cache), the
# WebGPU runtime (pools, pipeline cache, transfers) and the factorizations (the
# determinant's eliminations modulo primes).
TSAN_SUITES=(quelt_sync ossary pavik_simd_core cuda_standin dravent_cuda dravent_wgpu nusk_ops/linalg_factor)

# What the Python suite needs from the ASan build: the module and the stand-in drivers.
ASAN_PYTHON_TARGETS=(pydravent cuda_standin cuda_standin_without_async_alloc)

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

# intercept_tls_get_addr=0: GCC 12's runtime cannot tell this glibc's dynamic-TLS layout
# ("__tls_get_addr: Can't guess glibc version"), and LeakSanitizer's tracer then faults
# reading a thread's dynamic TLS at exit ("Tracer caught signal 11") in processes that load
# the stand-in driver and NVRTC, depending on the binary's layout. Dynamic TLS is then not
# scanned for leaks; everything else is.
common_asan="halt_on_error=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

lavapipe="$(sed -n 's/.*"library_path"[^"]*"\([^"]*\)".*/\1/p' /usr/share/vulkan/icd.d/lvp_icd*.json 2>/dev/null | head -n1)"

# asan_ctest_env <suite dir> <report dir>: fills ASAN_CTEST_ENV with the variables a C++
# suite of the ASan build runs under.
#
# The WebGPU suites run without ASan's quarantine of freed memory. The uninstrumented
# Vulkan driver (lavapipe) allocates device memory through the intercepted allocator, and
# its freed blocks in quarantine grow a process past 20 GB where it needs 150 MB; the
# suites' own memory is still checked for overflows and for use after free until it is
# reused.
#
# lavapipe's shader compiler keeps per-process JIT state it never frees, and the Vulkan
# loader unloads the driver when the last instance goes, after which LeakSanitizer reports
# that memory with frames it can no longer name, so no suppression could single it out.
# The WebGPU suites therefore keep the driver mapped to the end (preloaded after the ASan
# runtime, which must come first), and tests/sanitizers/lsan.supp names the driver's own
# frames; what the suites leak themselves is still reported.
asan_ctest_env() {
  local dir="$1" reports="$2" suite quarantine="" preload="" exe asan_rt
  suite="$(basename "$dir")"
  case "$suite" in dravent_wgpu*|smoke)
    quarantine=":quarantine_size_mb=0"
    exe="$(find "$dir" -maxdepth 1 -type f -perm -u+x | head -n1)"
    asan_rt="$(ldd "$exe" 2>/dev/null | awk 'index($1, "libasan.so") == 1 { print $3 }')"
    if [ -n "$lavapipe" ] && [ -f "$lavapipe" ] && [ -n "$asan_rt" ]; then preload="$asan_rt $lavapipe"; fi ;;
  esac
  ASAN_CTEST_ENV=(
    ASAN_OPTIONS="$common_asan:detect_leaks=1$quarantine:log_path=$reports/asan"
    LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
  )
  if [ -n "$preload" ]; then ASAN_CTEST_ENV+=(LD_PRELOAD="$preload"); fi
}

# asan_python_env <report dir>: fills ASAN_PYTHON_ENV with the variables the Python suite
# runs under with the ASan build's module.
#
# The interpreter is not built with the sanitizers: the runtime is preloaded ahead of it,
# and leak detection is off since CPython keeps much of its memory until the process ends.
# The C++ runtime is preloaded too: the interpreter does not link it, so without it ASan
# finds no __cxa_throw to wrap when it starts and aborts at the first C++ exception.
asan_python_env() {
  local reports="$1" extension
  extension="$(ls "$ASAN_BUILD"/python/pydravent*.so | head -n1)"
  runtime_of() { ldd "$extension" | awk -v lib="$1" 'index($1, lib) == 1 { print $3 }'; }
  ASAN_PYTHON_ENV=(
    LD_PRELOAD="$(runtime_of libasan.so) $(runtime_of libstdc++.so)"
    ASAN_OPTIONS="$common_asan:detect_leaks=0:log_path=$reports/asan"
    PYTHONPATH="$ASAN_BUILD/python${PYTHONPATH:+:$PYTHONPATH}"
    LD_LIBRARY_PATH="$ASAN_BUILD/tools/cuda_standin/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
    DRAVENT_REQUIRE_CUDA=1
  )
}

# tsan_env <report dir>: fills TSAN_ENV with the variables a suite of the TSan build runs under.
tsan_env() {
  TSAN_ENV=(TSAN_OPTIONS="suppressions=$SUPP/tsan.supp:second_deadlock_stack=1:log_path=$1/tsan")
}

# build_asan [targets...]: configures the ASan build if needed and builds the targets (all
# when none is named).
build_asan() {
  configure "$ASAN_BUILD" "address,undefined"
  if [ $# -gt 0 ]; then
    cmake --build "$ASAN_BUILD" --parallel "$JOBS" --target "$@"
  else
    cmake --build "$ASAN_BUILD" --parallel "$JOBS"
  fi
}

# build_tsan: configures the TSan build if needed and builds the suites that run threads.
build_tsan() {
  local targets
  configure "$TSAN_BUILD" "thread"
  mapfile -t targets < <(suite_targets "$TSAN_BUILD" "${TSAN_SUITES[@]}")
  cmake --build "$TSAN_BUILD" --parallel "$JOBS" --target "${targets[@]}"
}
