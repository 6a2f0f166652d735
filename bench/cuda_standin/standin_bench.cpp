// Interpreter throughput of the stand-in CUDA driver, in thread-instructions per
// second, next to the same work done natively on the host as the peer. Every rate is
// per second of wall time: the stand-in runs blocks on worker threads, so the calling
// thread's CPU time would leave most of the work out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "client.hpp"
#include "reference_kernels.hpp"

namespace {

using namespace cuda_standin;

// Holds the driver table and one context for the length of a benchmark. A null d is the single
// sign of failure, whether the library did not load or the context was not created, so callers
// test d before anything else.
struct Session {
  const DriverTable* d = nullptr;
  CUcontext ctx = nullptr;
  std::string error;

  Session() {
    d = load_driver(DRAVENT_CUDA_STANDIN_LIBRARY, &error);
    // Clearing d here also keeps the destructor from destroying a context that was never created.
    if (d && d->ctx_create(&ctx, CU_CTX_SCHED_BLOCKING_SYNC, 0) != CUDA_SUCCESS) d = nullptr;
  }
  ~Session() {
    if (d) d->ctx_destroy(ctx);
  }
  // Compiles the source to PTX, loads it as a module and looks the kernel up by name, stopping at
  // the first step that fails. The module goes back through m, because the caller has to unload it
  // when done.
  CUfunction function(const char* source, const char* name, CUmodule& m) {
    const std::string ptx = compile_cuda(source);
    CUfunction f = nullptr;
    if (ptx.empty() || d->load(&m, ptx.c_str()) != CUDA_SUCCESS || d->get_function(&f, m, name) != CUDA_SUCCESS)
      return nullptr;
    return f;
  }
};

// thread_instructions() is a running total, so before must be read right ahead of the timed loop.
// The difference covers all iterations together, hence kIsRate, which divides by time without
// multiplying by the iteration count.
void report(benchmark::State& state, const DriverTable* d, std::uint64_t before) {
  const double executed = static_cast<double>(d->thread_instructions() - before);
  state.counters["thread_instr_per_s"] = benchmark::Counter(executed, benchmark::Counter::kIsRate);
}

void BM_StandinSin(benchmark::State& state) {
  Session s;
  if (!s.d || !nvrtc_available()) { state.SkipWithError("stand-in or NVRTC unavailable"); return; }
  CUmodule m = nullptr;
  CUfunction f = s.function(unary_kernel("sin(x)").c_str(), "unary_kernel", m);
  unsigned n = static_cast<unsigned>(state.range(0));
  std::vector<float> host(n);
  for (unsigned i = 0; i < n; ++i) host[i] = static_cast<float>(i) * 0.001f;
  CUdeviceptr a = 0, out = 0;
  s.d->alloc(&a, n * 4ull);
  s.d->alloc(&out, n * 4ull);
  s.d->htod(a, host.data(), n * 4ull);
  // The launch takes the addresses of the arguments, not their values, so a, out and n must stay
  // alive and keep the types the kernel expects.
  void* args[] = {&a, &out, &n};
  const auto before = s.d->thread_instructions();
  for (auto _ : state) {
    // The block count is rounded up so that a partial block still runs: 1,048,576 elements give
    // 4096 blocks of 256 threads, and 257 would give 2.
    s.d->launch(f, (n + 255) / 256, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr);
    // A launch may return before the kernel has finished; waiting on the default stream puts the
    // execution inside the timed region.
    s.d->stream_sync(nullptr);
  }
  report(state, s.d, before);
  state.SetItemsProcessed(state.iterations() * n);
  // The module belongs to the session's context, so it goes before the destructor of s destroys
  // that context.
  s.d->unload(m);
}
BENCHMARK(BM_StandinSin)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostSin(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<float> a(n), out(n);
  // The same ramp as in BM_StandinSin, from 0 to about 1048.6, so both sides evaluate the sine at
  // the same arguments.
  for (std::size_t i = 0; i < n; ++i) a[i] = static_cast<float>(i) * 0.001f;
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::sin(a[i]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_HostSin)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Handed to the kernel as raw bytes, so field order and sizes must agree with the kernel's own
// parameter. The padding brings the 20 bytes in use up to 32. Strides count elements, not bytes.
struct Layout {
  unsigned shape[2];
  int strides[2];
  unsigned offset;
  unsigned pad[3];
};

void BM_StandinMatmul(benchmark::State& state) {
  Session s;
  if (!s.d || !nvrtc_available()) { state.SkipWithError("stand-in or NVRTC unavailable"); return; }
  CUmodule m = nullptr;
  CUfunction f = s.function(kMatmulKernel, "matmul_kernel", m);
  const unsigned n = static_cast<unsigned>(state.range(0));
  std::vector<float> host(n * n, 0.5f);
  CUdeviceptr a = 0, b = 0, c = 0;
  s.d->alloc(&a, n * n * 4ull);
  s.d->alloc(&b, n * n * 4ull);
  s.d->alloc(&c, n * n * 4ull);
  s.d->htod(a, host.data(), n * n * 4ull);
  s.d->htod(b, host.data(), n * n * 4ull);
  Layout l{{n, n}, {static_cast<int>(n), 1}, 0, {0, 0, 0}};
  // All three matrices are n × n, row-major and start at offset 0, so one layout serves for each
  // of them.
  void* args[] = {&a, &b, &c, &l, &l, &l};
  const auto before = s.d->thread_instructions();
  for (auto _ : state) {
    // n = 256 gives 16 × 16 blocks of 16 × 16 threads: 65,536 threads, as many as the output has
    // elements.
    s.d->launch(f, (n + 15) / 16, (n + 15) / 16, 1, 16, 16, 1, 0, nullptr, args, nullptr);
    s.d->stream_sync(nullptr);
  }
  report(state, s.d, before);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * n * n);
  s.d->unload(m);
}
BENCHMARK(BM_StandinMatmul)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HostMatmul(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::vector<float> a(n * n, 0.5f), b(n * n, 0.5f), c(n * n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        // A plain triple loop without blocking; b is walked down a column, n floats apart at each
        // step.
        float sum = 0;
        for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
        c[i * n + j] = sum;
      }
    benchmark::DoNotOptimize(c.data());
  }
  // Items are multiply-add steps, n³ per iteration as in BM_StandinMatmul: 16,777,216 at n = 256.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n * n * n));
}
BENCHMARK(BM_HostMatmul)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
