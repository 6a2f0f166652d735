// The SVD drivers: results against NumPy's singular values on seeded matrices of many
// shapes, ranks and scales (on every SIMD path), the factor properties, the orientation
// of wide inputs, the sign and order rules, the error texts, and one large matrix of
// known singular values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
using nusk_ops::application::linalg::svd::singular_index_sort;
using nusk_ops::application::linalg::svd::singular_value_sort;
using nusk_ops::application::linalg::svd::svd_decompose;
using nusk_ops::application::linalg::svd::svd_singular_values;
using nusk_ops::application::linalg::svd::SvdFactors;
using nusk_ops::application::linalg::svd::transpose_to_owned;

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = {
#include "svd_fixtures.inc"
  };
  return table;
}

// A backward-stable SVD returns the exact SVD of A + δA with ‖δA‖ ≤ p(m, n)·eps·‖A‖;
// by Weyl's bound every singular value then moves by at most ‖δA‖. Householder
// reduction and rotations give p growing about linearly in the dimension; the factor
// 4·max(m, n) leaves room for the different rounding of each SIMD path.
double value_bound(std::uint64_t m, std::uint64_t n, double smax) { return 4.0 * double(std::max(m, n)) * kEps * smax; }
// Orthonormality of accumulated reflectors and rotations degrades the same way.
double orthonormality_bound(std::uint64_t m, std::uint64_t n) { return 4.0 * double(std::max(m, n)) * kEps; }

class SvdFixtureTest : public simd_test::PathTest {};

TEST_P(SvdFixtureTest, MatchesNumpyAndReconstructs) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::vector<float> a = fixture_matrix(f);
    const std::uint64_t k = std::min(f.m, f.n);
    const double smax = f.s[0];

    auto r = svd_decompose(view_of(a, f.m, f.n));
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    ASSERT_EQ(r->s.size(), k);
    EXPECT_EQ(r->u.layout.shape, (std::array<std::uint64_t, 2>{f.m, k}));
    EXPECT_EQ(r->v.layout.shape, (std::array<std::uint64_t, 2>{f.n, k}));
    EXPECT_LE(max_diff(r->s, f.s), value_bound(f.m, f.n, smax));
    for (std::uint64_t j = 0; j < k; ++j) {
      EXPECT_GE(r->s[j], 0.0f);
      if (j > 0) {
        EXPECT_LE(r->s[j], r->s[j - 1]);
      }
    }
    EXPECT_LE(reconstruction_error(a, r->u.data, r->s, r->v.data, f.m, f.n), value_bound(f.m, f.n, smax));
    EXPECT_LE(orthonormality_defect(r->u.data, f.m, k), orthonormality_bound(f.m, f.n));
    EXPECT_LE(orthonormality_defect(r->v.data, f.n, k), orthonormality_bound(f.m, f.n));

    auto values = svd_singular_values(view_of(a, f.m, f.n));
    ASSERT_TRUE(values.has_value()) << error_text(values.error());
    EXPECT_LE(max_diff(*values, f.s), value_bound(f.m, f.n, smax));
    EXPECT_TRUE(std::is_sorted(values->rbegin(), values->rend()));
    for (float x : *values) EXPECT_EQ(bits(x) >> 31, 0u);
    // The two paths bidiagonalise differently, yet agree to rounding.
    EXPECT_LE(max_diff(*values, r->s), value_bound(f.m, f.n, smax));
  }
}

SIMD_INSTANTIATE_ALL_PATHS(SvdFixtureTest);

// A strided view (here the transpose of stored data) decomposes like its dense copy.
TEST(Svd, StridedViewsAgreeWithTheirDenseCopies) {
  const Fixture& f = fixtures()[9];  // 5 x 3
  ASSERT_EQ(f.m, 5u);
  const std::vector<float> a = fixture_matrix(f);
  const std::vector<float> at = transpose(a, f.m, f.n);
  auto dense = svd_decompose(view_of(at, f.n, f.m));
  auto strided = svd_decompose(transposed_view(a, f.m, f.n));
  ASSERT_TRUE(dense && strided);
  EXPECT_EQ(dense->s, strided->s);
  EXPECT_EQ(dense->u.data, strided->u.data);
  EXPECT_EQ(dense->v.data, strided->v.data);
  auto v1 = svd_singular_values(view_of(at, f.n, f.m));
  auto v2 = svd_singular_values(transposed_view(a, f.m, f.n));
  ASSERT_TRUE(v1 && v2);
  EXPECT_EQ(*v1, *v2);
}

// A wide matrix runs as its transpose: the same values, u and v exchanged.
TEST(Svd, WideInputIsTheTransposeWithFactorsExchanged) {
  const Fixture& f = fixtures()[10];  // 3 x 5
  ASSERT_EQ(f.m, 3u);
  const std::vector<float> a = fixture_matrix(f);
  const std::vector<float> at = transpose(a, f.m, f.n);
  auto wide = svd_decompose(view_of(a, 3, 5));
  auto tall = svd_decompose(view_of(at, 5, 3));
  ASSERT_TRUE(wide && tall);
  EXPECT_EQ(wide->s, tall->s);
  EXPECT_EQ(wide->u.data, tall->v.data);
  EXPECT_EQ(wide->v.data, tall->u.data);
}

