// Dense matrix-function helpers and the matrix exponential: exact cases, the scaling
// count, error order, overflow, and SciPy's expm across norms that need from 0 to
// 16 squarings.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "eigen_support.hpp"
#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/eigen/matrix_function.hpp"

namespace {

using namespace eigen_test;
namespace la = nusk_ops::application::linalg;

nusk::ArrayView view2(const std::vector<float>& a, std::uint64_t n) { return view_of(a, n, n); }

TEST(DenseHelpers, IdentityAndInfinityNorm) {
  EXPECT_EQ(la::eigen::dense_identity(0).layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_TRUE(same_bits(la::eigen::dense_identity(1).data, {1.0f}));
  EXPECT_TRUE(same_bits(la::eigen::dense_identity(3).data, identity(3)));

  const std::vector<float> m = {1, -2, -3, 0.5f};
  EXPECT_EQ(la::eigen::dense_inf_norm(view2(m, 2)), 3.5f);
  EXPECT_EQ(la::eigen::dense_inf_norm(transposed_view(m, 2, 2)), 4.0f);  // read through the strides
  const std::vector<float> none;
  EXPECT_EQ(la::eigen::dense_inf_norm(view_of(none, 0, 3)), 0.0f);
  EXPECT_EQ(la::eigen::dense_inf_norm(view_of(none, 3, 0)), 0.0f);
  // A NaN row sum never replaces the maximum; an infinite one does.
  EXPECT_EQ(la::eigen::dense_inf_norm(view2({0, 0, kNaN, 5}, 2)), 0.0f);
  EXPECT_EQ(la::eigen::dense_inf_norm(view2({1, kInf, kNaN, 5}, 2)), kInf);
}

TEST(DenseHelpers, ElementwiseOnStridedViewsEqualsContiguous) {
  const std::vector<float> a = {1.5f, -2.25f, 3.0f, 0.125f, 7.0f, -0.5f};  // 2 × 3
  const std::vector<float> b = {0.5f, 4.0f, -1.0f, 2.0f, 0.25f, 8.0f};
  const auto at = transposed_view(a, 2, 3);
  const auto bt = transposed_view(b, 2, 3);
  const std::vector<float> a_t = transpose(a, 2, 3), b_t = transpose(b, 2, 3);
  const auto ac = view_of(a_t, 3, 2), bc = view_of(b_t, 3, 2);

  std::vector<float> diff(6), sum(6), scaled(6);
  for (int i = 0; i < 6; ++i) {
    diff[i] = a_t[i] - b_t[i];  // the first operand minus the second
    sum[i] = a_t[i] + b_t[i];
    scaled[i] = a_t[i] * 0.3f;
  }
  for (const auto& [x, y] : {std::pair{at, bt}, std::pair{ac, bc}, std::pair{at, bc}}) {
    const auto d = la::eigen::dense_difference(x, y);
    EXPECT_EQ(d.layout.shape, (std::array<std::uint64_t, 2>{3, 2}));
    EXPECT_TRUE(same_bits(d.data, diff));
    EXPECT_TRUE(same_bits(la::eigen::dense_sum(x, y).data, sum));
    EXPECT_TRUE(same_bits(la::eigen::dense_scaled(x, 0.3f).data, scaled));
  }
}

TEST(DenseHelpers, ProductAndItsErrors) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};  // 2 × 3
  const std::vector<float> b = {1, 0, -1, 2, 0.5f, 1};  // 3 × 2
  const auto p = la::eigen::dense_product(view_of(a, 2, 3), view_of(b, 3, 2));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->layout.shape, (std::array<std::uint64_t, 2>{2, 2}));
  EXPECT_TRUE(same_bits(p->data, {0.5f, 7.0f, 2.0f, 16.0f}));
  const auto bad = la::eigen::dense_product(view_of(a, 2, 3), view_of(a, 2, 3));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), nusk::NuskError(nusk::ShapeMismatch{{2, 3}, {2, 3}}));
}

TEST(MatrixExponential, ErrorsInOrder) {
  const std::vector<float> wide = {kNaN, 1, 1, 1, 1, 1};
  EXPECT_EQ(la::eigen::matrix_exponential(view_of(wide, 2, 3)).error(),
            nusk::NuskError(nusk::ShapeMismatch{{2, 3}, {2, 2}}));
  const nusk::NuskError finite = nusk::StorageError{"matrix exponential requires finite entries"};
  EXPECT_EQ(la::eigen::matrix_exponential(view2({3e38f, 3e38f, kNaN, 0}, 2)).error(), finite);
  EXPECT_EQ(la::eigen::matrix_exponential(transposed_view({1, 2, 3, -kInf}, 2, 2)).error(), finite);
  EXPECT_EQ(la::eigen::matrix_exponential(view2({3e38f, 3e38f, 0, 0}, 2)).error(),
            nusk::NuskError(nusk::StorageError{"matrix exponential scaling exponent overflow"}));
  // Finite input whose exponential leaves the f32 range (e^89 ≈ 4.5e38).
  const auto over = la::eigen::matrix_exponential(view2({89.0f}, 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), nusk::NuskError(nusk::Overflow{"matrix exponential: a result entry exceeds the scalar range"}));
  const auto under = la::eigen::matrix_exponential(view2({-200.0f, 0, 0, -200.0f}, 2));
  ASSERT_TRUE(under);  // underflow towards 0 is no error
  EXPECT_TRUE(same_bits(under->data, {0, 0, 0, 0}));
}

