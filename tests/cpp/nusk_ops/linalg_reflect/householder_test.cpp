// Householder reflectors: both generators, and the left and right applications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "reflect_support.hpp"

namespace {

using namespace nusk_ops::application::linalg;
using reflect_test::kNaN;
using reflect_test::kEps;
using reflect_test::same_bits;

// H·x in float64 from the f32 reflector.
std::vector<double> reflect(const HouseholderReflector& h, const std::vector<float>& x) {
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) d += double(h.v[i]) * double(x[i]);
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = double(x[i]) - double(h.beta) * d * double(h.v[i]);
  return y;
}

TEST(HouseholderGenerate, WorkedExamples) {
  struct Case {
    std::vector<float> x, v;
    float beta, alpha;
  };
  const Case cases[] = {
      {{3, 4}, {2, 1}, 0.4f, -5.0f},
      {{-3, 4}, {-2, 1}, 0.4f, 5.0f},
      {{0, 3}, {1.5f, 1.5f}, 2.0f / 4.5f, -3.0f},  // a zero head takes alpha = −‖x‖
      {{-0.0f, 3}, {1.5f, 1.5f}, 2.0f / 4.5f, -3.0f},
      {{0, 1e-40f}, {1.0f * std::ldexp(1e-40f, 133), std::ldexp(1e-40f, 133)}, 0.0f, -1e-40f},
  };
  for (const Case& c : cases) {
    auto g = householder_generate(c.x);
    ASSERT_TRUE(g) << c.x[0];
    EXPECT_TRUE(same_bits(g->reflector.v, c.v));
    if (c.beta != 0.0f) { EXPECT_EQ(g->reflector.beta, c.beta); }
    EXPECT_EQ(g->alpha, c.alpha);  // the subnormal tail keeps alpha = −x[1] exactly
  }
}

TEST(HouseholderGenerate, NoReflectorCases) {
  const std::vector<std::vector<float>> cases = {{}, {7}, {5, 0, -0.0f}, {-2, 0, 0}, {0, 0}, {1, -0.0f}, {0, kNaN}};
  for (const auto& x : cases) EXPECT_FALSE(householder_generate(x)) << x.size();
  // A NaN in the tail is not zero: the reflector exists and carries the NaN.
  auto g = householder_generate(std::vector<float>{1, kNaN});
  ASSERT_TRUE(g);
  EXPECT_TRUE(std::isnan(g->reflector.v[1]) || std::isnan(g->reflector.beta));
}

// H·x = alpha·e₁ and H orthogonal (β·vᵀv = 2) for vectors near the f32 limits, where
// squares of the raw entries would overflow or vanish.
TEST(HouseholderGenerate, AccurateNearTheExponentLimits) {
  for (float scale : {0x1p120f, 0x1p-140f, 0x1p-126f, 1.0f}) {
    for (std::uint64_t n : {2u, 5u, 33u}) {
      std::vector<float> x = reflect_test::random_matrix(1, n, std::uint32_t(n) + 3);
      for (float& e : x) e = e * scale;
      auto g = householder_generate(x);
      ASSERT_TRUE(g);
      double norm = 0.0, vv = 0.0;
      for (float e : x) norm += double(e) * double(e);
      for (float e : g->reflector.v) vv += double(e) * double(e);
      norm = std::sqrt(norm);
      ASSERT_TRUE(std::isfinite(g->reflector.beta));
      // Both sums carry n roundings relative to their size.
      EXPECT_NEAR(double(g->reflector.beta) * vv, 2.0, 4.0 * double(n) * kEps) << scale;
      // alpha itself is rounded once more when it lands among the subnormals.
      const double signed_norm = x[0] < 0 ? norm : -norm;
      EXPECT_NEAR(double(g->alpha), signed_norm, 4.0 * double(n) * kEps * norm + 0x1p-149) << scale;
      const std::vector<double> y = reflect(g->reflector, x);
      EXPECT_NEAR(y[0], signed_norm, 8.0 * double(n) * kEps * norm) << scale;
      for (std::size_t i = 1; i < n; ++i) EXPECT_NEAR(y[i], 0.0, 8.0 * double(n) * kEps * norm) << scale;
    }
  }
}

