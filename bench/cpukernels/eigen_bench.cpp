// Eigen's single-threaded SGEMM on row-major operands, C += A*B, as the second peer of
// the gemm_f32 figures. Built with AVX-512 enabled for the whole file (see
// CMakeLists.txt), so it runs only on a processor with AVX-512F.
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <random>
#include <vector>

namespace {

using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

void BM_eigen_gemm(benchmark::State& state) {
  const auto n = static_cast<Eigen::Index>(state.range(0));
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  RowMajor a(n, n), b(n, n), c = RowMajor::Zero(n, n);
  for (Eigen::Index i = 0; i < n * n; ++i) {
    a.data()[i] = d(gen);
    b.data()[i] = d(gen);
  }
  Eigen::setNbThreads(1);
  for (auto _ : state) {
    c.noalias() += a * b;
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(Eigen::SimdInstructionSetsInUse());
  state.counters["FLOP/s"] = benchmark::Counter(2.0 * double(n) * double(n) * double(n),
                                                benchmark::Counter::kIsIterationInvariantRate,
                                                benchmark::Counter::kIs1000);
}

}  // namespace

BENCHMARK(BM_eigen_gemm)->Name("eigen_gemm/1thread")->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
