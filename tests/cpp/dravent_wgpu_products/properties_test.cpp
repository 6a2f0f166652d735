// The determinant and its pivot count: the host elimination on the cases that pin its
// rules, and the device path (read-back, gather of strided views, upload) against f64
// references; the rank beside it is matrix_rank's (singular values).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"
#include "dravent_wgpu/application/matrix_properties.hpp"
#include "products_fixture.hpp"

namespace dravent_wgpu::application {
namespace {

using namespace products_testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// A positive tolerance: pivots count above 1e-9 · max|a|.
constexpr float kPivotTolerance = 1e-9f;

AccelResult<std::uint64_t> matrix_rank(const WgpuMatrix& a) {
  return decomposition::svd::webgpu_matrix_rank(device(), a.buffer, a.layout);
}

// f64 determinant by Gaussian elimination with partial pivoting.
double reference_determinant(std::vector<double> a, std::size_t n) {
  double det = 1.0;
  for (std::size_t j = 0; j < n; ++j) {
    std::size_t p = j;
    for (std::size_t q = j + 1; q < n; ++q)
      if (std::fabs(a[q * n + j]) > std::fabs(a[p * n + j])) p = q;
    if (a[p * n + j] == 0.0) return 0.0;
    if (p != j) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a[p * n + c], a[j * n + c]);
      det = -det;
    }
    det *= a[j * n + j];
    for (std::size_t q = j + 1; q < n; ++q) {
      const double f = a[q * n + j] / a[j * n + j];
      for (std::size_t c = j; c < n; ++c) a[q * n + c] -= f * a[j * n + c];
    }
  }
  return det;
}

TEST(HostRankAndDeterminant, Cases) {
  struct Case {
    std::string name;
    std::vector<float> values;
    std::uint64_t m, n;
    float tolerance;
    std::uint64_t rank;
    float determinant;
  };
  const std::vector<Case> cases{
      {"one row exchange", {0, 1, 1, 0}, 2, 2, 0.0f, 2, -1.0f},
      {"diagonal", {2, 0, 0, 3}, 2, 2, 0.0f, 2, 6.0f},
      {"2 x 3 independent rows", {1, 2, 3, 4, 5, 7}, 2, 3, kPivotTolerance, 2, 0.0f},
      {"zero matrix", {0, 0, 0, 0}, 2, 2, kPivotTolerance, 0, 0.0f},
      {"dependent rows", {1, 2, 2, 4}, 2, 2, kPivotTolerance, 1, 0.0f},
      {"tiny pivot under the tolerance", {1, 0, 0, 1e-12f}, 2, 2, kPivotTolerance, 1, 0.0f},
      {"tiny pivot for the determinant", {1, 0, 0, 1e-12f}, 2, 2, 0.0f, 2, 1e-12f},
      {"3 x 2 full column rank", {1, 0, 0, 1, 1, 1}, 3, 2, kPivotTolerance, 2, 0.0f},
      {"permutation of three", {0, 0, 1, 1, 0, 0, 0, 1, 0}, 3, 3, 0.0f, 3, 1.0f},
      {"rows exchanged for the determinant", {1, 0, 0, 0, 0, 4, 0, 2, 0}, 3, 3, 0.0f, 3, -8.0f},
      {"negative zero entries", {-0.0f, -0.0f, -0.0f, -0.0f}, 2, 2, 0.0f, 0, 0.0f},
  };
  for (auto c : cases) {
    const auto got = host_rank_and_determinant(c.values, c.m, c.n, c.tolerance);
    ASSERT_TRUE(got.rank.has_value()) << c.name;
    EXPECT_EQ(*got.rank, c.rank) << c.name;
    EXPECT_EQ(got.determinant, c.determinant) << c.name;
  }
}

TEST(HostRankAndDeterminant, NaNMakesTheDeterminantNaNAndTheRankUndefined) {
  // Pivoting that passes NaN over would report a finite answer for these.
  for (auto values : {std::vector<float>{kNaN, kNaN, kNaN, kNaN}, std::vector<float>{1, 0, 0, kNaN},
                      std::vector<float>{kNaN, 2, 3, 4}}) {
    const auto got = host_rank_and_determinant(values, 2, 2, 0.0f);
    EXPECT_FALSE(got.rank.has_value());
    EXPECT_TRUE(std::isnan(got.determinant));
  }
  // Infinities are ordinary pivots: the determinant of diag(inf, 2) is inf.
  std::vector<float> inf_diag{kInf, 0, 0, 2};
  EXPECT_EQ(host_rank_and_determinant(inf_diag, 2, 2, 0.0f).determinant, kInf);
  inf_diag = {kInf, 0, 0, 2};
  EXPECT_TRUE(host_rank_and_determinant(inf_diag, 2, 2, 0.0f).infinite);
}

