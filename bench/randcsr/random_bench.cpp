// Samples per second of the seeded host generators for 10^7-element arrays (the
// allocation of the zero-filled output is part of each call, as for callers).
#include <benchmark/benchmark.h>

#include <cstdint>

#include "nusk_ops/application/random/random.hpp"

namespace {

using namespace nusk_ops::application::random;
constexpr std::uint64_t kSamples = 10'000'000;

// One 10^7-element request per iteration, a fresh seed each time.
template <typename Draw>
void run(benchmark::State& state, Draw draw) {
  std::uint64_t seed = 1;
  for (auto _ : state) {
    auto a = draw(seed++);
    benchmark::DoNotOptimize(a->data.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
}

void BM_uniform(benchmark::State& state) {
  run(state, [](std::uint64_t seed) { return random_uniform_vector(kSamples, 0.0f, 1.0f, seed); });
}

void BM_normal(benchmark::State& state) {
  run(state, [](std::uint64_t seed) { return random_normal_vector(kSamples, 0.0f, 1.0f, seed); });
}

BENCHMARK(BM_uniform)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_normal)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
