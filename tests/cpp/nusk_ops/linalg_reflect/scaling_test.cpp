// Machine constants, exponent helpers and the power-of-two scaling gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "platform/float_environment.hpp"
#include "reflect_support.hpp"

namespace {

using namespace nusk_ops::application::linalg;
using reflect_test::kInf;
using reflect_test::kNaN;
using reflect_test::bits;
using reflect_test::transposed_view;
using reflect_test::view_of;

TEST(MachineConstants, DerivedValuesAreTheF32Limits) {
  const MachineConstants& c = machine_constants();
  EXPECT_EQ(c.eps, 0x1p-23f);
  EXPECT_EQ(c.safmin, std::numeric_limits<float>::min());
  EXPECT_EQ(c.low, 0x1p-103f);
  EXPECT_EQ(c.maxf, std::numeric_limits<float>::max());
}

TEST(ExponentHelpers, FloatExponentCountsSubnormalsExactly) {
  struct Case {
    float v;
    std::int32_t e;
  };
  const Case cases[] = {{1.0f, 0},   {1.5f, 0},        {0.5f, -1},       {-8.0f, 3},
                        {1e-40f, -133}, {0x1p-149f, -149}, {0x1p-127f, -127}, {std::numeric_limits<float>::max(), 127},
                        {0.0f, 0},   {-0.0f, 0},       {kInf, 0},        {-kInf, 0},
                        {kNaN, 0}};
  for (const Case& c : cases) EXPECT_EQ(float_exponent(c.v), c.e) << c.v;
}

TEST(ExponentHelpers, CeilLog2AndHalf) {
  const std::uint64_t big = std::uint64_t{1} << 63;
  const std::pair<std::uint64_t, std::uint32_t> logs[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3},
                                                          {big, 63}, {big + 1, 64}, {~std::uint64_t{0}, 64}};
  for (auto [n, want] : logs) EXPECT_EQ(ceil_log2(n), want) << n;
  const std::pair<std::uint64_t, unsigned> halves[] = {{0, 0}, {2, 1}, {4, 1}, {5, 2}, {16, 2}, {17, 3}};
  for (auto [n, want] : halves) EXPECT_EQ(unsigned{ceil_log2_half(n)}, want) << n;
}

TEST(ExponentHelpers, PairwiseSumOfSquares) {
  const std::vector<float> ones{1, 1, 1, 1}, three{3};
  EXPECT_EQ(sum_squares_pow2(ones, 1.0f), (Pow2Sum{2, 1.0f}));
  EXPECT_EQ(sum_squares_pow2(three, 3.0f), (Pow2Sum{0, 1.0f}));
  EXPECT_EQ(sum_squares_pow2({}, 2.0f), (Pow2Sum{0, 0.0f}));

  // Squares of 1e30 overflow f32 and squares of 1e-30 underflow; divided by the
  // largest magnitude and summed with a separate exponent, both stay exact to rounding
  // (float64 reference).
  for (float scale : {1e30f, 1e-30f}) {
    std::vector<float> x(1000);
    double want = 0.0;
    const float mu = scale * (1.0f + 6.0f / 8.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = scale * (1.0f + float(i % 7) / 8.0f);
      want += (double(x[i]) / double(mu)) * (double(x[i]) / double(mu));
    }
    const Pow2Sum s = sum_squares_pow2(x, mu);
    EXPECT_LT(s.mantissa, 2.0f);
    const double got = std::ldexp(double(s.mantissa), s.exponent);
    // 1000 rounded terms in a pairwise tree of depth 10: relative error well below 1e-5.
    EXPECT_NEAR(got / want, 1.0, 1e-5) << scale;
  }
}