// A block of entries near ±3e38 bordered by one small entry: the scaling that keeps the
// border normal leaves the block near the top of the range, so its elimination overflows
// (inf − inf); the determinant, far beyond f32, is still an infinity of its sign.
TEST(HostRankAndDeterminant, DeterminantsBeyondTheRangeAreSignedInfinities) {
  for (std::uint64_t n : {5u, 10u, 30u}) {
    const std::vector<float> u = random_values(n * n, -1, 1, 90 + n);
    std::vector<double> scaled(n * n);  // the block · 2^-127, exact
    for (std::uint64_t i = 0; i < n * n; ++i) scaled[i] = (u[i] < 0 ? -1.0 : 1.0) * (1.15 + 0.75 * std::fabs(u[i]));
    const double sign = reference_determinant(scaled, n) < 0 ? -1.0 : 1.0;
    for (float border : {0.0f, 1e-45f, 1e-38f, 1e-37f, 1e-30f, -1.0f}) {
      std::vector<float> a((n + 1) * (n + 1), 0.0f);
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t j = 0; j < n; ++j) a[i * (n + 1) + j] = static_cast<float>(std::ldexp(scaled[i * n + j], 127));
      a[(n + 1) * (n + 1) - 1] = border;
      const float want = border == 0.0f ? 0.0f : static_cast<float>(sign * (border < 0 ? -1.0 : 1.0)) * kInf;
      EXPECT_EQ(host_rank_and_determinant(a, n + 1, n + 1, 0.0f).determinant, want) << n << " " << border;
    }
  }
}

// Beyond the range the f32 elimination's sign is decided again in extended precision; a
// zero pivot the f32 elimination meets, and every finite answer, stay its own.
TEST(HostRankAndDeterminant, AnswersBeyondTheRangeAreDecidedAgain) {
  // det −64 · 2^(4k), κ₂ 9e10: f32 elimination alone gives +inf at 2^34 (and +0 at 2^-46).
  const auto integer_product = [](int k) {
    std::vector<float> a{96, -1822, -146, -2002, 4, -76, -4, -84, 12, -188, -1014, 78, -48, 894, 546, -322};
    for (float& v : a) v = std::ldexp(v, k);
    return a;
  };
  std::vector<float> a = integer_product(34);
  EXPECT_EQ(host_rank_and_determinant(a, 4, 4, 0.0f).determinant, -kInf);
  a = integer_product(-46);
  const float below = host_rank_and_determinant(a, 4, 4, 0.0f).determinant;
  EXPECT_EQ(below, 0.0f);
  EXPECT_TRUE(std::signbit(below));
  // det −2^154, but the second pivot is exactly zero in f32: 0.0, as for a singular matrix.
  std::vector<float> b{0x1p100f * (1.0f + 0x1p-23f), 0x1p100f, 0x1p100f, 0x1p100f * (1.0f - 0x1p-23f)};
  const auto singular = host_rank_and_determinant(b, 2, 2, 0.0f);
  EXPECT_EQ(*singular.rank, 1u);
  EXPECT_EQ(singular.determinant, 0.0f);
  EXPECT_FALSE(std::signbit(singular.determinant));
}

TEST(MatrixProperties, RandomSingularDiagonalAndPermutationMatrices) {
  struct Case {
    std::string name;
    std::vector<float> values;
    std::uint64_t n;
    std::uint64_t rank;
  };
  std::vector<Case> cases;
  for (std::uint64_t n : {1u, 4u, 9u, 20u})
    cases.push_back({fmt::format("random {}", n), random_values(n * n, -1, 1, 70 + n), n, n});
  {
    // A repeated row and a row scaled by two stay exact multiples through f32
    // elimination (equal rows get equal updates; scaling by 2 commutes with rounding),
    // so they vanish exactly.
    auto v = random_values(36, -1, 1, 80);
    for (int c = 0; c < 6; ++c) {
      v[5 * 6 + c] = v[2 * 6 + c];
      v[4 * 6 + c] = 2.0f * v[1 * 6 + c];
    }
    cases.push_back({"singular 6", v, 6, 4});
  }
  {
    std::vector<float> v(25, 0.0f);
    for (int i = 0; i < 5; ++i) v[i * 5 + i] = float(i) - 2.5f;
    cases.push_back({"diagonal 5", v, 5, 5});
  }
  {
    const std::array<int, 5> perm{3, 0, 4, 1, 2};  // a 3-cycle and a swap: odd
    std::vector<float> v(25, 0.0f);
    for (int i = 0; i < 5; ++i) v[i * 5 + perm[i]] = 1.0f;
    cases.push_back({"permutation 5", v, 5, 5});
    std::vector<float> w(16, 0.0f);
    for (int i = 0; i < 4; ++i) w[i * 4 + (3 - i)] = 1.0f;  // reversal of four: two swaps
    cases.push_back({"permutation 4", w, 4, 4});
  }
  for (const auto& c : cases) {
    const auto a = upload_matrix(c.values, c.n, c.n);
    auto rank = matrix_rank(a);
    ASSERT_TRUE(rank) << c.name << ": " << text(rank.error());
    EXPECT_EQ(*rank, c.rank) << c.name;
    auto det = webgpu_determinant(device(), a);
    ASSERT_TRUE(det) << c.name << ": " << text(det.error());
    ASSERT_EQ(det->len, 1u);
    const double want = reference_determinant(std::vector<double>(c.values.begin(), c.values.end()), c.n);
    // f32 elimination of these small, reasonably conditioned matrices stays within
    // n² · 2^-18 relative of the f64 determinant; the singular ones are exactly 0.
    const float got = download(*det)[0];
    if (c.rank < c.n)
      EXPECT_EQ(got, 0.0f) << c.name;
    else
      EXPECT_NEAR(got, want, std::fabs(want) * double(c.n * c.n) * std::ldexp(1.0, -18)) << c.name;
  }
}

