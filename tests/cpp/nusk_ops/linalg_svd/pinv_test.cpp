// The pseudo-inverse: SciPy's pinv on full-rank, rank-deficient and scaled matrices,
// the four Moore–Penrose conditions, the cut-off at its exact boundary, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "nusk_ops/application/linalg/svd/pinv.hpp"
#include "nusk_ops/application/linalg/svd/rank.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
using nusk_ops::application::linalg::svd::rank_cutoff;
using nusk_ops::application::linalg::svd::svd_pseudoinverse;

const std::vector<Fixture>& fixtures() {
  static const std::vector<Fixture> table = {
#include "svd_fixtures.inc"
  };
  return table;
}

// The rank the f32 cut-off keeps: values above τ(m, n)·σmax.
std::uint64_t retained_rank(const Fixture& f) {
  const double cut = double(rank_cutoff(f.m, f.n)) * f.s[0];
  return std::uint64_t(std::count_if(f.s.begin(), f.s.end(), [&](double x) { return x > cut; }));
}

// For a perturbation δA that keeps the rank, ‖δ(A⁺)‖ ≤ 3·‖A⁺‖²·‖δA‖ (Wedin). The
// computed SVD is exact for some ‖δA‖ ≤ p·eps·σmax with p about linear in the size;
// 4·max(m, n) covers it, so the bound is 12·max(m, n)·eps·σmax/σr².
double pinv_bound(const Fixture& f) {
  const double sr = f.s[retained_rank(f) - 1];
  return 12.0 * double(std::max(f.m, f.n)) * kEps * f.s[0] / (sr * sr);
}

TEST(Pinv, MatchesScipyAndMoorePenrose) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::vector<float> a = fixture_matrix(f);
    auto p = svd_pseudoinverse(view_of(a, f.m, f.n));
    ASSERT_TRUE(p.has_value()) << error_text(p.error());
    ASSERT_EQ(p->layout.shape, (std::array<std::uint64_t, 2>{f.n, f.m}));
    const double bound = pinv_bound(f);
    if (!f.pinv.empty()) {
      EXPECT_LE(max_diff(p->data, f.pinv), bound);
    }

    // A·A⁺·A = A and A⁺·A·A⁺ = A⁺; A·A⁺ and A⁺·A symmetric.
    const double a_norm = f.s[0], p_norm = 1.0 / f.s[retained_rank(f) - 1];
    const std::vector<double> ap = product(a, p->data, f.m, f.n, f.m);  // m × m
    const std::vector<double> pa = product(p->data, a, f.n, f.m, f.n);  // n × n
    const double tol = 12.0 * double(std::max(f.m, f.n)) * kEps * a_norm * p_norm;
    EXPECT_LE(max_diff(product(ap, a, f.m, f.m, f.n), a), tol * a_norm);
    EXPECT_LE(max_diff(product(pa, p->data, f.n, f.n, f.m), p->data), tol * p_norm);
    EXPECT_LE(max_diff(ap, transpose(std::vector<float>(ap.begin(), ap.end()), f.m, f.m)), tol);
    EXPECT_LE(max_diff(pa, transpose(std::vector<float>(pa.begin(), pa.end()), f.n, f.n)), tol);
  }
}

// The cut-off follows f32: [[1, 2, 3], [4, 5, 6], [7, 8, 9]] is singular, and its
// computed third singular value (rounding noise) must not be inverted.
TEST(Pinv, SingularMatrixGivesItsTruePseudoinverse) {
  const std::vector<float> a{1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto p = svd_pseudoinverse(view_of(a, 3, 3));
  ASSERT_TRUE(p.has_value());
  for (float x : p->data) EXPECT_LT(std::fabs(x), 1.0f);
}

// diag(1, t) has the exact singular values 1 and t, and the cut-off is τ(2, 2)·1 =
// 4.5·2^-23: t equal to it is dropped, the next value up is inverted.
TEST(Pinv, CutOffBoundaryIsExclusive) {
  const float cut = rank_cutoff(2, 2);
  ASSERT_EQ(cut, 4.5f * 0x1p-23f);
  const std::vector<float> at_cut{1, 0, 0, cut};
  auto dropped = svd_pseudoinverse(view_of(at_cut, 2, 2));
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->data, (std::vector<float>{1, 0, 0, 0}));
  const float above = std::nextafter(cut, 1.0f);
  const std::vector<float> above_cut{1, 0, 0, above};
  auto kept = svd_pseudoinverse(view_of(above_cut, 2, 2));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->data, (std::vector<float>{1, 0, 0, 1.0f / above}));
}

