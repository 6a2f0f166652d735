// Host SVD with and without vectors next to single-threaded LAPACK through OpenBLAS:
// sgesvd (bidiagonal QR, like the host code) and sgesdd (divide and conquer). LAPACK
// works in place on a column-major array: it gets a fresh copy of the row-major input
// each time, which it reads as Aᵀ (the same singular values, the same cost for a
// square matrix). The host entries copy their input view themselves.
//
// The host values-only runs also report the bidiagonal QR sweeps of their matrix.
//
// The rectangular runs (tall m × n and square) compare the thin SVD and the
// pseudo-inverse with sgesdd/sgesvd ('S') and with sgesdd followed by V·Σ⁺·Uᵀ in
// sgemm. Each reports `peak_MiB`: for the host entries the largest live heap of one
// call (counted by this program's operator new), for LAPACK the buffers the call needs
// (input copy, factors, the queried workspace, the pseudo-inverse), OpenBLAS's own
// internal buffers not included.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "../common/host_matrices.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_values.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_qr.hpp"
#include "nusk_ops/application/linalg/svd/pinv.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

extern "C" {
void openblas_set_num_threads(int);
void sgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, float* a, const int* lda, float* s,
             float* u, const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
void sgesdd_(const char* jobz, const int* m, const int* n, float* a, const int* lda, float* s, float* u,
             const int* ldu, float* vt, const int* ldvt, float* work, const int* lwork, int* iwork, int* info,
             std::size_t jobz_len);
void cblas_sgemm(int order, int trans_a, int trans_b, int m, int n, int k, float alpha, const float* a, int lda,
                 const float* b, int ldb, float beta, float* c, int ldc);
}

// Live heap bytes of this program, with their high-water mark: every block carries
// its size in a 16-byte header.
namespace heap_probe {
std::atomic<std::size_t> live{0}, peak{0};
void* allocate(std::size_t size) {
  void* raw = std::malloc(size + 16);
  if (!raw) throw std::bad_alloc();
  *static_cast<std::size_t*>(raw) = size;
  const std::size_t now = live.fetch_add(size) + size;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(raw) + 16;
}
void release(void* p) {
  if (!p) return;
  char* raw = static_cast<char*>(p) - 16;
  live.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}
}  // namespace heap_probe

