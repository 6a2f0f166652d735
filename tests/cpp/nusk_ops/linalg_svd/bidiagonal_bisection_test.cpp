#include "nusk_ops/application/linalg/svd/bidiagonal_bisection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "simd_paths.hpp"

namespace {

using nusk_ops::application::linalg::svd::bidiagonal_values_bisection;
using nusk_ops::application::linalg::svd::bidiagonal_values_f32;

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

// Exact zeros on the superdiagonal split B into blocks whose values together are B's: bands of
// ones of orders 1, 7 and 40 (2·cos(kπ/(2n+1)), k = 1 … n, each), the second scaled by 2^-90,
// with a zero diagonal entry beside them, and a last superdiagonal entry past the band that
// must not be read as a link.
TEST_P(BidiagonalBisection, ExactZerosSplitTheBand) {
  std::vector<double> d, e, want;
  const auto block = [&](std::size_t n, double scale) {
    for (std::size_t i = 0; i < n; ++i) {
      d.push_back(scale);
      e.push_back(i + 1 < n ? scale : 0.0);
    }
    for (std::size_t k = 1; k <= n; ++k)
      want.push_back(scale * 2.0 * std::cos(double(k) * std::numbers::pi / double(2 * n + 1)));
  };
  block(1, -3.0);
  block(7, 0x1p-90);
  d.push_back(0.0);
  e.push_back(0.0);
  want.push_back(0.0);
  block(40, 1.0);
  e.back() = 5.0;  // e[k − 1], not part of B
  std::sort(want.begin(), want.end());
  for (double& w : want) w = std::fabs(w);
  std::sort(want.begin(), want.end());
  expect_values(bidiagonal_values_bisection(d, e), want, 0x1p-31);
}

// A band graded in saw-tooth over 2^-48.
void saw_tooth_band(std::vector<double>& d, std::vector<double>& e) {
  for (int i = 0; i < 23; ++i) {
    d.push_back(std::ldexp(1.0 + 0.1 * (i % 7), -12 * (i % 5)));
    e.push_back(std::ldexp(0.5 + 0.05 * (i % 3), -12 * ((i + 2) % 5)));
  }
}

// The f32 values settle from fewer counts but are the rounding of the double values, bit
// for bit: on a Gaussian band (values close together, sharing brackets for many counts), the
// saw-tooth band, a band of ones and a diagonal across the f32 range, each scaled so that
// values land in the normal range, near the f32 maximum and beyond it, and in the subnormals.
TEST_P(BidiagonalBisection, F32ValuesAreTheRoundedDoubleValues) {
  std::vector<double> saw_d, saw_e;
  saw_tooth_band(saw_d, saw_e);
  std::vector<double> gauss_d(200), gauss_e(200);
  std::uint64_t state = 7;
  const auto draw = [&state] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 40) / 0x1p24 - 0.5;
  };
  for (std::size_t i = 0; i < gauss_d.size(); ++i) {
    gauss_d[i] = draw();
    gauss_e[i] = draw();
  }
  const std::vector<double> diag{-3.0e38, 0.0, 0x1p-149, 1.0, 0.0, -0x1.8p-140, 0x1.fffffep127};
  const struct {
    const char* what;
    std::vector<double> d, e;
  } bands[] = {{"Gaussian", gauss_d, gauss_e},
               {"saw-tooth", saw_d, saw_e},
               {"ones", std::vector<double>(60, 1.0), std::vector<double>(60, 1.0)},
               {"diagonal", diag, std::vector<double>(diag.size(), 0.0)}};
  for (const auto& b : bands) {
    SCOPED_TRACE(b.what);
    const std::vector<double> wide = bidiagonal_values_bisection(b.d, b.e);
    for (std::int32_t exponent : {0, 60, -126, 140, -200}) {
      SCOPED_TRACE(exponent);
      const std::vector<float> got = bidiagonal_values_f32(b.d, b.e, exponent);
      ASSERT_EQ(got.size(), wide.size());
      for (std::size_t j = 0; j < wide.size(); ++j)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(got[j]),
                  std::bit_cast<std::uint32_t>(static_cast<float>(std::ldexp(wide[j], -exponent))))
            << j;
    }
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