TEST(MatrixProperties, StridedViewsAreGatheredFromTheWholeBuffer) {
  // [[1, 2], [3, 4]] stored transposed after two leading elements: det(view) =
  // det([[1, 3], [2, 4]]) = -2.
  const WgpuMatrix view{upload(std::vector<float>{9, 9, 1, 2, 3, 4}), {{2, 2}, {1, 2}, 2}};
  auto props = webgpu_matrix_properties(device(), view, 0.0f);
  ASSERT_TRUE(props) << text(props.error());
  EXPECT_EQ(props->rank, 2u);
  EXPECT_EQ(download(props->determinant)[0], -2.0f);
  // A 2 × 3 view: rank 2, determinant 0.
  const WgpuMatrix wide{upload(std::vector<float>{1, 0, 0, 0, 1, 0}), {{2, 3}, {3, 1}, 0}};
  auto wide_props = webgpu_matrix_properties(device(), wide, kPivotTolerance);
  ASSERT_TRUE(wide_props) << text(wide_props.error());
  EXPECT_EQ(wide_props->rank, 2u);
  EXPECT_EQ(download(wide_props->determinant)[0], 0.0f);
}

TEST(MatrixProperties, NaNOperands) {
  const auto a = upload_matrix(std::vector<float>{1, 2, kNaN, 4}, 2, 2);
  auto det = webgpu_determinant(device(), a);
  ASSERT_TRUE(det) << text(det.error());
  EXPECT_TRUE(std::isnan(download(*det)[0]));
  auto rank = matrix_rank(a);
  ASSERT_FALSE(rank);
  EXPECT_EQ(text(rank.error()), "kernel dispatch failed: matrix rank is undefined for a matrix containing NaN");
}

TEST(MatrixProperties, ErrorTexts) {
  const auto a = upload_matrix(std::vector<float>{1, 2, 3, 4}, 2, 2);
  const WgpuMatrix empty{upload(std::vector<float>{}), {{0, 3}, {3, 1}, 0}};
  const WgpuMatrix beyond{a.buffer, {{2, 2}, {2, 1}, 1}};
  struct Case {
    const WgpuMatrix* matrix;
    float tolerance;
    std::string message;
  };
  const std::vector<Case> cases{
      {&empty, 0.0f, "matrix rank is undefined for empty matrix with shape [0, 3]"},
      {&a, -1.0f, "matrix rank tolerance must be finite and non-negative, got -1"},
      {&a, kInf, "matrix rank tolerance must be finite and non-negative, got inf"},
      {&a, kNaN, "matrix rank tolerance must be finite and non-negative, got NaN"},
  };
  for (const auto& c : cases) {
    auto r = webgpu_matrix_properties(device(), *c.matrix, c.tolerance);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(text(r.error()), "kernel dispatch failed: " + c.message);
  }
  auto rejected = webgpu_matrix_properties(device(), beyond, 0.0f);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(text(rejected.error()).starts_with("kernel dispatch failed: layout rejected: "))
      << text(rejected.error());
  auto foreign =
      webgpu_matrix_properties(device(), upload_matrix(std::vector<float>{1, 2, 3, 4}, 2, 2, fresh_device()), 0.0f);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(text(foreign.error()),
            "kernel dispatch failed: WGPU matrix properties input buffer belongs to a different device");
  // Negative zero is a valid tolerance.
  auto neg_zero = webgpu_matrix_properties(device(), a, -0.0f);
  ASSERT_TRUE(neg_zero) << text(neg_zero.error());
  EXPECT_NEAR(download(neg_zero->determinant)[0], -2.0f, 1e-6);  // pivot 3 leaves 2 - 4/3 rounded
}

}  // namespace
}  // namespace dravent_wgpu::application
