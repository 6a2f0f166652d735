// The determinant decided in extended precision: its sign through row exchanges and
// near-singular pivots f32 cannot resolve, one rounding into f32 (±inf above the range,
// subnormal or ±0 below it), 0 where an exactly zero pivot is reached without rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "nusk_ops/application/linalg/determinant.hpp"
#include "simd_paths.hpp"

namespace {

using nusk_ops::application::linalg::extended_determinant;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> scaled(std::vector<float> a, int k) {
  for (float& v : a) v = std::ldexp(v, k);
  return a;
}

// r0 = [8192, 6141, 6192], r1 = [859, 978, −591] and r2 = 2·r1 − r0, the columns taken
// in the order `cols`, row i scaled by 2^shift[i]: integers in f32, a determinant of 0.
std::vector<float> singular_rows(std::vector<int> cols, std::vector<int> shift) {
  const float r[3][3] = {{8192, 6141, 6192}, {859, 978, -591}, {2 * 859 - 8192, 2 * 978 - 6141, 2 * -591 - 6192}};
  std::vector<float> a;
  for (int i = 0; i < 3; ++i)
    for (int c : cols) a.push_back(std::ldexp(r[i][c], shift[static_cast<std::size_t>(i)]));
  return a;
}

TEST(ExtendedDeterminant, Cases) {
  struct Case {
    const char* name;
    std::vector<float> a;
    std::uint64_t n;
    std::optional<float> want;
  };
  const float up = 1.0f + 0x1p-23f;
  const float down = 1.0f - 0x1p-23f;
  const std::vector<Case> cases{
      {"above the range", {0x1p100f, 0, 0, 0x1p100f}, 2, kInf},
      {"a row exchange", {0, 0x1p100f, 0x1p100f, 0}, 2, -kInf},
      {"below the range keeps its sign", {0x1p-80f, 0, 0, -0x1p-80f}, 2, -0.0f},
      {"subnormal, exact", {0x1p-100f, 0, 0, 1.5f * 0x1p-45f}, 2, 1.5f * 0x1p-145f},
      {"largest finite", {0x1p127f * (2.0f - 0x1p-23f), 0, 0, 1.0f}, 2, 0x1p127f * (2.0f - 0x1p-23f)},
      // det = (1 + 2^-23)(1 − 2^-23) − 1 = −2^-46, times 2^200: f32 meets a zero pivot here.
      {"cancellation f32 cannot resolve", scaled({up, 1, 1, down}, 100), 2, -kInf},
      // det −64 · 2^136 (κ₂ 9e10): f32 elimination gives +inf.
      {"integer product", scaled({96, -1822, -146, -2002, 4, -76, -4, -84, 12, -188, -1014, 78, -48, 894, 546, -322},
                                 34),
       4, -kInf},
      {"a zero row", {1, 2, 0, 0}, 2, 0.0f},
      {"exactly singular", {1, 2, 2, 4}, 2, 0.0f},
      // Rows r0, r1, 2·r1 − r0 times 2^50: f32 elimination rounds its last pivot to a
      // non-zero value and its product to −inf; the double one meets an exact zero.
      {"exactly singular beyond the range", singular_rows({0, 1, 2}, {50, 50, 50}), 3, 0.0f},
      // The same with its columns in another order and rows scaled apart: the pivots no
      // longer divide their columns, and exactness rests on integer products.
      {"exactly singular, columns permuted, rows scaled", singular_rows({2, 0, 1}, {60, -20, 5}), 3, 0.0f},
      {"exactly singular, columns reversed", singular_rows({2, 1, 0}, {-90, -90, -90}), 3, 0.0f},
      // Rank 3, entries below 3000, times 2^50: no multiplier is exact, and the products of
      // rows by their pivots pass 53 bits; the minors of a fraction-free elimination do not.
      {"exactly singular integers, inexact multipliers",
       scaled({-2790, -2135, 1937, 2691, -2250, -2154, -3616, 898, -1504, -1129, 2214, -460, -161, 71, 1531, 2702}, 50),
       4, 0.0f},
  };
  for (const auto& c : cases) {
    const std::optional<float> got = extended_determinant(c.a, c.n);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.name;
  }
}

// log2 |det a| by a naive elimination with row pivoting in long double (a reference).
long double log2_determinant(std::vector<float> a, std::uint64_t n) {
  std::vector<long double> w(a.begin(), a.end());
  long double sum = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < n; ++q)
      if (std::fabs(w[q * n + j]) > std::fabs(w[p * n + j])) p = q;
    for (std::uint64_t c = 0; c < n; ++c) std::swap(w[p * n + c], w[j * n + c]);
    sum += std::log2(std::fabs(w[j * n + j]));
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const long double m = w[q * n + j] / w[j * n + j];
      for (std::uint64_t c = j + 1; c < n; ++c) w[q * n + c] -= m * w[j * n + c];
    }
  }
  return sum;
}

// The double elimination's trailing update runs in vector lanes, its columns in tiles with
// remainders at one past them: every path gives the same bits, and a determinant with its
// significand bits inside the range (subnormal) as the reference gives it.
TEST(ExtendedDeterminant, EveryPathGivesTheSameBits) {
  for (std::uint64_t n : {65u, 100u, 129u}) {
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    std::normal_distribution<float> d;
    std::vector<float> a(n * n);
    for (float& v : a) v = d(gen);
    // Rows scaled by powers of two (exactly) so that the determinant lies near 2^-135, a
    // subnormal with 14 bits: every row by 2^base, the first `extra` by 2 more.
    const int k = -135 - static_cast<int>(std::lround(log2_determinant(a, n)));
    const int rows = static_cast<int>(n);
    const int base = (k - (((k % rows) + rows) % rows)) / rows, extra = k - base * rows;
    for (std::uint64_t r = 0; r < n; ++r)
      for (std::uint64_t c = 0; c < n; ++c)
        a[r * n + c] = std::ldexp(a[r * n + c], base + (static_cast<int>(r) < extra ? 1 : 0));
    const long double want = log2_determinant(a, n);
    std::vector<float> got;
    for (simd_test::SimdPath path :
         {simd_test::SimdPath::avx512, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::portable}) {
      if (!simd_test::force_path(path)) continue;
      const std::optional<float> det = extended_determinant(a, n);
      platform::restore_cpu_features();
      ASSERT_TRUE(det.has_value()) << n;
      got.push_back(*det);
    }
    ASSERT_FALSE(got.empty());
    for (float g : got) EXPECT_EQ(simd_test::bits(g), simd_test::bits(got.front())) << n;
    // 14 significant bits: within 2^-12 of the reference.
    EXPECT_NEAR(std::log2(std::fabs(static_cast<double>(got.front()))), static_cast<double>(want), 0x1p-12) << n;
  }
}

}  // namespace
