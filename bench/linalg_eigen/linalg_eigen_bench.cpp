// Host general eigenvalues, real Schur form, Jacobi symmetric eigensolver and matrix
// exponential next to single-threaded LAPACK through OpenBLAS: sgeev without vectors
// (Hessenberg + Francis QR, values only), sgees with Schur vectors and no ordering,
// ssyev and ssyevd with vectors (tridiagonal QR and divide and conquer; the host solver
// is classical Jacobi, a different and costlier method). LAPACK works in place on a column-major array and gets a fresh
// copy of the row-major input each time, which it reads as Aᵀ (same eigenvalues and
// cost). The host entries copy their input view themselves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../common/host_matrices.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/eigen/balance.hpp"
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"
#include "nusk_ops/application/linalg/eigen/matrix_function.hpp"
#include "nusk_ops/application/linalg/eigen/eigen.hpp"
#include "nusk_ops/application/linalg/eigen/schur.hpp"

extern "C" {
void openblas_set_num_threads(int);
void sgeev_(const char* jobvl, const char* jobvr, const int* n, float* a, const int* lda, float* wr, float* wi,
            float* vl, const int* ldvl, float* vr, const int* ldvr, float* work, const int* lwork, int* info,
            std::size_t jobvl_len, std::size_t jobvr_len);
void sgees_(const char* jobvs, const char* sort, int (*select)(const float*, const float*), const int* n, float* a,
            const int* lda, int* sdim, float* wr, float* wi, float* vs, const int* ldvs, float* work,
            const int* lwork, int* bwork, int* info, std::size_t jobvs_len, std::size_t sort_len);
void ssyev_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void ssyevd_(const char* jobz, const char* uplo, const int* n, float* a, const int* lda, float* w, float* work,
             const int* lwork, int* iwork, const int* liwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
}

namespace {

namespace la = nusk_ops::application::linalg;

using bench_support::random_values;
using bench_support::square_view;

std::vector<float> random_symmetric(std::size_t n, unsigned seed) {
  std::vector<float> a = random_values(n * n, seed);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  return a;
}

void BM_host_eigenvalues(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto e = la::eigen::general_eigenvalues(square_view(a, n));
    if (!e) state.SkipWithError("eigenvalues failed");
    benchmark::DoNotOptimize(e);
  }
}

// Lower triangular with N(0, 1)·100 below the diagonal and N(0, 1) on it: the
// eigenvalues are the diagonal, and the iteration would have to find them through
// condition numbers in the millions.
std::vector<float> random_lower_triangular(std::size_t n, unsigned seed) {
  std::vector<float> a = random_values(n * n, seed);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (j > i) a[i * n + j] = 0.0f;
      else if (j < i) a[i * n + j] *= 100.0f;
  return a;
}

void BM_host_eigenvalues_lower_triangular(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_lower_triangular(n, 4);
  for (auto _ : state) {
    auto e = la::eigen::general_eigenvalues(square_view(a, n));
    if (!e) state.SkipWithError("eigenvalues failed");
    benchmark::DoNotOptimize(e);
  }
}

// Graded families (those of graded_families.py, drawn here with their own generator):
// 0 Gaussian; 1 a symmetric Gaussian chain graded by drifting exponents (steps N(0, 8),
// clipped to ±60) over a dense 2^-100 Gaussian background; 2 a cycle with independent
// links each way, graded the same way, over a 2^-60 background; 3 the cycle alone;
// 4, 5 D·G·D⁻¹ with D = 2^e, e uniform in ±30, ±60; 6 a cycle in random order and 2n
// more Gaussian entries graded by e uniform in ±60 (entries out of range left out).
std::vector<float> graded_family(int family, std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> a(n * n, 0.0);
  std::vector<double> e(n, 0.0);
  const auto walk = [&] {
    double sum = 0.0, mean = 0.0;
    std::normal_distribution<double> step(0.0, 8.0);
    for (std::size_t i = 0; i < n; ++i) mean += (e[i] = sum = sum + step(gen));
    mean = std::round(mean / double(n));
    for (double& v : e) v = std::clamp(std::round(v) - mean, -60.0, 60.0);
  };
  const auto uniform = [&](int spread) {
    std::uniform_int_distribution<int> d(-spread, spread);
    for (double& v : e) v = d(gen);
  };
  switch (family) {
    case 0:
      for (double& v : a) v = normal(gen);
      break;
    case 1:
      walk();
      for (std::size_t i = 0; i < n; ++i) a[i * n + i] = normal(gen);
      for (std::size_t i = 0; i + 1 < n; ++i) a[i * n + i + 1] = a[(i + 1) * n + i] = normal(gen);
      break;
    case 2:
    case 3:
      walk();
      for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = normal(gen);
        a[i * n + (i + 1) % n] = normal(gen);
        a[((i + 1) % n) * n + i] = normal(gen);
      }
      break;
    case 4:
    case 5:
      uniform(family == 4 ? 30 : 60);
      for (double& v : a) v = normal(gen);
      break;
    default: {
      uniform(60);
      std::vector<std::size_t> p(n);
      for (std::size_t i = 0; i < n; ++i) p[i] = i;
      std::shuffle(p.begin(), p.end(), gen);
      for (std::size_t i = 0; i < n; ++i) a[p[i] * n + p[(i + n - 1) % n]] = normal(gen);
      std::uniform_int_distribution<std::size_t> any(0, n - 1);
      for (std::size_t k = 0; k < 2 * n; ++k) a[any(gen) * n + any(gen)] = normal(gen);
    }
  }
  std::vector<float> out(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      const double d = e[i] - e[j];
      out[i * n + j] = d > 126 || d < -125 ? 0.0f : float(std::ldexp(a[i * n + j], int(d)));
    }
  if (family == 1 || family == 2) {
    // The background is not graded.
    std::mt19937 again(seed + 1);
    std::normal_distribution<float> small(0.0f, 1.0f);
    for (float& v : out) v += std::ldexp(small(again), family == 1 ? -100 : -60);
  }
  return out;
}