// times_pow2 stands in for std::ldexp in the reflectors, rotations and sums: every bit of
// every result must be ldexp's, NaN payloads and signed zeros included, for exponents on
// both sides of its fast window, and with subnormal results flushed as well; e = 0 gives x
// itself (ldexp would quiet a signalling NaN, and flush a subnormal x under flush-to-zero).
template <typename T, typename Bits>
void expect_ldexp_bits(int min_e, int max_e, int step) {
  std::mt19937_64 rng(7);
  std::vector<T> xs;
  for (int i = 0; i < 3000; ++i) xs.push_back(std::bit_cast<T>(static_cast<Bits>(rng())));
  // Subnormals, both ends of the normal range, zeros, infinities, NaNs and halfway cases.
  const T special[] = {T(0), -T(0), std::numeric_limits<T>::denorm_min(), -std::numeric_limits<T>::denorm_min(),
                       std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), -std::numeric_limits<T>::max(),
                       std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                       std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::signaling_NaN(), T(1), T(1.5),
                       T(3), T(-1.75), std::nextafter(T(1), T(2)), std::nextafter(T(2), T(1))};
  for (T x : special) xs.push_back(x);
  for (T x : special) xs.push_back(x * std::numeric_limits<T>::min());
  for (const bool flush : {false, true}) {
    const platform::FlushSubnormalResults env(flush);
    int wrong = 0;
    for (int e = min_e; e <= max_e; e += step)
      for (T x : xs) {
        const T want = e == 0 ? x : std::ldexp(x, e);
        const T got = times_pow2(x, e);
        if (std::bit_cast<Bits>(want) != std::bit_cast<Bits>(got) && ++wrong <= 5)
          ADD_FAILURE() << "x bits " << std::bit_cast<Bits>(x) << " e " << e << " flush " << flush;
      }
    EXPECT_EQ(wrong, 0) << "flush " << flush;
  }
}

TEST(ExponentHelpers, TimesPow2IsLdexpBitForBit) {
  expect_ldexp_bits<float, std::uint32_t>(-330, 330, 1);
  expect_ldexp_bits<double, std::uint64_t>(-2200, 2200, 7);
}

// The sum's tree, written plainly: halves split at ⌊size/2⌋ down to single squares, each
// pair brought to the larger exponent by ldexp. The gates' exponents rest on its bits.
Pow2Sum tree_model(std::span<const float> x, float s) {
  if (x.empty()) return {0, 0.0f};
  if (x.size() == 1) return {0, (x[0] / s) * (x[0] / s)};
  const Pow2Sum l = tree_model(x.first(x.size() / 2), s);
  const Pow2Sum r = tree_model(x.subspan(x.size() / 2), s);
  const std::int32_t e = std::max(l.exponent, r.exponent);
  const float m = std::ldexp(l.mantissa, l.exponent - e) + std::ldexp(r.mantissa, r.exponent - e);
  return m >= 2.0f ? Pow2Sum{e + 1, m * 0.5f} : Pow2Sum{e, m};
}

TEST(ExponentHelpers, PairwiseSumOfSquaresKeepsItsTree) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> grade(-160, 0);
  for (std::size_t n : {2u, 3u, 4u, 5u, 6u, 7u, 11u, 13u, 31u, 64u, 97u, 1000u, 4097u}) {
    for (const bool graded : {false, true}) {
      std::vector<float> x(n);
      float mu = 0.0f;
      for (float& v : x) {
        v = graded ? std::ldexp(unit(rng), grade(rng)) : unit(rng);
        mu = std::max(mu, std::fabs(v));
      }
      const Pow2Sum want = tree_model(x, mu), got = sum_squares_pow2(x, mu);
      EXPECT_EQ(got.exponent, want.exponent) << n << " graded " << graded;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got.mantissa), std::bit_cast<std::uint32_t>(want.mantissa))
          << n << " graded " << graded;
    }
  }
}

TEST(ExponentHelpers, CheckedSumTolerance) {
  const std::vector<float> four{1, 2, 3, 4}, nine(9, 1.0f), zeros(3, 0.0f);
  auto a = scaled_sum_squares_checked(four, 4, 4.0f);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->tau, 0x1p-18f);
  auto b = scaled_sum_squares_checked(nine, 9, 1.0f);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tau, 0x1p-18f);
  EXPECT_EQ(std::ldexp(b->m, b->e), 9.0f);
  EXPECT_FALSE(scaled_sum_squares_checked(zeros, 3, 1.0f));  // mantissa 0 is not positive
}

