// GFLOP/s of the SIMD GEMM per path next to single-threaded OpenBLAS, banded product
// calls against one whole call, GEMV and the slice kernels against their BLAS peers.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/iter.hpp"
#include "nusk/view.hpp"
#include "nusk_ops/application/matrix/generic_kernel.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "pavik_simd_core/tiling/gemm.hpp"
#include "pavik_simd_core/tiling/gemv.hpp"
#include "pavik_simd_core/tiling/gemv_transpose.hpp"
#include "platform/cpu_features.hpp"

// OpenBLAS extensions rather than standard CBLAS. The first names the processor core whose kernels
// the library has selected, which is what tells one sgemm figure from another across machines.
extern "C" char* openblas_get_corename(void);
extern "C" void openblas_set_num_threads(int);

namespace {

using pavik_simd_core::SimdPath;

// The generator is seeded explicitly, so a kernel and its BLAS peer that ask for the same n and
// seed work on identical operands. Seeds 1 and 2 keep the two operands of a benchmark different.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Restricts the feature word so the dispatch takes `path`; false when unavailable.
bool force_path(SimdPath path) {
  // The mask decides the highest path left. AVX-512 keeps every bit; AVX2 keeps just its two bits,
  // so an AVX-512 processor can't be dispatched upwards; portable keeps none. The final comparison
  // catches a processor that lacks the wanted path, since a mask cannot add a feature.
  std::uint64_t keep = path == SimdPath::avx512     ? ~std::uint64_t{0}
                       : path == SimdPath::avx2_fma ? platform::kCpuAvx2 | platform::kCpuFma
                                                    : 0;
  // The restriction outlives this function, whatever it returns. The caller has to call
  // restore_cpu_features() on success and on failure alike.
  platform::restrict_cpu_features_for_testing(keep);
  return pavik_simd_core::simd_path() == path;
}

// The counter takes the work of one iteration; the library multiplies it by the iteration count
// and divides by elapsed time. For example 33,554,432 operations over 100 iterations in one second
// read as about 3.36G. kIs1000 makes the prefixes decimal, so G is 1e9 and not 2^30.
void set_flops(benchmark::State& state, double flops_per_iteration) {
  state.counters["FLOP/s"] =
      benchmark::Counter(flops_per_iteration, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

template <SimdPath Path>
void BM_gemm_f32(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  if (!force_path(Path)) {
    // Needed before the early return too: a mask left in place would change the path seen by later
    // benchmarks, such as BM_gemv, which asks simd_path() for the best unit.
    platform::restore_cpu_features();
    state.SkipWithError("processor lacks this path");
    return;
  }
  auto a = random_values(n * n, 1), b = random_values(n * n, 2);
  std::vector<float> c(n * n, 0.0f);
  for (auto _ : state) {
    // The product is added to c, which is not cleared between iterations, so the loop times the
    // accumulating form C += A*B alone. The entries grow by the same amount each pass, without
    // affecting the amount of work.
    if (!pavik_simd_core::tiling::gemm_f32(a, b, c, n, n, n)) state.SkipWithError("operands refused");
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  platform::restore_cpu_features();
  // One multiplication and one addition for each of the n³ inner steps; n = 256 gives 2 ·
  // 16,777,216 = 33,554,432.
  set_flops(state, 2.0 * double(n) * double(n) * double(n));
}

void BM_openblas_sgemm(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Set inside the benchmark because BENCHMARK_MAIN supplies main. Each BLAS peer sets it for
  // itself, so a filtered run that starts with any one of them is still single-threaded.
  openblas_set_num_threads(1);
  auto a = random_values(std::size_t(n) * n, 1), b = random_values(std::size_t(n) * n, 2);
  std::vector<float> c(std::size_t(n) * n, 0.0f);
  for (auto _ : state) {
    // The second 1.0f is beta: it makes this C += A*B, the same operation as the gemm_f32 loop.
    // Rows are contiguous, so all three leading dimensions are n.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 1.0f, c.data(), n);
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(openblas_get_corename());
  set_flops(state, 2.0 * double(n) * double(n) * double(n));
}

// The matrix exponential's product: a fresh row-major output, block 32, so one
// gemm_f32 per 32-row band with B repacked per band.
void BM_banded_product(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto a = nusk::array2_from_shape_vec({n, n}, random_values(n * n, 1)).value();
  auto b = nusk::array2_from_shape_vec({n, n}, random_values(n * n, 2)).value();
  auto c = nusk::array2_zeros({n, n});
  for (auto _ : state) {
    // The last argument is the block of 32 rows. At n = 512 that makes 16 bands, hence 16 packings
    // of B, where BM_whole_gemm issues a single call over the same operands.
    auto r = nusk_ops::application::matrix::route_matmul(nusk::array2_view(a), nusk::array2_view(b),
                                                         nusk::array2_view_mut(c), false, 32);
    if (!r) state.SkipWithError("product refused");
    benchmark::DoNotOptimize(c.data.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n) * double(n) * double(n));
}

// The counterpart of BM_banded_product, with the same sizes and seeds. It forces no path, so both
// run on whatever the dispatch picks.
void BM_whole_gemm(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto a = random_values(n * n, 1), b = random_values(n * n, 2);
  std::vector<float> c(n * n, 0.0f);
  for (auto _ : state) {
    // gemm_f32 accumulates, so c must be zero for the result to be the plain product. The clearing
    // is timed but its n² stores are not counted as operations, which lowers the rate slightly.
    std::fill(c.begin(), c.end(), 0.0f);
    if (!pavik_simd_core::tiling::gemm_f32(a, b, c, n, n, n)) state.SkipWithError("operands refused");
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n) * double(n) * double(n));
}

// The GEMV kernels of the best unit present (the caller's choice in the library).
template <bool Transposed>
void BM_gemv(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const SimdPath path = pavik_simd_core::simd_path();
  // The kernels below are called by name, without dispatch. Without this exit the portable case
  // would fall into the AVX2 branch and execute instructions the processor may not have.
  if (path == SimdPath::portable) {
    state.SkipWithError("no vector unit");
    return;
  }
  auto a = random_values(n * n, 1), x = random_values(n, 2);
  std::vector<float> y(n, 0.0f);
  using namespace pavik_simd_core::tiling;
  for (auto _ : state) {
    std::uint8_t done = 0;
    // Transposed is a template constant, so this test is settled at compile time; only the choice
    // between the two vector units is made at run time.
    if (Transposed)
      done = path == SimdPath::avx512 ? gemv_transpose_avx512(a, x, y, n, n, n) : gemv_transpose_avx2_fma(a, x, y, n, n, n);
    else
      done = path == SimdPath::avx512 ? gemv_avx512(a, x, y, n, n, n) : gemv_avx2_fma(a, x, y, n, n, n);
    if (done != kGemvDone) state.SkipWithError("operands refused");
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n) * double(n));
}

template <bool Transposed>
void BM_cblas_sgemv(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  openblas_set_num_threads(1);
  auto a = random_values(std::size_t(n) * n, 1), x = random_values(n, 2);
  std::vector<float> y(n, 0.0f);
  for (auto _ : state) {
    // With beta 1 the product is added to y, which carries over from one iteration to the next.
    // CblasTrans applies the transpose of the same row-major array, so no second copy of the
    // matrix is needed.
    cblas_sgemv(CblasRowMajor, Transposed ? CblasTrans : CblasNoTrans, n, n, 1.0f, a.data(), n, x.data(), 1, 1.0f,
                y.data(), 1);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n) * double(n));
}

void BM_dot_slice(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto a = random_values(n, 1), b = random_values(n, 2);
  // The result is otherwise unused; DoNotOptimize keeps the compiler from dropping the
  // computation.
  for (auto _ : state) benchmark::DoNotOptimize(nusk_ops::domain::scalar::dot_slice(a, b));
  set_flops(state, 2.0 * double(n));
}

void BM_cblas_sdot(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  openblas_set_num_threads(1);
  auto a = random_values(n, 1), b = random_values(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(cblas_sdot(n, a.data(), 1, b.data(), 1));
  set_flops(state, 2.0 * double(n));
}

void BM_axpy_slice(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto x = random_values(n, 1), y = random_values(n, 2);
  for (auto _ : state) {
    // y is updated in place and never reset. The tiny factor keeps it bounded: with |x| at most 1,
    // a million iterations move an entry by about 0.1 at most, so no overflow creeps in.
    nusk_ops::domain::scalar::axpy_slice(1e-7f, x, y);
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n));
}

void BM_cblas_saxpy(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  openblas_set_num_threads(1);
  auto x = random_values(n, 1), y = random_values(n, 2);
  for (auto _ : state) {
    cblas_saxpy(n, 1e-7f, x.data(), 1, y.data(), 1);
    benchmark::ClobberMemory();
  }
  set_flops(state, 2.0 * double(n));
}

}  // namespace

// The argument is the side of the square matrices. At 2048 each one holds 4,194,304 floats, or 16
// MiB.
BENCHMARK(BM_gemm_f32<SimdPath::avx512>)->Name("gemm_f32/avx512")->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gemm_f32<SimdPath::avx2_fma>)->Name("gemm_f32/avx2_fma")->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
// The portable path is about a hundred times slower; larger sizes take minutes.
BENCHMARK(BM_gemm_f32<SimdPath::portable>)->Name("gemm_f32/portable")->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_openblas_sgemm)->Name("openblas_sgemm/1thread")->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_banded_product)->Name("product/bands_of_32")->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whole_gemm)->Name("product/one_gemm_call")->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_gemv<false>)->Name("gemv")->Arg(512)->Arg(2048);
BENCHMARK(BM_cblas_sgemv<false>)->Name("cblas_sgemv")->Arg(512)->Arg(2048);
BENCHMARK(BM_gemv<true>)->Name("gemv_transpose")->Arg(512)->Arg(2048);
BENCHMARK(BM_cblas_sgemv<true>)->Name("cblas_sgemv_trans")->Arg(512)->Arg(2048);
// The argument is the vector length: 1024 floats take 4 KiB per operand, 65536 take 256 KiB, so
// the pair covers a small and a much larger working set.
BENCHMARK(BM_dot_slice)->Name("dot_slice")->Arg(1024)->Arg(65536);
BENCHMARK(BM_cblas_sdot)->Name("cblas_sdot")->Arg(1024)->Arg(65536);
BENCHMARK(BM_axpy_slice)->Name("axpy_slice")->Arg(1024)->Arg(65536);
BENCHMARK(BM_cblas_saxpy)->Name("cblas_saxpy")->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();