// The balancing alone, on the whole matrix (these families isolate nothing), and the
// whole eigenvalue call on the same matrix: the balancing's share of the call.
void BM_host_balancing(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(1));
  const auto a = graded_family(int(state.range(0)), n, 7);
  for (auto _ : state) {
    auto e = la::eigen::balancing_exponents(a, n);
    benchmark::DoNotOptimize(e);
  }
}

void BM_host_eigenvalues_graded(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(1));
  const auto a = graded_family(int(state.range(0)), n, 7);
  for (auto _ : state) {
    auto e = la::eigen::general_eigenvalues(square_view(a, n));
    if (!e) state.SkipWithError("eigenvalues failed");
    benchmark::DoNotOptimize(e);
  }
}

void BM_host_schur(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto f = la::eigen::schur_decompose(square_view(a, n));
    if (!f) state.SkipWithError("Schur form failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_host_jacobi(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_symmetric(n, 2);
  for (auto _ : state) {
    auto r = la::eigen::symmetric_eigen_jacobi(square_view(a, n), 0x1p-23f);
    if (!r) state.SkipWithError("Jacobi failed");
    benchmark::DoNotOptimize(r);
  }
}

// ‖A‖∞ about 64: six squarings.
void BM_host_matrix_exponential(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  auto a = random_values(n * n, 3);
  for (auto& x : a) x *= 0.25f;
  for (auto _ : state) {
    auto r = la::eigen::matrix_exponential(square_view(a, n));
    if (!r) state.SkipWithError("exponential failed");
    benchmark::DoNotOptimize(r);
  }
}

void lapack_sgeev_values(benchmark::State& state, const std::vector<float>& a) {
  const int n = int(state.range(0));
  std::vector<float> work_a(a.size()), wr(n), wi(n);
  const char job = 'N';
  const int one = 1;
  int lwork = -1, info = 0;
  float query = 0.0f;
  sgeev_(&job, &job, &n, work_a.data(), &n, wr.data(), wi.data(), nullptr, &one, nullptr, &one, &query, &lwork,
         &info, 1, 1);
  lwork = int(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    work_a = a;
    sgeev_(&job, &job, &n, work_a.data(), &n, wr.data(), wi.data(), nullptr, &one, nullptr, &one, work.data(),
           &lwork, &info, 1, 1);
    if (info != 0) state.SkipWithError("sgeev failed");
    benchmark::DoNotOptimize(wr.data());
  }
}

void BM_lapack_sgeev_values(benchmark::State& state) {
  lapack_sgeev_values(state, random_values(std::size_t(state.range(0)) * state.range(0), 1));
}

// The same lower triangle, transposed so that sgeev reads it column-major as it is.
void BM_lapack_sgeev_values_lower_triangular(benchmark::State& state) {
  const auto n = std::size_t(state.range(0));
  const auto a = random_lower_triangular(n, 4);
  std::vector<float> column_major(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) column_major[j * n + i] = a[i * n + j];
  lapack_sgeev_values(state, column_major);
}

void BM_lapack_sgees(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto a = random_values(std::size_t(n) * n, 1);
  std::vector<float> work_a(a.size()), wr(n), wi(n), vs(a.size());
  const char jobvs = 'V', sort = 'N';
  int sdim = 0, lwork = -1, info = 0;
  float query = 0.0f;
  sgees_(&jobvs, &sort, nullptr, &n, work_a.data(), &n, &sdim, wr.data(), wi.data(), vs.data(), &n, &query, &lwork,
         nullptr, &info, 1, 1);
  lwork = int(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    work_a = a;
    sgees_(&jobvs, &sort, nullptr, &n, work_a.data(), &n, &sdim, wr.data(), wi.data(), vs.data(), &n, work.data(),
           &lwork, nullptr, &info, 1, 1);
    if (info != 0) state.SkipWithError("sgees failed");
    benchmark::DoNotOptimize(work_a.data());
  }
}

void BM_lapack_ssyev(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto a = random_symmetric(std::size_t(n), 2);
  std::vector<float> work_a(a.size()), w(n);
  const char jobz = 'V', uplo = 'U';
  int lwork = -1, info = 0;
  float query = 0.0f;
  ssyev_(&jobz, &uplo, &n, work_a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
  lwork = int(query);
  std::vector<float> work(lwork);
  for (auto _ : state) {
    work_a = a;
    ssyev_(&jobz, &uplo, &n, work_a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
    if (info != 0) state.SkipWithError("ssyev failed");
    benchmark::DoNotOptimize(w.data());
  }
}

void BM_lapack_ssyevd(benchmark::State& state) {
  const int n = int(state.range(0));
  const auto a = random_symmetric(std::size_t(n), 2);
  std::vector<float> work_a(a.size()), w(n);
  const char jobz = 'V', uplo = 'U';
  int lwork = -1, liwork = -1, info = 0, iquery = 0;
  float query = 0.0f;
  ssyevd_(&jobz, &uplo, &n, work_a.data(), &n, w.data(), &query, &lwork, &iquery, &liwork, &info, 1, 1);
  lwork = int(query);
  liwork = iquery;
  std::vector<float> work(lwork);
  std::vector<int> iwork(liwork);
  for (auto _ : state) {
    work_a = a;
    ssyevd_(&jobz, &uplo, &n, work_a.data(), &n, w.data(), work.data(), &lwork, iwork.data(), &liwork, &info, 1, 1);
    if (info != 0) state.SkipWithError("ssyevd failed");
    benchmark::DoNotOptimize(w.data());
  }
}

// Each host entry sits next to its LAPACK peer at 256, 512 and 1024 (Jacobi from 64).
BENCHMARK(BM_host_eigenvalues)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgeev_values)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_eigenvalues_lower_triangular)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgeev_values_lower_triangular)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_balancing)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {200, 500, 1000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_eigenvalues_graded)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {200, 500, 1000}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_schur)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_sgees)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_jacobi)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_ssyev)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_lapack_ssyevd)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_host_matrix_exponential)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