TEST(ExponentHelpers, NormRatioBoundsBracketTheNorm) {
  const std::vector<float> ones{1, 1, 1, 1}, single{-7.0f};
  EXPECT_EQ(select_pow2_scale(ones, 4, 1.0f), 1);
  EXPECT_EQ(select_pow2_scale(single, 1, 7.0f), 0);
  EXPECT_EQ(norm_ratio_lower_bound(single, 1, 7.0f), 0);

  // 2^lower·mu ≤ ‖x‖₂ ≤ 2^upper·mu, in float64, over lengths and spreads of magnitude.
  for (std::uint64_t n : {1u, 2u, 3u, 16u, 17u, 100u, 4096u}) {
    for (std::uint32_t seed : {1u, 2u}) {
      std::vector<float> x = reflect_test::random_matrix(1, n, seed + std::uint32_t(n));
      if (seed == 2)
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::ldexp(x[i], int(i % 5) * 3);
      double norm = 0.0;
      float mu = 0.0f;
      for (float v : x) {
        norm += double(v) * double(v);
        mu = std::max(mu, std::fabs(v));
      }
      norm = std::sqrt(norm);
      const std::int32_t up = select_pow2_scale(x, n, mu);
      const std::int32_t lo = norm_ratio_lower_bound(x, n, mu);
      EXPECT_GE(lo, 0);
      EXPECT_LE(norm, std::ldexp(double(mu), up)) << n;
      EXPECT_GE(norm, std::ldexp(double(mu), lo)) << n;
      EXPECT_LE(up, std::int32_t((ceil_log2(n) + 1) / 2)) << n;
    }
  }
}

