// dot_slice and axpy_slice on each SIMD path, and the processor-feature word.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "base/stop.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "platform/cpu_features.hpp"
#include "simd_paths.hpp"

namespace {

using nusk_ops::domain::scalar::axpy_slice;
using nusk_ops::domain::scalar::dot_slice;
using simd_test::PathTest;
using simd_test::same_bits;
using simd_test::SimdPath;

// Checks axpy_slice and dot_slice bit for bit on each SIMD path, then checks that the
// processor-feature word decides which path runs. The expected dot value depends on the path,
// because lane width and grouping change the rounding. The lane count found here therefore feeds
// dot_model, which replays the same grouping one scalar at a time. axpy needs no such model, since
// each element is a single fma whatever the width. The feature tests at the end narrow state that
// outlives the call, so they restore it before they finish.
std::size_t lanes_of(SimdPath p) { return p == SimdPath::avx512 ? 16 : p == SimdPath::avx2_fma ? 8 : 4; }

// The documented dot scheme for lane width L; `fold` picks the fold-halves lane sum of
// the vector paths, otherwise lanes are added in order.
float dot_model(const std::vector<float>& a, const std::vector<float>& b, std::size_t L, bool fold) {
  auto hsum = [&](std::vector<float> v) {
    // Reads exactly four lanes, so fold may be false only with L = 4, as it is for the portable
    // path.
    if (!fold) return ((v[0] + v[1]) + v[2]) + v[3];
    // Each round adds the upper half onto the lower: with L = 4, v0 + v2 and v1 + v3 come first,
    // then their sum.
    for (std::size_t w = L; w > 1; w /= 2)
      for (std::size_t l = 0; l < w / 2; ++l) v[l] = v[l] + v[l + w / 2];
    return v[0];
  };
  const std::size_t n = a.size(), B = 4 * L;
  std::size_t i = 0;
  bool have = false;
  std::vector<float> v(L, 0.0f);
  if (n >= B) {
    // Four accumulators start from plain products, not from an fma onto zero, which would turn a
    // -0 product into +0.
    std::vector<std::vector<float>> acc(4, std::vector<float>(L));
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t l = 0; l < L; ++l) acc[j][l] = a[j * L + l] * b[j * L + l];
    for (i = B; i + B <= n; i += B)
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t l = 0; l < L; ++l) acc[j][l] = std::fma(a[i + j * L + l], b[i + j * L + l], acc[j][l]);
    // The accumulators merge lane by lane in index order; another order could round differently
    // and break the bit comparison.
    for (std::size_t l = 0; l < L; ++l) v[l] = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
    have = true;
  }
  // With L = 8 and n = 93, the blocks cover 64 elements, this loop takes three more vectors up to
  // 88, and five are left for the tail.
  for (; i + L <= n; i += L) {
    for (std::size_t l = 0; l < L; ++l) v[l] = have ? std::fma(a[i + l], b[i + l], v[l]) : a[i + l] * b[i + l];
    have = true;
  }
  float s = have ? hsum(v) : 0.0f;
  if (i < n) {
    // The tail gets its own zero-padded vector and lane sum, added last instead of being
    // accumulated into v.
    std::vector<float> t(L, 0.0f);
    for (std::size_t l = 0; i + l < n; ++l) t[l] = std::fma(a[i + l], b[i + l], 0.0f);
    s = s + hsum(t);
  }
  return s;
}

class SliceKernels : public PathTest {};

// Every seam of every path: L-1, L, L+1, B-1, B, B+1, 2B, 2B + 3L + r for L = 4, 8, 16.
const std::size_t kSeamLengths[] = {0,  1,  3,  4,  5,  7,  8,  9,  15, 16, 17,  31,  32,
                                    33, 47, 63, 64, 65, 93, 96, 128, 187, 189, 203, 1000};

TEST_P(SliceKernels, AxpyIsOneFmaPerElementAndTouchesNothingElse) {
  for (std::size_t n : kSeamLengths) {
    auto x = simd_test::random_values(n, 11 + n);
    auto out = simd_test::random_values(n + 2, 97 + n);  // one guard on each side
    const float alpha = -1.37f;
    // Copied before the call, so both guards keep their old values here and a stray write shows up
    // in the comparison.
    std::vector<float> want = out;
    for (std::size_t i = 0; i < n; ++i) want[i + 1] = std::fma(alpha, x[i], want[i + 1]);
    axpy_slice(alpha, x, std::span<float>(out).subspan(1, n));
    EXPECT_TRUE(same_bits(out, want)) << "n = " << n;
  }
}

TEST_P(SliceKernels, AxpyRoundsOnceOnEveryPath) {
  const float alpha = 1.0f - std::ldexp(1.0f, -24);
  // The exact product, 1 + 2^-24 - 2^-47, lies just below the midpoint between 1 and the next
  // float, so rounding it alone would give 1.
  std::vector<float> x = {1.0f + std::ldexp(1.0f, -23)};
  std::vector<float> out = {-1.0f};
  axpy_slice(alpha, x, out);
  // 2^-24 - 2^-47 exactly; a separately rounded product and sum would give 0.
  EXPECT_EQ(out[0], std::ldexp(1.0f, -24) - std::ldexp(1.0f, -47));
}