void* operator new(std::size_t size) { return heap_probe::allocate(size); }
void* operator new[](std::size_t size) { return heap_probe::allocate(size); }
void operator delete(void* p) noexcept { heap_probe::release(p); }
void operator delete[](void* p) noexcept { heap_probe::release(p); }
void operator delete(void* p, std::size_t) noexcept { heap_probe::release(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_probe::release(p); }

namespace {

namespace la = nusk_ops::application::linalg;

using bench_support::random_values;
using bench_support::square_view;

void BM_host_svd(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto f = la::svd::svd_decompose(square_view(a, n));
    if (!f) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(f);
  }
}

void BM_host_singular_values(benchmark::State& state) {
  const auto n = std::uint64_t(state.range(0));
  const auto a = random_values(n * n, 1);
  for (auto _ : state) {
    auto s = la::svd::svd_singular_values(square_view(a, n));
    if (!s) state.SkipWithError("decomposition failed");
    benchmark::DoNotOptimize(s);
  }
  la::svd::BidiagonalBands b = la::svd::bidiagonalize_colmajor(square_view(a, n));
  auto sweeps = la::svd::bidiagonal_qr_values(b.d, b.e, n);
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

nusk::ArrayView rect_view(const std::vector<float>& a, std::uint64_t m, std::uint64_t n) {
  return *nusk::array_view_new(a, nusk::Layout2{{m, n}, {std::int64_t(n), 1}, 0});
}

constexpr double kMiB = 1024.0 * 1024.0;

// One untimed call with the heap probe armed, for `peak_MiB`.
template <typename Call>
void report_host_peak(benchmark::State& state, Call call) {
  const std::size_t base = heap_probe::live.load();
  heap_probe::peak.store(base);
  call();
  state.counters["peak_MiB"] = double(heap_probe::peak.load() - base) / kMiB;
}

// Times `call` on an m × n Gaussian input, then reports its peak heap once.
template <typename Call>
void run_host_rect(benchmark::State& state, Call call) {
  const auto m = std::uint64_t(state.range(0)), n = std::uint64_t(state.range(1));
  const auto a = random_values(m * n, 1);
  for (auto _ : state) {
    auto r = call(rect_view(a, m, n));
    if (!r) state.SkipWithError("host call failed");
    benchmark::DoNotOptimize(r);
  }
  report_host_peak(state, [&] { benchmark::DoNotOptimize(call(rect_view(a, m, n))); });
}

void BM_host_svd_rect(benchmark::State& state) { run_host_rect(state, la::svd::svd_decompose); }
void BM_host_pinv_rect(benchmark::State& state) { run_host_rect(state, la::svd::svd_pseudoinverse); }

// LAPACK reads the row-major m × n input as its column-major transpose, an n × m
// matrix with the same singular values and cost: rows = n, cols = m below.
struct LapackThin {
  int rows, cols, k;
  std::vector<float> a, s, u, vt, work;
  std::vector<int> iwork;
  int lwork = 0;

  LapackThin(int m, int n, bool divide_and_conquer)
      : rows(n), cols(m), k(std::min(m, n)), a(std::size_t(m) * n), s(k), u(std::size_t(rows) * k),
        vt(std::size_t(k) * cols), iwork(divide_and_conquer ? 8 * std::size_t(k) : 0) {
    float query = 0.0f;
    int info = 0, q = -1;
    if (divide_and_conquer)
      sgesdd_("S", &rows, &cols, a.data(), &rows, s.data(), u.data(), &rows, vt.data(), &k, &query, &q,
              iwork.data(), &info, 1);
    else
      sgesvd_("S", "S", &rows, &cols, a.data(), &rows, s.data(), u.data(), &rows, vt.data(), &k, &query, &q, &info,
              1, 1);
    lwork = int(query);
    work.resize(std::size_t(lwork));
  }
  int run(const std::vector<float>& input, bool divide_and_conquer) {
    a = input;
    int info = 0;
    if (divide_and_conquer)
      sgesdd_("S", &rows, &cols, a.data(), &rows, s.data(), u.data(), &rows, vt.data(), &k, work.data(), &lwork,
              iwork.data(), &info, 1);
    else
      sgesvd_("S", "S", &rows, &cols, a.data(), &rows, s.data(), u.data(), &rows, vt.data(), &k, work.data(),
              &lwork, &info, 1, 1);
    return info;
  }
  std::size_t bytes() const {
    return (a.size() + s.size() + u.size() + vt.size() + work.size()) * sizeof(float) + iwork.size() * sizeof(int);
  }
};

void run_lapack_rect(benchmark::State& state, bool divide_and_conquer) {
  const int m = int(state.range(0)), n = int(state.range(1));
  const auto input = random_values(std::size_t(m) * n, 1);
  LapackThin l(m, n, divide_and_conquer);
  for (auto _ : state) {
    if (l.run(input, divide_and_conquer) != 0) state.SkipWithError("LAPACK SVD failed");
    benchmark::DoNotOptimize(l.s.data());
  }
  state.counters["peak_MiB"] = double(l.bytes()) / kMiB;
}

void BM_lapack_sgesdd_rect(benchmark::State& state) { run_lapack_rect(state, true); }
void BM_lapack_sgesvd_rect(benchmark::State& state) { run_lapack_rect(state, false); }

// The pseudo-inverse the usual way: sgesdd, then (column-major) X = Vᵀᵀ·Σ⁺·Uᵀ with the
// same cut-off as the host, in one sgemm over the scaled rows of Vᵀ.
void BM_lapack_pinv_rect(benchmark::State& state) {
  const int m = int(state.range(0)), n = int(state.range(1));
  const auto input = random_values(std::size_t(m) * n, 1);
  LapackThin l(m, n, true);
  std::vector<float> scaled(l.vt.size()), x(std::size_t(m) * n);
  for (auto _ : state) {
    if (l.run(input, true) != 0) state.SkipWithError("sgesdd failed");
    const float cut = float(std::max(m, n)) * 0x1p-23f * l.s[0];
    for (int j = 0; j < l.k; ++j) {
      const float r = l.s[std::size_t(j)] > cut ? 1.0f / l.s[std::size_t(j)] : 0.0f;
      for (int c = 0; c < l.cols; ++c)
        scaled[std::size_t(c) * l.k + j] = l.vt[std::size_t(c) * l.k + j] * r;
    }
    // X (cols × rows, column-major) = (Σ⁺·Vᵀ)ᵀ·Uᵀ: the transpose's pseudo-inverse read
    // back row-major is A⁺.
    cblas_sgemm(102, 112, 112, l.cols, l.rows, l.k, 1.0f, scaled.data(), l.k, l.u.data(), l.rows, 0.0f, x.data(),
                l.cols);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["peak_MiB"] = double(l.bytes() + (scaled.size() + x.size()) * sizeof(float)) / kMiB;
}

void rect_args(benchmark::internal::Benchmark* b) {
  b->Args({10000, 10})->Args({100000, 10})->Args({1000, 1000})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_host_svd_rect)->Apply(rect_args);
BENCHMARK(BM_lapack_sgesdd_rect)->Apply(rect_args);
BENCHMARK(BM_lapack_sgesvd_rect)->Apply(rect_args);
BENCHMARK(BM_host_pinv_rect)->Apply(rect_args);
BENCHMARK(BM_lapack_pinv_rect)->Apply(rect_args);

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