TEST(ExponentHelpers, Pow2ExponentIntoRangeIsTheMinimalMove) {
  struct Case {
    float x, lo, hi;
    std::optional<std::int32_t> want;
  };
  const float maxf = std::numeric_limits<float>::max();
  const Case cases[] = {
      {8.0f, 1.0f, 2.0f, 2},   {0.25f, 1.0f, 2.0f, -2}, {1.0f, 1.0f, 2.0f, {}}, {2.0f, 1.0f, 2.0f, {}},
      {1.5f, 1.0f, 2.0f, {}},  {2.5f, 1.0f, 2.0f, 1},   {0.9f, 1.0f, 2.0f, -1}, {maxf, 1.0f, 2.0f, 127},
      {1e-40f, 1.0f, 2.0f, -133},  // subnormal: 2^-132.9
      {3.0f, 1.0f, 1.0f, 2},   // 3/4 < 1 = hi; the lower bound is not checked again
      // Nothing reaches the window from 0, a negative value or a non-finite one.
      {0.0f, 1.0f, 2.0f, {}},  {-1.0f, 1.0f, 2.0f, {}}, {kNaN, 1.0f, 2.0f, {}}, {kInf, 1.0f, 2.0f, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(pow2_exponent_into_range(c.x, c.lo, c.hi), c.want) << c.x;
}

TEST(ScalingGate, BoundsPerDegreeAndHeadroom) {
  const MachineConstants& c = machine_constants();
  const GateBounds one = scaling_gate_bounds(1, 3);
  EXPECT_EQ(one.lower, c.low);
  EXPECT_EQ(one.upper, std::ldexp(c.maxf, -3));
  const std::pair<std::int32_t, std::uint32_t> upper_bits[] = {{0, 0x5F7FFFFDu}, {2, 0x5EFFFFFDu}, {66, 0x4EFFFFFDu}};
  for (auto [headroom, want] : upper_bits) {
    const GateBounds b = scaling_gate_bounds(2, headroom);
    EXPECT_EQ(bits(b.lower), 0x25B504F4u);
    EXPECT_EQ(bits(b.upper), want) << headroom;
  }
  // Degree 3 takes one root like degree 2; degree 4 takes two.
  EXPECT_EQ(bits(scaling_gate_bounds(3, 0).upper), 0x5F7FFFFDu);
  EXPECT_EQ(scaling_gate_bounds(4, 0).upper, std::sqrt(std::sqrt(c.maxf)) * (1.0f - c.eps));
  // Degree 0: the margins only.
  EXPECT_EQ(scaling_gate_bounds(0, 0).lower, c.low * (1.0f + c.eps));
}

TEST(ScalingGate, RefusalsInTheirFixedOrder) {
  const char* crossed =
      "Arithmetic overflow in layout calculations: the matrix order exceeds the scalar's exponent range: its bounded "
      "intermediates cannot be kept finite";
  const char* floor =
      "Arithmetic overflow in layout calculations: the matrix order exceeds the scalar's exponent range: no scaling "
      "keeps the absolute deflation floor 2^ceil(log2 n)*safmin at or below eps*||A||_F";
  struct Case {
    std::uint32_t degree;
    std::int32_t headroom, floor_exponent;
    const char* text;
  };
  // No real order reaches these exponents: headroom ≤ 66 and floor ≤ 32 for every size.
  const Case cases[] = {
      {2, 300, 0, crossed},    // upper underflows to 0
      {1, 240, 0, crossed},    // maxf·2^-240 < low
      {2, 0, 200, floor},      // low·2^200 = 2^97 > 1.8e19
      {2, 300, 200, crossed},  // both: the crossed bounds are reported first
  };
  for (const Case& c : cases) {
    auto r = scaling_gate_exponent(1.0f, c.degree, c.headroom, c.floor_exponent);
    ASSERT_FALSE(r) << c.headroom << " " << c.floor_exponent;
    EXPECT_EQ(nusk::to_string(r.error()), c.text);
  }
  // The largest exponents a real order gives still leave a wide window.
  auto ok = scaling_gate_exponent(1.0f, 2, 66, 32);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(*ok);
}

// The col-piv QR gate with m = 4: upper 9.2233704e18, target 3.1401851e-16.
TEST(ScalingGate, ColumnPivotedQrExponents) {
  struct Case {
    float mu;
    std::optional<std::int32_t> k;
  };
  const Case cases[] = {{1.0f, {}}, {1e20f, 4}, {1e-20f, -15}, {9.2233704e18f, {}}, {3.1401851e-16f, {}}};
  for (const Case& c : cases) {
    const std::vector<float> a{0.5f * c.mu, -c.mu, 0.0f, 0.25f * c.mu};  // 4 × 1
    auto r = scaling_gate_col_piv_qr(view_of(a, 4, 1), 2, 4);
    ASSERT_TRUE(r) << c.mu;
    ASSERT_EQ(r->has_value(), c.k.has_value()) << c.mu;
    if (!c.k) continue;
    const ScaledCopy& s = **r;
    EXPECT_EQ(s.k, *c.k);
    EXPECT_EQ(s.array.layout.shape, (std::array<std::uint64_t, 2>{4, 1}));
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(s.array.data[i], std::ldexp(a[i], -s.k));
  }
}

TEST(ScalingGate, InputsThatNeedNoScaling) {
  const std::vector<float> nan{1, kNaN, 1e30f, 2}, inf{1e-30f, 1, -kInf, 2}, zero(4, 0.0f), ones(9, 1.0f);
  for (const auto* a : {&nan, &inf, &zero}) {
    for (auto gate : {+[](const std::vector<float>& x) { return scaling_gate_col_piv_qr(view_of(x, 2, 2), 2, 2); },
                      +[](const std::vector<float>& x) { return scaling_gate_schur(view_of(x, 2, 2), 2, 2); },
                      +[](const std::vector<float>& x) { return scaling_gate_svd(view_of(x, 2, 2), 2, 2, 2); }}) {
      auto r = gate(*a);
      ASSERT_TRUE(r);
      EXPECT_FALSE(*r);
    }
    auto j = scaling_gate_jacobi(*a, 1);
    ASSERT_TRUE(j);
    EXPECT_FALSE(*j);
  }
  const std::vector<float> none;
  auto empty = scaling_gate_schur(view_of(none, 0, 0), 2, 0);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  auto jempty = scaling_gate_jacobi(none, 1);
  ASSERT_TRUE(jempty);
  EXPECT_FALSE(*jempty);
  auto schur_ones = scaling_gate_schur(view_of(ones, 3, 3), 2, 3);
  ASSERT_TRUE(schur_ones);
  EXPECT_FALSE(*schur_ones);
}

TEST(ScalingGate, ScaledLargestMagnitudeLandsInTheWindow) {
  // Schur with mu = 2^80 scales down; Jacobi with mu = 2^-120 scales up; SVD of a tall
  // matrix near the top of the range scales down.
  std::vector<float> big = reflect_test::random_matrix(3, 3, 5);
  big[4] = 0x1p80f;
  auto s = scaling_gate_schur(view_of(big, 3, 3), 2, 3);
  ASSERT_TRUE(s && *s);
  EXPECT_GT((*s)->k, 0);

  std::vector<float> tiny(16, 0x1p-124f);
  tiny[5] = -0x1p-120f;
  auto j = scaling_gate_jacobi(tiny, 1);
  ASSERT_TRUE(j && *j);
  EXPECT_LT(**j, 0);
  const GateBounds jb = scaling_gate_bounds(1, select_pow2_scale(tiny, 16, 0x1p-120f) + 1);
  EXPECT_GE(std::ldexp(0x1p-120f, -**j), jb.lower);
  EXPECT_LT(std::ldexp(0x1p-120f, -**j - 1), jb.lower);  // one binade less is not enough

  std::vector<float> tall = reflect_test::random_matrix(7, 2, 9);
  for (float& v : tall) v *= 1e37f;
  auto v = scaling_gate_svd(view_of(tall, 7, 2), 2, 7, 2);
  ASSERT_TRUE(v && *v);
  float mu = 0.0f, scaled_mu = 0.0f;
  for (float x : tall) mu = std::max(mu, std::fabs(x));
  for (float x : (*v)->array.data) scaled_mu = std::max(scaled_mu, std::fabs(x));
  EXPECT_EQ(scaled_mu, std::ldexp(mu, -(*v)->k));
  const std::int32_t sel = select_pow2_scale(tall, tall.size(), mu);
  const GateBounds b = scaling_gate_bounds(2, std::int32_t((ceil_log2(7) + 1) / 2) + sel + 2);
  EXPECT_LE(scaled_mu, b.upper);
  EXPECT_GE(scaled_mu, b.lower);
  EXPECT_GT(std::ldexp(scaled_mu, 1), b.upper);  // minimal: one binade higher would not fit
}

TEST(ScalingGate, StridedViewIsCopiedInRowMajorOrder) {
  const std::vector<float> a{1e25f, 2, 3, 4, 5, 6};  // 2 × 3 storage, read as its 3 × 2 transpose
  auto r = scaling_gate_col_piv_qr(transposed_view(a, 2, 3), 2, 3);
  ASSERT_TRUE(r && *r);
  const std::vector<float> t = reflect_test::transpose(a, 2, 3);
  EXPECT_EQ((*r)->array.layout.shape, (std::array<std::uint64_t, 2>{3, 2}));
  for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ((*r)->array.data[i], std::ldexp(t[i], -(*r)->k));
}

TEST(ScaleByPow2Checked, ScalesEveryEntryBeforeReporting) {
  std::vector<float> same{1.5f, -0.0f, 1e-40f};
  ASSERT_TRUE(scale_by_pow2_checked(same, 0, "eigenvalue exceeds the scalar range"));
  EXPECT_TRUE(reflect_test::same_bits(same, {1.5f, -0.0f, 1e-40f}));

  std::vector<float> v{1.0f, 0x1p100f, -3.0f};
  auto r = scale_by_pow2_checked(v, 100, "eigenvalue exceeds the scalar range");
  ASSERT_FALSE(r);
  EXPECT_EQ(nusk::to_string(r.error()), "Arithmetic overflow in layout calculations: eigenvalue exceeds the scalar range");
  EXPECT_EQ(v[0], 0x1p100f);
  EXPECT_EQ(v[1], kInf);
  EXPECT_EQ(v[2], -3.0f * 0x1p100f);

  // Scaling down into the subnormals rounds once: 1.5 units of the last place go to
  // the even neighbour.
  std::vector<float> down{3.0f};
  ASSERT_TRUE(scale_by_pow2_checked(down, -150, "x"));
  EXPECT_EQ(down[0], 0x1p-148f);
}

}  // namespace