TEST(HouseholderGenerateInPlace, WorkedExamples) {
  {
    std::vector<float> x{3, 4};
    const InPlaceReflector r = householder_generate_in_place(x, 1.0f, 8.0f);
    EXPECT_EQ(r.tau, 1.6f);
    EXPECT_EQ(r.beta, -5.0f);
    EXPECT_TRUE(same_bits(x, {-5.0f, 0.5f}));
  }
  {
    std::vector<float> x{0, 3};  // a zero head takes beta = +‖x‖, unlike householder_generate
    const InPlaceReflector r = householder_generate_in_place(x, 1.0f, 8.0f);
    EXPECT_EQ(r.tau, 1.0f);
    EXPECT_EQ(r.beta, 3.0f);
    EXPECT_TRUE(same_bits(x, {3.0f, -1.0f}));
  }
  {
    std::vector<float> x{3, 4};  // outside the bounds: prescaled by 2^-2, same result
    const InPlaceReflector r = householder_generate_in_place(x, 0.5f, 1.0f);
    EXPECT_EQ(r.beta, -5.0f);
    EXPECT_TRUE(same_bits(x, {-5.0f, 0.5f}));
  }
  struct Untouched {
    std::vector<float> x;
    float beta;
  };
  const Untouched cases[] = {{{}, 0.0f}, {{-2.5f}, -2.5f}, {{7, 0, -0.0f}, 7.0f}};
  for (const auto& c : cases) {
    std::vector<float> x = c.x;
    const InPlaceReflector r = householder_generate_in_place(x, 1.0f, 8.0f);
    EXPECT_EQ(r.tau, 0.0f);
    EXPECT_EQ(r.beta, c.beta);
    EXPECT_TRUE(same_bits(x, c.x));
  }
}

TEST(HouseholderGenerateInPlace, AccurateNearTheExponentLimits) {
  for (float scale : {0x1p120f, 0x1p-140f}) {
    std::vector<float> x = reflect_test::random_matrix(1, 9, 21);
    for (float& e : x) e = e * scale;
    const std::vector<float> orig = x;
    const InPlaceReflector r = householder_generate_in_place(x, 0.5f, 2.0f);  // tight bounds force prescaling
    ASSERT_TRUE(std::isfinite(r.tau) && std::isfinite(r.beta));
    double norm = 0.0;
    for (float e : orig) norm += double(e) * double(e);
    norm = std::sqrt(norm);
    // β is rounded once more when it lands among the subnormals.
    EXPECT_NEAR(std::fabs(double(r.beta)), norm, 16.0 * kEps * norm + 0x1p-149);
    // (I − τ·u·uᵀ)·x = ±‖x‖·e₁ with u = (1, x[1], …).
    double d = double(orig[0]);
    for (std::size_t i = 1; i < x.size(); ++i) d += double(x[i]) * double(orig[i]);
    EXPECT_NEAR(double(orig[0]) - double(r.tau) * d, std::copysign(norm, double(r.beta)), 32.0 * kEps * norm);
    for (std::size_t i = 1; i < x.size(); ++i)
      EXPECT_NEAR(double(orig[i]) - double(r.tau) * d * double(x[i]), 0.0, 32.0 * kEps * norm);
  }
}

// The left application: the same bits on every vector path as a scalar fused model.
class HouseholderApplyLeft : public simd_test::PathTest {};

TEST_P(HouseholderApplyLeft, MatchesTheFusedModelBitForBit) {
  const std::uint64_t rows = 7, stride = 29;
  std::vector<float> a = reflect_test::random_matrix(rows, stride, 4);
  auto g = householder_generate(reflect_test::random_matrix(1, 5, 8));
  ASSERT_TRUE(g);
  const HouseholderReflector& h = g->reflector;
  const std::uint64_t p = 1, c0 = 3, c1 = 26;

  std::vector<float> want = a;
  std::vector<float> w(c1 - c0, 0.0f);
  for (std::size_t i = 0; i < h.v.size(); ++i)
    for (std::uint64_t j = c0; j < c1; ++j) w[j - c0] = std::fma(h.v[i], want[(p + i) * stride + j], w[j - c0]);
  for (float& e : w) e = e * h.beta;
  for (std::size_t i = 0; i < h.v.size(); ++i)
    for (std::uint64_t j = c0; j < c1; ++j)
      want[(p + i) * stride + j] = std::fma(0.0f - h.v[i], w[j - c0], want[(p + i) * stride + j]);

  std::vector<float> work{9.0f};
  householder_apply_left(h, a, stride, p, c0, c1, work);
  EXPECT_TRUE(same_bits(a, want));
  EXPECT_TRUE(same_bits(work, w));
}
SIMD_INSTANTIATE_ALL_PATHS(HouseholderApplyLeft);

TEST(HouseholderApply, EmptyColumnRangeTouchesNothing) {
  auto g = householder_generate(std::vector<float>{3, 4});
  ASSERT_TRUE(g);
  std::vector<float> a{1, 2, 3, 4};
  std::vector<float> work{7.0f, 8.0f, 9.0f};
  householder_apply_left(g->reflector, a, 2, 0, 1, 1, work);
  householder_apply_left(g->reflector, a, 2, 0, 2, 1, work);
  householder_apply_right(g->reflector, a, 2, 1, 1, 0);
  EXPECT_TRUE(same_bits(a, {1, 2, 3, 4}));
  EXPECT_TRUE(same_bits(work, {7.0f, 8.0f, 9.0f}));
}