TEST(Svd, OneByOneGivesMagnitudeAndSign) {
  for (float x : {2.5f, -2.5f, 0.0f}) {
    SCOPED_TRACE(x);
    const std::vector<float> a{x};
    auto r = svd_decompose(view_of(a, 1, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->s, std::vector<float>{std::fabs(x)});
    EXPECT_EQ(r->u.data, std::vector<float>{x < 0.0f ? -1.0f : 1.0f});
    EXPECT_EQ(r->v.data, std::vector<float>{1.0f});
  }
}

// A diagonal input: magnitudes in descending order, the negative entries' left vectors
// negated, equal values in the order of their positions.
TEST(Svd, DiagonalInputSortsStablyAndFlipsSigns) {
  const std::vector<float> a{1, 0, 0, 0, 0, -3, 0, 0, 0, 0, 3, 0, 0, 0, 0, -2};
  auto r = svd_decompose(view_of(a, 4, 4));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->s, (std::vector<float>{3, 3, 2, 1}));
  // Column c of u and v is ±e_p for p = 1, 2, 3, 0.
  const std::vector<float> u{0, 0, 0, 1, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0};
  const std::vector<float> v{0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(r->u.data, u);
  EXPECT_EQ(r->v.data, v);
}

TEST(Svd, ZeroMatrixGivesIdentityColumns) {
  const std::vector<float> a(12, 0.0f);
  auto wide = svd_decompose(view_of(a, 3, 4));
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->s, (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(wide->u.data, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_EQ(wide->v.data, (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  auto values = svd_singular_values(view_of(a, 3, 4));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(*values, (std::vector<float>{0, 0, 0}));
}

// Entries near the top of the f32 range are scaled down for the computation; the
// largest singular value then no longer fits when scaled back: the decomposition refuses,
// the values alone round it to +inf (and the smaller one, the copy's rounding residue
// scaled back, stays finite).
TEST(Svd, ValuesBeyondTheRangeAfterScalingBackOverflow) {
  const std::vector<float> a(4, 3e38f);
  const char* text = "Arithmetic overflow in layout calculations: singular value exceeds the scalar range";
  auto full = svd_decompose(view_of(a, 2, 2));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(error_text(full.error()), text);
  auto values = svd_singular_values(view_of(a, 2, 2));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)[0], std::numeric_limits<float>::infinity());
  EXPECT_LE((*values)[1], 3e38 * 4 * kEps);
  // Just inside the range the scale back succeeds: σ = 2·1.5e38.
  const std::vector<float> b(4, 1.5e38f);
  auto ok = svd_singular_values(view_of(b, 2, 2));
  ASSERT_TRUE(ok.has_value());
  EXPECT_NEAR((*ok)[0], 3e38f, 3e38 * 4 * kEps);
  EXPECT_LE((*ok)[1], 3e38 * 4 * kEps);
}

// A largest entry beyond the gate's window beside a row and a column that its move down
// would take below the normal range: the values are those of the matrix itself, strided
// views included, and beyond the range they overflow as the scaled copy's do.
TEST(Svd, LinesFarBelowALargeEntryKeepTheirValues) {
  // [[2^120, 0, 3], [0, 2^-100, 0], [0, 0, 1]] stored transposed: σ = 2^120 (to rounding),
  // about 1 and 2^-100 (the middle line alone).
  const std::vector<float> stored = {0x1p120f, 0.0f, 0.0f, 0.0f, 0x1p-100f, 0.0f, 3.0f, 0.0f, 1.0f};
  auto values = svd_singular_values(transposed_view(stored, 3, 3));
  ASSERT_TRUE(values.has_value());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0], 0x1p120f);
  EXPECT_NEAR((*values)[1], 1.0f, 4 * kEps);
  EXPECT_EQ((*values)[2], 0x1p-100f);
  auto full = svd_decompose(transposed_view(stored, 3, 3));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->s, *values);
  // Values beyond f32 beside a lost line (σ = 3e38·√2 twice, and 1e-30): +inf among the
  // values, the overflow error with vectors.
  const std::vector<float> big = {3e38f, 3e38f, 0.0f, -3e38f, 3e38f, 0.0f, 0.0f, 0.0f, 1e-30f};
  auto inf = svd_singular_values(view_of(big, 3, 3));
  ASSERT_TRUE(inf.has_value());
  const float infinity = std::numeric_limits<float>::infinity();
  EXPECT_EQ(*inf, (std::vector<float>{infinity, infinity, 1e-30f}));
  auto refused = svd_decompose(view_of(big, 3, 3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(error_text(refused.error()),
            "Arithmetic overflow in layout calculations: singular value exceeds the scalar range");
}

TEST(Svd, ErrorTexts) {
  const std::vector<float> nan_in_wide{1, 2, kNaN, 4, 5, 6};
  const std::vector<float> inf_in_tall{1, 2, 3, -kInf, 5, 6};
  const std::vector<float> empty;
  struct Case {
    const char* what;
    nusk::ArrayView view;
    const char* text;
  };
  const Case cases[] = {
      {"0x3", view_of(empty, 0, 3), "Shape mismatch: lhs [0, 3], rhs [1, 3]"},
      {"3x0", view_of(empty, 3, 0), "Shape mismatch: lhs [3, 0], rhs [3, 1]"},
      {"0x0", view_of(empty, 0, 0), "Shape mismatch: lhs [0, 0], rhs [1, 1]"},
      {"NaN", view_of(nan_in_wide, 2, 3), "Storage error: SVD input contains a non-finite value"},
      {"-inf", view_of(inf_in_tall, 3, 2), "Storage error: SVD input contains a non-finite value"},
      {"strided NaN", transposed_view(nan_in_wide, 2, 3), "Storage error: SVD input contains a non-finite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto full = svd_decompose(c.view);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(error_text(full.error()), c.text);
    auto values = svd_singular_values(c.view);
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(error_text(values.error()), c.text);
  }
}

TEST(Svd, TransposeOfAViewPastItsStorageIsAStorageError) {
  // The view's invariant is broken on purpose: its last element lies past the storage.
  const std::vector<float> data{1, 2, 3, 4, 5};
  const nusk::ArrayView bad{data.data(), data.size(), nusk::Layout2{{2, 3}, {1, 2}, 0}};
  auto t = transpose_to_owned(bad);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(error_text(t.error()), "Storage error: physical offset 5 exceeds backing slice length 5");
}

TEST(Svd, SortsAreStableAndStopOnNaN) {
  std::vector<float> values{1.0f, 3.0f, -0.0f, 3.0f, 0.0f};
  singular_value_sort(values);
  EXPECT_EQ(values[0], 3.0f);
  EXPECT_EQ(bits(values[3]), bits(-0.0f));  // -0 and +0 compare equal and keep their order
  EXPECT_EQ(bits(values[4]), bits(0.0f));

  const std::vector<float> keyed{2.0f, 5.0f, 2.0f, 7.0f};
  std::vector<std::uint64_t> idx{0, 1, 2, 3};
  singular_index_sort(idx, keyed);
  EXPECT_EQ(idx, (std::vector<std::uint64_t>{3, 1, 0, 2}));

  std::vector<float> with_nan{1.0f, kNaN};
  try {
    singular_value_sort(with_nan);
    ADD_FAILURE() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "singular values are finite (not NaN)");
  }
  std::vector<std::uint64_t> two{0, 1};
  try {
    singular_index_sort(two, with_nan);
    ADD_FAILURE() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "singular values are finite");
  }
  // A single value is never compared.
  std::vector<float> lone{kNaN};
  singular_value_sort(lone);
  std::vector<std::uint64_t> one{1};
  singular_index_sort(one, with_nan);
}

// A 1200 × 1000 matrix with known singular values σ_i = (1000 − i)/1000, built in
// float64 as H₁H₂H₃·diag(σ)·H₄H₅H₆ from random reflectors and rounded to f32. The
// rounding moves each σ by at most ‖ΔA‖₂ ≤ 2^-24·‖A‖_F ≈ 1e-6; the computation adds
// its backward error.
TEST(Svd, LargeMatrixSingularValues) {
  const std::uint64_t m = 1200, n = 1000;
  std::vector<double> a(m * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] = double(n - i) / double(n);
  std::mt19937 gen(77);
  std::normal_distribution<double> dist(0.0, 1.0);
  auto reflect_rows = [&](std::uint64_t len) {  // a ← H·a, H of size m
    std::vector<double> v(len);
    for (auto& x : v) x = dist(gen);
    const double vv = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
    for (std::uint64_t j = 0; j < n; ++j) {
      double dot = 0.0;
      for (std::uint64_t i = 0; i < m; ++i) dot += v[i] * a[i * n + j];
      for (std::uint64_t i = 0; i < m; ++i) a[i * n + j] -= 2.0 * dot / vv * v[i];
    }
  };
  auto reflect_cols = [&]() {  // a ← a·H, H of size n
    std::vector<double> v(n);
    for (auto& x : v) x = dist(gen);
    const double vv = std::inner_product(v.begin(), v.end(), v.begin(), 0.0);
    for (std::uint64_t i = 0; i < m; ++i) {
      double* row = a.data() + i * n;
      const double dot = std::inner_product(row, row + n, v.begin(), 0.0);
      for (std::uint64_t j = 0; j < n; ++j) row[j] -= 2.0 * dot / vv * v[j];
    }
  };
  for (int r = 0; r < 3; ++r) {
    reflect_rows(m);
    reflect_cols();
  }
  std::vector<float> af(a.begin(), a.end());

  auto s = svd_singular_values(view_of(af, m, n));
  ASSERT_TRUE(s.has_value()) << error_text(s.error());
  ASSERT_EQ(s->size(), n);
  std::vector<double> want(n);
  for (std::uint64_t i = 0; i < n; ++i) want[i] = double(n - i) / double(n);
  // Values are 1e-3 apart, so a bound of 1e-4 also catches any mix-up of their order.
  EXPECT_LE(max_diff(*s, want), 1e-4);
}

}  // namespace
