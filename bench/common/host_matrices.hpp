#pragma once
// Inputs shared by the host linear-algebra benchmarks: seeded standard-normal values
// and a row-major square view over them.
#include <cstdint>
#include <random>
#include <vector>

#include "nusk/iter.hpp"

namespace bench_support {

inline std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

inline nusk::ArrayView square_view(const std::vector<float>& a, std::uint64_t n) {
  return *nusk::array_view_new(a, nusk::Layout2{{n, n}, {std::int64_t(n), 1}, 0});
}

}  // namespace bench_support