TEST(Pinv, SmallCases) {
  const std::vector<float> zero(6, 0.0f);
  auto z = svd_pseudoinverse(view_of(zero, 2, 3));
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->layout.shape, (std::array<std::uint64_t, 2>{3, 2}));
  EXPECT_EQ(z->data, std::vector<float>(6, 0.0f));

  for (float x : {4.0f, -0.25f}) {
    const std::vector<float> one{x};
    auto r = svd_pseudoinverse(view_of(one, 1, 1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data, std::vector<float>{1.0f / x});
  }

  // A wide matrix and its transpose give transposed results, to rounding.
  const std::vector<float> w = simd_test::random_values(12, 6);
  auto wide = svd_pseudoinverse(view_of(w, 3, 4));
  auto tall = svd_pseudoinverse(transposed_view(w, 3, 4));
  ASSERT_TRUE(wide && tall);
  EXPECT_LE(max_diff(wide->data, transpose(tall->data, 3, 4)), 1e-4);
}

// [[a, b], [b, a]] has the singular values a + b and a − b with the vectors
// (1, ±1)/√2, so A⁺ = [[p, q], [q, p]] with p, q = (1/(a+b) ± 1/(a−b))/2. Here
// 1/(a − b) lies beyond the f32 range while every entry of A⁺ fits: the result must
// come back, not the overflow.
TEST(Pinv, ReciprocalBeyondTheRangeWithEntriesThatFit) {
  const float a = 1.6e-38f, b = 1.35e-38f;
  const std::vector<float> m{a, b, b, a};
  const double s1 = double(a) + double(b), s2 = double(a) - double(b);
  ASSERT_GT(1.0 / s2, double(std::numeric_limits<float>::max()));
  const double p = (1.0 / s1 + 1.0 / s2) / 2.0, q = (1.0 / s1 - 1.0 / s2) / 2.0;
  auto r = svd_pseudoinverse(view_of(m, 2, 2));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  // a − b is subnormal: it carries about 2^-21 relative accuracy into A⁺.
  EXPECT_LE(max_diff(r->data, std::vector<double>{p, q, q, p}), 1e-5 * p);
}

TEST(Pinv, ErrorTexts) {
  const std::vector<float> empty;
  const std::vector<float> nan{1, kNaN, 3, 4};
  struct Case {
    const char* what;
    nusk::ArrayView view;
    const char* text;
  };
  const Case cases[] = {
      {"0x2", view_of(empty, 0, 2), "Shape mismatch: lhs [0, 2], rhs [1, 2]"},
      {"NaN", view_of(nan, 2, 2), "Storage error: SVD input contains a non-finite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = svd_pseudoinverse(c.view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), c.text);
  }
  // A subnormal singular value is kept on its own, and its reciprocal is beyond f32: +inf.
  const std::vector<float> tiny{1e-39f};
  auto inf = svd_pseudoinverse(view_of(tiny, 1, 1));
  ASSERT_TRUE(inf.has_value());
  EXPECT_EQ(inf->data, (std::vector<float>{std::numeric_limits<float>::infinity()}));
  // Next to a value of 1 the same subnormal value falls below the cut-off instead.
  const std::vector<float> mixed{1, 0, 0, 1e-39f};
  auto ok = svd_pseudoinverse(view_of(mixed, 2, 2));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->data, (std::vector<float>{1, 0, 0, 0}));
}

}  // namespace
