#include "nusk_ops/application/linalg/bidiagonal_bisection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "simd_paths.hpp"

namespace {

using nusk_ops::application::linalg::bidiagonal_values_bisection;

// Each value within `rel` of its expected one, relatively (an expected zero below 2^-1000).
void expect_values(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    if (want[i] == 0.0)
      EXPECT_LT(got[i], 0x1p-1000);
    else
      EXPECT_NEAR(got[i], want[i], rel * want[i]);
  }
}

// A diagonal holding zeros, subnormal-range f32 values and values near the f32 maximum:
// its values are its entries' magnitudes, in increasing order.
class BidiagonalBisection : public simd_test::PathTest {};

TEST_P(BidiagonalBisection, DiagonalEntriesAcrossTheRange) {
  const std::vector<double> d{-3.0e38, 0.0, 0x1p-149, 1.0, 0.0, -0x1.8p-140};
  const std::vector<double> e(d.size(), 0.0);
  const std::vector<double> want{0.0, 0.0, 0x1p-149, 0x1.8p-140, 1.0, 3.0e38};
  expect_values(bidiagonal_values_bisection(d, e), want, 0x1p-31);
}

// Closed forms: the bidiagonal of ones of order n has 2·cos(kπ/(2n+1)), k = 1 … n; the
// 2 × 2 [[1, 1], [0, t]] has σ_max = √((S + √(S² − 4t²))/2), S = 2 + t², and σ_min = t/σ_max,
// which for t = 2^-100 no cancellation reaches.
TEST_P(BidiagonalBisection, ClosedFormsHoldTheirSmallValues) {
  const std::size_t n = 50;
  std::vector<double> want(n);
  for (std::size_t k = 1; k <= n; ++k)
    want[n - k] = 2.0 * std::cos(double(k) * std::numbers::pi / double(2 * n + 1));
  expect_values(bidiagonal_values_bisection(std::vector<double>(n, 1.0), std::vector<double>(n, 1.0)), want,
                0x1p-31);

  const double t = 0x1p-100;
  const double s = 2.0 + t * t;
  const double big = std::sqrt((s + std::sqrt(s * s - 4.0 * t * t)) / 2.0);
  expect_values(bidiagonal_values_bisection(std::vector<double>{1.0, t}, std::vector<double>{1.0, 0.0}),
                {t / big, big}, 0x1p-31);
}

// A band graded in saw-tooth over 2^-48.
void saw_tooth_band(std::vector<double>& d, std::vector<double>& e) {
  for (int i = 0; i < 23; ++i) {
    d.push_back(std::ldexp(1.0 + 0.1 * (i % 7), -12 * (i % 5)));
    e.push_back(std::ldexp(0.5 + 0.05 * (i % 3), -12 * ((i + 2) % 5)));
  }
}

SIMD_INSTANTIATE_ALL_PATHS(BidiagonalBisection);

// The vector form of the counts makes the same operations in the same order: every path
// gives the same bits.
TEST(BidiagonalBisectionBits, EveryPathGivesTheSameBits) {
  std::vector<double> d, e;
  saw_tooth_band(d, e);
  ASSERT_TRUE(simd_test::force_path(simd_test::SimdPath::portable));
  const std::vector<double> portable = bidiagonal_values_bisection(d, e);
  platform::restore_cpu_features();
  for (auto path : {simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
    if (!simd_test::force_path(path)) continue;
    EXPECT_EQ(bidiagonal_values_bisection(d, e), portable) << simd_test::path_name(path);
    platform::restore_cpu_features();
  }
}

}  // namespace
