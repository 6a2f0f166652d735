// Host LU, Bunch–Kaufman and Householder QR next to single-threaded LAPACK through
// OpenBLAS. Every LAPACK call gets a fresh copy of its input (it factors in place);
// the host routines copy their input view themselves, so both sides pay one copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/factor/bunch_kaufman.hpp"
#include "nusk_ops/application/linalg/factor/householder_qr.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"

extern "C" {
void openblas_set_num_threads(int);
void sgetrf_(const int* m, const int* n, float* a, const int* lda, int* ipiv, int* info);
// Fortran calling convention: every argument goes by pointer, and each character argument adds a
// hidden length, passed by value at the end. sgetrf_ and sgeqrf_ take no characters and so have no
// such length.
void ssytrf_(const char* uplo, const int* n, float* a, const int* lda, int* ipiv, float* work, const int* lwork,
             int* info, std::size_t uplo_len);
void sgeqrf_(const int* m, const int* n, float* a, const int* lda, float* tau, float* work, const int* lwork,
             int* info);
}

namespace {

namespace la = nusk_ops::application::linalg;

std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Copies the lower triangle over the upper one. An exactly symmetric matrix reads the same in
// row-major and column-major order, so the host routine and LAPACK factor the same matrix.
std::vector<float> random_symmetric(std::uint64_t n, unsigned seed) {
  auto a = random_values(n * n, seed);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  return a;
}

// Strides count elements: with 128 columns, entry (i, j) lies at i · 128 + j. The result is
// dereferenced unchecked, so a must hold rows · cols values.
nusk::ArrayView row_major_view(const std::vector<float>& a, std::uint64_t rows, std::uint64_t cols) {
  return *nusk::array_view_new(a, nusk::Layout2{{rows, cols}, {std::int64_t(cols), 1}, 0});
}

void BM_lu_partial_pivot(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto f = la::factor::lu_partial_pivot(row_major_view(a, n, n));
    if (!f) state.SkipWithError("factorisation failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_lapack_sgetrf(benchmark::State& state) {
  const int n = int(state.range(0));
  // The same numbers as in BM_lu_partial_pivot, but LAPACK reads them column by column and so
  // factors the transpose. The operation count is the same, though the pivots may differ.
  const auto a = random_values(std::size_t(n) * n, 1);
  std::vector<float> work(a.size());
  std::vector<int> ipiv(n);
  for (auto _ : state) {
    // sgetrf overwrites its input with the factors, so without this copy the second iteration
    // would factor the first one's output. work already has the right size, so the assignment does
    // not allocate.
    work = a;
    int info = 0;
    sgetrf_(&n, &n, work.data(), &n, ipiv.data(), &info);
    // A positive info reports an exactly zero pivot after a completed factorisation, so the timing
    // still stands; a negative one names a bad argument.
    if (info < 0) state.SkipWithError("sgetrf argument error");
    benchmark::DoNotOptimize(work.data());
  }
}

void BM_bunch_kaufman(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_symmetric(n, 2);
  for (auto _ : state) {
    auto f = la::factor::bunch_kaufman_decompose(row_major_view(a, n, n));
    if (!f) state.SkipWithError("factorisation failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_lapack_ssytrf(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto a = random_symmetric(std::uint64_t(n), 2);
  std::vector<float> work(a.size());
  std::vector<int> ipiv(n);
  int lwork = -1, info = 0;
  float query = 0.0f;
  // Workspace query: with lwork = -1 the routine factors nothing and writes its preferred
  // workspace size, as a float, into query. The timed calls then run with that size, allocated
  // once outside the loop.
  ssytrf_("L", &n, work.data(), &n, ipiv.data(), &query, &lwork, &info, 1);
  lwork = int(query);
  std::vector<float> scratch(static_cast<std::size_t>(lwork));
  for (auto _ : state) {
    work = a;
    ssytrf_("L", &n, work.data(), &n, ipiv.data(), scratch.data(), &lwork, &info, 1);
    if (info < 0) state.SkipWithError("ssytrf argument error");
    benchmark::DoNotOptimize(work.data());
  }
}

void BM_householder_qr(benchmark::State& state) {
  // Rows and columns come from the two values of Args, so {1024, 128} is a tall matrix with m =
  // 1024 and n = 128.
  const auto m = std::uint64_t(state.range(0)), n = std::uint64_t(state.range(1));
  const auto a = random_values(m * n, 3);
  for (auto _ : state) {
    auto f = la::factor::householder_qr_decompose(row_major_view(a, m, n));
    if (!f) state.SkipWithError("factorisation failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_lapack_sgeqrf(benchmark::State& state) {
  const int m = int(state.range(0)), n = int(state.range(1));
  // Column-major m × n, as LAPACK reads it.
  const auto a = random_values(std::size_t(m) * n, 3);
  // LAPACK needs min(m, n) entries in tau; n is enough for any shape.
  std::vector<float> work(a.size()), tau(n);
  int lwork = -1, info = 0;
  float query = 0.0f;
  // The leading dimension is m, the length of a column, and not n as a row-major reading would
  // suggest. The call itself is again a size query.
  sgeqrf_(&m, &n, work.data(), &m, tau.data(), &query, &lwork, &info);
  lwork = int(query);
  std::vector<float> scratch(static_cast<std::size_t>(lwork));
  for (auto _ : state) {
    work = a;
    // The matrix holds the same random sequence as the host's but laid out by columns, so the two
    // sides factor different matrices of equal shape and distribution.
    sgeqrf_(&m, &n, work.data(), &m, tau.data(), scratch.data(), &lwork, &info);
    if (info < 0) state.SkipWithError("sgeqrf argument error");
    benchmark::DoNotOptimize(work.data());
  }
}

// Each host routine is registered with the same sizes as the LAPACK entry after it, so their times
// can be read in pairs. Registration happens during static initialisation, before main runs.
BENCHMARK(BM_lu_partial_pivot)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgetrf)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_bunch_kaufman)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_ssytrf)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_householder_qr)->Args({1024, 128})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgeqrf)->Args({1024, 128})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // One LAPACK thread, and no idle pool threads spinning beside the host routines.
  openblas_set_num_threads(1);
  // Initialize removes the flags it knows from argv. Whatever is left is therefore a mistake, and
  // the check below ends the program with status 1 before any benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
