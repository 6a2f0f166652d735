// Host SVD with and without vectors next to single-threaded LAPACK through OpenBLAS:
// sgesvd (bidiagonal QR, like the host code) and sgesdd (divide and conquer). LAPACK
// works in place on a column-major array: it gets a fresh copy of the row-major input
// each time, which it reads as Aᵀ (the same singular values, the same cost for a
// square matrix). The host entries copy their input view themselves.
//
// The host values-only runs also report the bidiagonal QR sweeps of their matrix.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../common/host_matrices.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/bidiagonal.hpp"
#include "nusk_ops/application/linalg/bidiagonal_qr.hpp"
#include "nusk_ops/application/linalg/svd.hpp"

extern "C" {
void openblas_set_num_threads(int);
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda, float* s,
             float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
             const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork, int* info,
             std::size_t jobz_len);
}

namespace {

namespace la = nusk_ops::application::linalg;

using bench_support::random_values;
using bench_support::square_view;

void BM_host_svd(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto f = la::svd_decompose(square_view(a, n));
    if (!f) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_host_singular_values(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto s = la::svd_singular_values(square_view(a, n));
    if (!s) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(s);
  }
  la::BidiagonalBands b = la::bidiagonalize_colmajor(square_view(a, n));
  auto sweeps = la::bidiagonal_qr_values(b.d, b.e, n);
  state.counters["sweeps"] = sweeps ? double(*sweeps) : -1.0;
}

// jobu = jobvt = 'S' for the thin factors, 'N' for values only.
void run_sgesvd(benchmark::State& state, char job) {
  const int n = int(state.range(0));
  const auto a = random_values(std::size_t(n) * n, 1);
  std::vector<float> work_a(a.size()), s(n), u(std::size_t(n) * n), vt(std::size_t(n) * n);
  int lwork = -1, info = 0;
  float query = 0.0f;
  sgesvd_(&job, &job, &n, &n, work_a.data(), &n, s.data(), u.data(), &n, vt.data(), &n, &query, &lwork, &info, 1, 1);
  lwork = int(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    work_a = a;
    sgesvd_(&job, &job, &n, &n, work_a.data(), &n, s.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork,
            &info, 1, 1);
    if (info != 0) state.SkipWithError("sgesvd failed");
    benchmark::DoNotOptimize(s.data());
  }
}

void run_sgesdd(benchmark::State& state, char job) {
  const int n = int(state.range(0));
  const auto a = random_values(std::size_t(n) * n, 1);
  std::vector<float> work_a(a.size()), s(n), u(std::size_t(n) * n), vt(std::size_t(n) * n);
  std::vector<int> iwork(8 * std::size_t(n));
  int lwork = -1, info = 0;
  float query = 0.0f;
  sgesdd_(&job, &n, &n, work_a.data(), &n, s.data(), u.data(), &n, vt.data(), &n, &query, &lwork, iwork.data(),
          &info, 1);
  lwork = int(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    work_a = a;
    sgesdd_(&job, &n, &n, work_a.data(), &n, s.data(), u.data(), &n, vt.data(), &n, work.data(), &lwork,
            iwork.data(), &info, 1);
    if (info != 0) state.SkipWithError("sgesdd failed");
    benchmark::DoNotOptimize(s.data());
  }
}

void BM_lapack_sgesvd(benchmark::State& state) { run_sgesvd(state, 'S'); }
void BM_lapack_sgesvd_values(benchmark::State& state) { run_sgesvd(state, 'N'); }
void BM_lapack_sgesdd(benchmark::State& state) { run_sgesdd(state, 'S'); }
void BM_lapack_sgesdd_values(benchmark::State& state) { run_sgesdd(state, 'N'); }

BENCHMARK(BM_host_svd)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgesvd)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgesdd)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_singular_values)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgesvd_values)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgesdd_values)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