TEST_P(SliceKernels, DotFollowsThePathSchemeAndStaysNearTheExactSum) {
  const std::size_t L = lanes_of(GetParam());
  for (std::size_t n : kSeamLengths) {
    auto a = simd_test::random_values(n, 5 + n);
    auto b = simd_test::random_values(n, 700 + n);
    const float got = dot_slice(a, b);
    // Comparing bits also tells +0 from -0, which a float comparison would not.
    EXPECT_EQ(simd_test::bits(got), simd_test::bits(dot_model(a, b, L, GetParam() != SimdPath::portable)))
        << "n = " << n;
    EXPECT_EQ(simd_test::bits(got), simd_test::bits(dot_slice(a, b))) << "repeatable, n = " << n;
    // Any summation order of n rounded terms stays within n * 2^-24 * sum |a_i b_i|.
    double exact = 0, magnitude = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // A product of two floats is exact in double, so only the additions round here, far below
      // the bound.
      exact += double(a[i]) * double(b[i]);
      magnitude += std::fabs(double(a[i]) * double(b[i]));
    }
    EXPECT_LE(std::fabs(double(got) - exact), double(n) * std::ldexp(1.0, -24) * magnitude) << "n = " << n;
  }
}

TEST_P(SliceKernels, DotGroupingDiffersBetweenPortableAndVectorPaths) {
  // With 8 or 16 lanes these four values sit in a zero-padded tail; the extra folds add only
  // zeros, so all vector paths reach 0 + 2.
  std::vector<float> a = {16777216.0f, 1.0f, -16777216.0f, 1.0f};
  std::vector<float> b = {1.0f, 1.0f, 1.0f, 1.0f};
  // Portable adds lanes in order, 2^24 + 1 rounding to 2^24; the vector paths fold
  // halves, (a0 + a2) + (a1 + a3).
  EXPECT_EQ(dot_slice(a, b), GetParam() == SimdPath::portable ? 1.0f : 2.0f);
}

TEST_P(SliceKernels, EmptyDotIsPositiveZero) {
  std::vector<float> none;
  const float d = dot_slice(none, none);
  EXPECT_EQ(d, 0.0f);
  // Needed because -0.0f == 0.0f would pass the check above.
  EXPECT_FALSE(std::signbit(d));
}

TEST_P(SliceKernels, NonFiniteValuesPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a(40, 1.0f), b(40, 1.0f);
  // Index 37 is in the single-vector loop with 4 or 8 lanes and in the padded tail with 16.
  a[37] = inf;
  EXPECT_EQ(dot_slice(a, b), inf);
  b[3] = 0.0f;
  a[3] = inf;  // inf * 0
  EXPECT_TRUE(std::isnan(dot_slice(a, b)));
}

SIMD_INSTANTIATE_ALL_PATHS(SliceKernels);

TEST(SliceKernelsStops, LengthMismatchStopsBeforeWriting) {
  std::vector<float> x(3, 1.0f), out(4, 2.0f);
  try {
    axpy_slice(2.0f, x, out);
    // Fails the test when nothing is thrown; otherwise the message check would be skipped
    // silently.
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "axpy_slice: x.len() != out.len() (left: 3, right: 4)");
  }
  EXPECT_EQ(out, std::vector<float>(4, 2.0f));
  try {
    (void)dot_slice(x, out);
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "dot_slice: a.len() != b.len() (left: 3, right: 4)");
  }
}

TEST(CpuFeatures, WordIsCachedWithMarkerAndRestrictionNeverAddsFeatures) {
  platform::restore_cpu_features();
  const std::uint64_t w = platform::cpu_feature_word();
  EXPECT_NE(w & platform::kCpuFeaturesDetected, 0u);
  EXPECT_EQ(w, platform::detect_cpu_features());
  // An AVX-512F report implies the features its detection requires.
  if (platform::cpu_has_avx512f(w)) {
    EXPECT_TRUE(platform::cpu_has_fma(w));
  }

  // An all-ones mask must leave the word as detected, not switch on bits the processor lacks.
  platform::restrict_cpu_features_for_testing(~std::uint64_t{0});
  EXPECT_EQ(platform::cpu_feature_word(), w);
  // Even a zero mask keeps the detected marker, so the word stays nonzero with no features left.
  platform::restrict_cpu_features_for_testing(0);
  EXPECT_EQ(platform::cpu_feature_word(), platform::kCpuFeaturesDetected);
  EXPECT_EQ(pavik_simd_core::simd_path(), SimdPath::portable);
  platform::restore_cpu_features();
  EXPECT_EQ(platform::cpu_feature_word(), w);
}

TEST(CpuFeatures, Avx2WithoutFmaTakesThePortablePath) {
  // The skip comes before the restriction, so leaving here has nothing to restore.
  if (!platform::cpu_has_avx2(platform::detect_cpu_features())) GTEST_SKIP() << "no AVX2";
  platform::restrict_cpu_features_for_testing(platform::kCpuAvx2);
  EXPECT_EQ(pavik_simd_core::simd_path(), SimdPath::portable);
  std::vector<float> a = {16777216.0f, 1.0f, -16777216.0f, 1.0f};
  std::vector<float> b = {1.0f, 1.0f, 1.0f, 1.0f};
  // The sum confirms that the kernel itself changed path: folding halves would give 2.
  EXPECT_EQ(dot_slice(a, b), 1.0f);
  platform::restore_cpu_features();
}

}  // namespace
