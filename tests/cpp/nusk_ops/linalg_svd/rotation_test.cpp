// Plane rotations and the 2 × 2 triangular SVD: exact cases, the scaling that keeps
// extreme pairs finite, and the defining identities checked in float64 over pairs and
// triangles spread across the whole exponent range.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/rotation.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_qr.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
using nusk_ops::application::linalg::svd::bidiagonal_qr_constants;
using nusk_ops::application::linalg::make_rotation;
using nusk_ops::application::linalg::rotate_rows;
using nusk_ops::application::linalg::Rotation;
using nusk_ops::application::linalg::Svd2x2;
using nusk_ops::application::linalg::svd_2x2_upper;

// The safe range the iteration passes.
const float kLower = bidiagonal_qr_constants().rotation_lower;
const float kUpper = bidiagonal_qr_constants().rotation_upper;

// Within `ulps` units in the last place of `want` (relative, so it scales with it).
::testing::AssertionResult near_ulps(float got, double want, double ulps) {
  const double tol = ulps * kEps * std::fabs(want);
  if (std::fabs(double(got) - want) <= tol) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want << " (tolerance " << tol << ")";
}

TEST(BidiagonalQrConstants, HaveTheirFixedBits) {
  const auto c = bidiagonal_qr_constants();
  EXPECT_EQ(bits(c.safmin), 0x00800000u);
  EXPECT_EQ(bits(c.big), 0x7EFFFFFFu);
  EXPECT_EQ(bits(c.rotation_lower), 0x20000001u);
  EXPECT_EQ(bits(c.rotation_upper), 0x5F3504F2u);
  EXPECT_EQ(bits(c.shift_lower), 0x2FB504F4u);
  EXPECT_EQ(bits(c.shift_upper), 0x4F5744FBu);
}

TEST(MakeRotation, ExactCases) {
  struct Case {
    float f, g;
    double c, s, r;
  };
  const Case cases[] = {
      {3.0f, 4.0f, 0.6, 0.8, 5.0},
      {-3.0f, 4.0f, -0.6, 0.8, 5.0},
      {3.0f, -4.0f, 0.6, -0.8, 5.0},
      {0.0f, 2.0f, 0.0, 1.0, 2.0},
      {0.0f, -2.0f, 0.0, -1.0, 2.0},
      // Outside the safe range the squares would overflow or vanish; the pair is
      // scaled by a power of two first.
      {3e30f, 4e30f, 0.6, 0.8, 5e30},
      {3e-30f, 4e-30f, 0.6, 0.8, 5e-30},
      {-3e-41f, 4e-41f, -0.6, 0.8, 5e-41},  // subnormal pair
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.f << ", " << t.g);
    const Rotation r = make_rotation(t.f, t.g, kLower, kUpper);
    // The subnormal pair carries only a few significant bits.
    const double ulps = std::fabs(t.f) < 1e-38f ? 1e4 : 2.0;
    EXPECT_TRUE(near_ulps(r.r, t.r, ulps));
    EXPECT_TRUE(near_ulps(r.c, t.c, ulps) || t.c == 0.0) << r.c;
    EXPECT_TRUE(near_ulps(r.s, t.s, ulps));
    if (t.c == 0.0) {
      EXPECT_EQ(r.c, 0.0f);
    }
  }
  // Without the scaling range the same pair overflows.
  EXPECT_TRUE(std::isinf(make_rotation(3e30f, 4e30f, 0.0f, kInf).r));
  // A length beyond the f32 range is +∞, not a wrapped or NaN value.
  EXPECT_EQ(make_rotation(3e38f, 3e38f, kLower, kUpper).r, kInf);
}

TEST(MakeRotation, ZeroSecondEntryKeepsTheFirst) {
  for (float f : {2.5f, -2.5f, 0.0f, -0.0f, 1e-40f}) {
    for (float g : {0.0f, -0.0f}) {
      const Rotation r = make_rotation(f, g, kLower, kUpper);
      EXPECT_EQ(r.c, 1.0f);
      EXPECT_EQ(r.s, 0.0f);
      EXPECT_EQ(bits(r.r), bits(f));
    }
  }
  const Rotation nan = make_rotation(1.0f, kNaN, kLower, kUpper);
  EXPECT_TRUE(std::isnan(nan.r) && std::isnan(nan.s));
}

// c·f + s·g = r, −s·f + c·g = 0 and c² + s² = 1 to rounding, for pairs whose
// exponents range over the whole f32 range independently.
TEST(MakeRotation, RotatesEveryPairOntoTheAxis) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> mant(-2.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-140, 125);
  for (int t = 0; t < 20000; ++t) {
    const float f = std::ldexp(mant(gen), expo(gen));
    const float g = std::ldexp(mant(gen), expo(gen));
    if (g == 0.0f) continue;
    const Rotation r = make_rotation(f, g, kLower, kUpper);
    const double len = std::hypot(double(f), double(g));
    ASSERT_TRUE(std::isfinite(r.r)) << f << ", " << g;
    // Subnormal inputs carry fewer bits; their error is absolute at the subnormal spacing.
    const double floor = 0x1p-149;
    EXPECT_LE(std::fabs(double(r.r) - len), 4 * kEps * len + 4 * floor) << f << ", " << g;
    EXPECT_GE(r.r, 0.0f);
    EXPECT_LE(std::fabs(double(r.c) * f + double(r.s) * g - len), 4 * kEps * len + 4 * floor);
    EXPECT_LE(std::fabs(-double(r.s) * f + double(r.c) * g), 4 * kEps * len + 4 * floor);
    if (std::fabs(f) > 1e-37f || std::fabs(g) > 1e-37f) {
      EXPECT_LE(std::fabs(double(r.c) * r.c + double(r.s) * r.s - 1.0), 4 * kEps);
    }
  }
}

