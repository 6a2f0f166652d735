#pragma once
// Test support: run a test once per SIMD path by restricting the processor-feature
// word, skipping the paths this processor lacks; plus the scalar reference models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pavik_simd_core/simd.hpp"
#include "platform/cpu_features.hpp"

namespace simd_test {

using pavik_simd_core::SimdPath;

inline const char* path_name(SimdPath p) {
  switch (p) {
    case SimdPath::avx512: return "avx512";
    case SimdPath::avx2_fma: return "avx2_fma";
    case SimdPath::portable: return "portable";
  }
  return "?";
}

// Restricts the feature word so that the dispatch picks `path`; false when the
// processor cannot run it (the word is then restored).
inline bool force_path(SimdPath path) {
  std::uint64_t keep = 0;
  switch (path) {
    case SimdPath::avx512: keep = ~std::uint64_t{0}; break;
    case SimdPath::avx2_fma: keep = platform::kCpuAvx2 | platform::kCpuFma; break;
    case SimdPath::portable: keep = 0; break;
  }
  platform::restrict_cpu_features_for_testing(keep);
  if (pavik_simd_core::simd_path() == path) return true;
  platform::restore_cpu_features();
  return false;
}

// Fixture base: the test body runs with the parameter's path forced.
class PathTest : public ::testing::TestWithParam<SimdPath> {
 protected:
  void SetUp() override {
    if (!force_path(GetParam())) GTEST_SKIP() << "processor lacks the " << path_name(GetParam()) << " path";
  }
  void TearDown() override { platform::restore_cpu_features(); }
};

inline std::string path_param_name(const ::testing::TestParamInfo<SimdPath>& info) {
  return path_name(info.param);
}

#define SIMD_INSTANTIATE_ALL_PATHS(Fixture)                                                              \
  INSTANTIATE_TEST_SUITE_P(Paths, Fixture,                                                               \
                           ::testing::Values(simd_test::SimdPath::avx512, simd_test::SimdPath::avx2_fma, \
                                             simd_test::SimdPath::portable),                             \
                           simd_test::path_param_name)

// Values with varied exponents and signs, so that reordered sums differ in their bits.
inline std::vector<float> random_values(std::size_t n, std::uint32_t seed, float lo = -4.0f, float hi = 4.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

inline std::uint32_t bits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// Bit-for-bit comparison that reports the first differing index.
inline ::testing::AssertionResult same_bits(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << "sizes " << got.size() << " vs " << want.size();
  for (std::size_t i = 0; i < got.size(); ++i)
    if (bits(got[i]) != bits(want[i]))
      return ::testing::AssertionFailure() << "index " << i << ": got " << got[i] << ", want " << want[i];
  return ::testing::AssertionSuccess();
}

}  // namespace simd_test