TEST(MatrixExponential, ExactCases) {
  const std::vector<float> none;
  const auto empty = la::eigen::matrix_exponential(view2(none, 0));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->layout.shape, (std::array<std::uint64_t, 2>{0, 0}));

  const auto zero = la::eigen::matrix_exponential(view2(std::vector<float>(9, 0.0f), 3));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(same_bits(zero->data, identity(3)));

  // s = 1, X² = 0: N = (1 1/4; 0 1), D⁻¹ = (1 1/4; 0 1), squared once.
  const auto nilpotent = la::eigen::matrix_exponential(view2({0, 1, 0, 0}, 2));
  ASSERT_TRUE(nilpotent);
  EXPECT_TRUE(same_bits(nilpotent->data, {1, 1, 0, 1}));

  const std::vector<float> diag = {1, 0, 0, 0, 0, -2, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 3};
  const auto d = la::eigen::matrix_exponential(view2(diag, 4));
  ASSERT_TRUE(d);
  for (std::uint64_t i = 0; i < 4; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) {
      if (i != j) {
        EXPECT_EQ(simd_test::bits(d->data[i * 4 + j]), 0u) << i << "," << j;
      } else {
        // The Padé error at ‖X‖ ≤ 1/2 is far below eps; each squaring doubles the
        // relative rounding error, and s = 3 here.
        EXPECT_NEAR(d->data[i * 5] / std::exp(double(diag[i * 5])), 1.0, 32 * kEps) << i;
      }
    }
}

TEST(MatrixExponential, ScalingCount) {
  auto exp1 = [](float x) { return la::eigen::matrix_exponential(view2({x}, 1))->data[0]; };
  // ‖A‖ = 1/2 takes no halving; 3/4 and 1 take one, so their results are the squares
  // of the approximant at 3/8 and 1/2.
  const float half = exp1(0.5f);
  EXPECT_NEAR(half, 1.6487212707001282, 2 * kEps * 1.65);
  EXPECT_EQ(simd_test::bits(exp1(1.0f)), simd_test::bits(half * half));
  const float three_eighths = exp1(0.375f);
  EXPECT_EQ(simd_test::bits(exp1(0.75f)), simd_test::bits(three_eighths * three_eighths));
  EXPECT_NEAR(exp1(1.0f), 2.718281828459045, 4 * kEps * 2.72);
  // e^88 ≈ 1.65e38 still fits, after 8 squarings.
  EXPECT_NEAR(exp1(88.0f) / std::exp(88.0), 1.0, 512 * kEps);
}

class ExpmAgainstScipy : public ::testing::TestWithParam<ExpmCase> {};

TEST_P(ExpmAgainstScipy, RelativeError) {
  const ExpmCase& c = GetParam();
  const std::uint64_t n = c.n;
  const std::vector<float> a = skew_matrix(n, c.seed, c.scale, c.shift);
  const auto r = la::eigen::matrix_exponential(view2(a, n));
  ASSERT_TRUE(r) << nusk::to_string(r.error());
  double err = 0.0, ref = 0.0;
  for (std::uint64_t i = 0; i < n * n; ++i) {
    err += (r->data[i] - c.expected[i]) * (r->data[i] - c.expected[i]);
    ref += c.expected[i] * c.expected[i];
  }
  // Rounding A and every step to f32 perturbs the result by about cond·eps relative
  // (cond = SciPy's relative condition number of exp at A); the squarings add about
  // n·eps each on top. 8·(cond + n·s)·eps with s ≤ 16 covers both.
  const double s = std::max(0.0, std::ceil(std::log2(la::eigen::dense_inf_norm(view2(a, n)) / 0.5)));
  EXPECT_LE(std::sqrt(err / ref), 8.0 * (c.cond + double(n) * (s + 1)) * kEps) << "s = " << s;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ExpmAgainstScipy, ::testing::ValuesIn(kExpmCases),
                         [](const ::testing::TestParamInfo<ExpmCase>& info) {
                           return "n" + std::to_string(info.param.n) + "_seed" + std::to_string(info.param.seed);
                         });

TEST(MatrixExponential, StridedInputEqualsItsContiguousCopy) {
  const std::uint64_t n = 6;
  const std::vector<float> a = skew_matrix(n, 91, 2.0, -0.5);
  std::vector<float> t = transpose(a, n, n);
  const auto via_view = la::eigen::matrix_exponential(transposed_view(a, n, n));
  const auto direct = la::eigen::matrix_exponential(view2(t, n));
  ASSERT_TRUE(via_view && direct);
  EXPECT_TRUE(same_bits(via_view->data, direct->data));
}

}  // namespace