TEST(RotateRows, CombinesTwoRowsWithoutFusedMultiplyAdd) {
  std::vector<float> rows = simd_test::random_values(3 * 37, 8);
  const std::vector<float> before = rows;
  const float c = 0.6f, s = -0.8f;
  rotate_rows(rows, 37, 2, 0, c, s);
  for (std::size_t t = 0; t < 37; ++t) {
    const float x = before[2 * 37 + t], y = before[t];
    const float cx = c * x, sy = s * y, cy = c * y, sx = s * x;  // each product rounded
    EXPECT_EQ(bits(rows[2 * 37 + t]), bits(cx + sy));
    EXPECT_EQ(bits(rows[t]), bits(cy - sx));
    EXPECT_EQ(rows[37 + t], before[37 + t]);  // the third row is untouched
  }
  std::vector<float> empty;
  rotate_rows(empty, 0, 5, 7, c, s);  // rows of length 0 touch nothing
  try {
    rotate_rows(rows, 37, 0, 3, c, s);
    ADD_FAILURE() << "no stop";
  } catch (const base::Stop& e) {
    EXPECT_EQ(e.message, "invariant: rotated rows lie inside their buffer");
  }
}

TEST(Svd2x2Upper, ExactCases) {
  struct Case {
    float f, g, h;
    double smax, smin, cr, sr, cl, sl;
  };
  const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
  const double c1 = 1.0 / std::sqrt(1.0 + phi * phi), s1 = phi * c1;
  const Case cases[] = {
      {1, 1, 1, phi, phi - 1.0, c1, s1, s1, c1},
      {-1, 1, 1, -phi, phi - 1.0, c1, -s1, s1, c1},
      {2, 0, 1, 2, 1, 1, 0, 1, 0},
      {3, 0, -4, -4, 3, 0, 1, 0, 1},
      {0, 1, 0, 1, 0, 0, 1, 1, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.f << ", " << t.g << ", " << t.h);
    const Svd2x2 r = svd_2x2_upper(t.f, t.g, t.h);
    const float got[] = {r.sigma_max, r.sigma_min, r.cos_right, r.sin_right, r.cos_left, r.sin_left};
    const double want[] = {t.smax, t.smin, t.cr, t.sr, t.cl, t.sl};
    for (int i = 0; i < 6; ++i) {
      if (want[i] == 0.0)
        EXPECT_EQ(got[i], 0.0f) << i;
      else
        EXPECT_TRUE(near_ulps(got[i], want[i], 4.0)) << i;
    }
  }
}

// The defining identity, the order of the magnitudes, the sign rule and the
// invariants σ₁·σ₂ = f·h and σ₁² + σ₂² = f² + g² + h², over triangles whose three
// entries have independent exponents (so every branch is taken, the very large g
// included), checked in float64.
TEST(Svd2x2Upper, DiagonalisesEveryTriangle) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> mant(-2.0f, 2.0f);
  std::uniform_int_distribution<int> expo(-40, 40);
  std::uniform_int_distribution<int> zero(0, 9);
  for (int t = 0; t < 20000; ++t) {
    const float f = zero(gen) == 0 ? 0.0f : std::ldexp(mant(gen), expo(gen));
    const float g = zero(gen) == 0 ? 0.0f : std::ldexp(mant(gen), expo(gen));
    const float h = zero(gen) == 0 ? 0.0f : std::ldexp(mant(gen), expo(gen));
    SCOPED_TRACE(::testing::Message() << f << ", " << g << ", " << h);
    const Svd2x2 r = svd_2x2_upper(f, g, h);
    const double scale = std::max({std::fabs(double(f)), std::fabs(double(g)), std::fabs(double(h))});
    const double tol = 16 * kEps * scale;
    // L·[[f, g], [0, h]]·R with L = [[cl, sl], [−sl, cl]], R = [[cr, −sr], [sr, cr]].
    const double cl = r.cos_left, sl = r.sin_left, cr = r.cos_right, sr = r.sin_right;
    const double m00 = cl * f, m01 = cl * g + sl * h, m10 = -sl * f, m11 = -sl * g + cl * h;
    const double p00 = m00 * cr + m01 * sr, p01 = -m00 * sr + m01 * cr;
    const double p10 = m10 * cr + m11 * sr, p11 = -m10 * sr + m11 * cr;
    ASSERT_LE(std::fabs(p00 - r.sigma_max), tol);
    ASSERT_LE(std::fabs(p11 - r.sigma_min), tol);
    ASSERT_LE(std::fabs(p01), tol);
    ASSERT_LE(std::fabs(p10), tol);
    ASSERT_LE(std::fabs(cl * cl + sl * sl - 1.0), 8 * kEps);
    ASSERT_LE(std::fabs(cr * cr + sr * sr - 1.0), 8 * kEps);
    ASSERT_GE(std::fabs(r.sigma_max), std::fabs(r.sigma_min));
    const double s1 = std::fabs(double(r.sigma_max)), s2 = std::fabs(double(r.sigma_min));
    ASSERT_LE(std::fabs(s1 * s1 + s2 * s2 - (double(f) * f + double(g) * g + double(h) * h)), 8 * kEps * scale * scale);
    ASSERT_LE(std::fabs(s1 * s2 - std::fabs(double(f) * h)), 8 * kEps * s1 * s2 + 1e-300);
    if (r.sigma_max != 0.0f && r.sigma_min != 0.0f) {
      ASSERT_EQ((r.sigma_max < 0) != (r.sigma_min < 0), (f < 0) != (h < 0));
    }
  }
}

}  // namespace