TEST(HouseholderApply, TwiceRestoresTheBlockFromEitherSide) {
  const std::uint64_t n = 9;
  const std::vector<float> orig = reflect_test::random_matrix(n, n, 12);
  auto g = householder_generate(reflect_test::random_matrix(1, 6, 13));
  ASSERT_TRUE(g);
  std::vector<float> left = orig, right = orig, work;
  for (int t = 0; t < 2; ++t) {
    householder_apply_left(g->reflector, left, n, 2, 1, 8, work);
    householder_apply_right(g->reflector, right, n, 1, 8, 3);
  }
  const double tol = 16.0 * kEps * reflect_test::frobenius(orig);  // two reflections, each backward stable
  for (std::size_t i = 0; i < orig.size(); ++i) {
    EXPECT_NEAR(left[i], orig[i], tol) << i;
    EXPECT_NEAR(right[i], orig[i], tol) << i;
  }
}

TEST(HouseholderApply, RightApplicationsToTheIdentityAccumulateTheProduct) {
  const std::uint64_t n = 6;
  std::vector<float> q = reflect_test::identity(n);
  std::vector<double> want(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) want[i * n + i] = 1.0;
  for (std::uint64_t k = 0; k < 4; ++k) {
    auto g = householder_generate(reflect_test::random_matrix(1, n - k, 30 + std::uint32_t(k)));
    ASSERT_TRUE(g);
    const HouseholderReflector& h = g->reflector;
    householder_apply_right(h, q, n, 0, n, k);
    // want ← want·H_k in float64, H_k acting on columns k … n−1.
    for (std::uint64_t r = 0; r < n; ++r) {
      double d = 0.0;
      for (std::size_t i = 0; i < h.v.size(); ++i) d += want[r * n + k + i] * double(h.v[i]);
      for (std::size_t i = 0; i < h.v.size(); ++i) want[r * n + k + i] -= double(h.beta) * d * double(h.v[i]);
    }
  }
  for (std::size_t i = 0; i < q.size(); ++i) EXPECT_NEAR(q[i], want[i], 32.0 * kEps) << i;
  EXPECT_LT(reflect_test::orthogonality_defect(q, n), 32.0 * kEps);
}

// Near the f32 maximum vᵀ·x can pass the range while H·x stays inside it. A column (left)
// or row (right) whose product overflows is transformed moved down by a power of two
// with the plain application's arithmetic and moved back, so the block at 2^126 gives
// exactly the bits of the block at 1 moved up.
TEST(HouseholderApply, OverflowingProductsGiveTheBitsOfTheBlockMovedDown) {
  const std::uint64_t n = 3;
  // Symmetric, so the reflector of column 0 meets the same vector in row 0:
  // v = (1 + √3, 1, 1) and vᵀ·(1, 1, 1)·2^126 ≈ 4.7·2^126 overflows, H·x = −√3·2^126 not.
  const std::vector<float> small{1, 1, 1, 1, 0.5f, -1.25f, 1, -1.25f, 1.5f};
  std::vector<float> big = small;
  for (float& e : big) e = std::ldexp(e, 126);
  auto r = householder_generate(std::vector<float>{1, 1, 1});
  ASSERT_TRUE(r);
  const HouseholderReflector& h = r->reflector;
  double dot = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) dot += double(h.v[i]) * double(big[i * n]);
  ASSERT_GT(std::fabs(dot), double(std::numeric_limits<float>::max()));

  std::vector<float> work;
  std::vector<float> left_small = small, left_big = big, right_small = small, right_big = big;
  householder_apply_left(h, left_small, n, 0, 0, n, work);
  householder_apply_left(h, left_big, n, 0, 0, n, work);
  householder_apply_right(h, right_small, n, 0, n, 0);
  householder_apply_right(h, right_big, n, 0, n, 0);
  for (float& e : left_small) e = std::ldexp(e, 126);
  for (float& e : right_small) e = std::ldexp(e, 126);
  for (float e : left_big) EXPECT_TRUE(std::isfinite(e));
  for (float e : right_big) EXPECT_TRUE(std::isfinite(e));
  EXPECT_TRUE(same_bits(left_big, left_small));
  EXPECT_TRUE(same_bits(right_big, right_small));
}

TEST(HouseholderApply, BlockOutsideTheStorageStops) {
  auto g = householder_generate(std::vector<float>{3, 4, 5});
  ASSERT_TRUE(g);
  std::vector<float> a(9, 1.0f), work;
  EXPECT_THROW(householder_apply_left(g->reflector, a, 3, 1, 0, 3, work), base::Stop);
  EXPECT_THROW(householder_apply_right(g->reflector, a, 3, 0, 3, 1), base::Stop);
  EXPECT_TRUE(same_bits(a, std::vector<float>(9, 1.0f)));
}

}  // namespace
