#pragma once
// Independent references for view tests: storage whose element k holds k, the elements
// of a view found by computing each index's offset from scratch, and random valid
// views with negative, zero and empty axes.
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "nusk/layout.hpp"

namespace nusk_test {

inline std::vector<float> iota_storage(std::size_t n) {
  std::vector<float> s(n);
  std::iota(s.begin(), s.end(), 0.0f);
  return s;
}

inline std::vector<float> naive_elements(const std::vector<float>& storage, const nusk::Layout2& l) {
  std::vector<float> out;
  for (std::uint64_t i = 0; i < l.shape[0]; ++i)
    for (std::uint64_t j = 0; j < l.shape[1]; ++j)
      out.push_back(storage.at(static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) +
                                                        static_cast<std::int64_t>(i) * l.strides[0] +
                                                        static_cast<std::int64_t>(j) * l.strides[1])));
  return out;
}

struct RandomView {
  nusk::Layout2 layout;
  std::vector<float> storage;
};

// Strides in [-max_stride, max_stride], extents in [0, max_extent]; the offset is the
// smallest that keeps every reach non-negative, plus slack, and the storage ends a
// little past the largest reach.
inline RandomView random_view(std::mt19937_64& rng, int max_extent, int max_stride) {
  std::uniform_int_distribution<int> extent_d(0, max_extent);
  std::uniform_int_distribution<int> stride_d(-max_stride, max_stride);
  std::uniform_int_distribution<int> slack_d(0, 3);
  nusk::Layout2 l{{static_cast<std::uint64_t>(extent_d(rng)), static_cast<std::uint64_t>(extent_d(rng))},
                  {stride_d(rng), stride_d(rng)},
                  0};
  std::int64_t lo = 0, hi = 0;
  for (int k = 0; k < 2; ++k) {
    const std::int64_t span = (l.shape[k] == 0 ? 0 : static_cast<std::int64_t>(l.shape[k]) - 1) * l.strides[k];
    (span < 0 ? lo : hi) += span;
  }
  l.offset = static_cast<std::uint64_t>(-lo + slack_d(rng));
  const auto len = static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + hi + 1 + slack_d(rng));
  return {l, iota_storage(len)};
}

}  // namespace nusk_test
