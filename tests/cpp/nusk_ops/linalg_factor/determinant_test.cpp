// The determinant decided in extended precision: its sign through row exchanges and
// near-singular pivots f32 cannot resolve, one rounding into f32 (±inf above the range,
// subnormal or ±0 below it), and no answer where a row or a pivot is exactly zero.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "nusk_ops/application/linalg/determinant.hpp"

namespace {

using nusk_ops::application::linalg::extended_determinant;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> scaled(std::vector<float> a, int k) {
  for (float& v : a) v = std::ldexp(v, k);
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
      {"a zero row", {1, 2, 0, 0}, 2, std::nullopt},
      {"exactly singular", {1, 2, 2, 4}, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<float> got = extended_determinant(c.a, c.n);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.name;
  }
}

}  // namespace
