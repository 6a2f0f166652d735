// Hessenberg reduction: A = Q·H·Qᵀ with orthogonal Q and exact zeros below the
// subdiagonal, the skipped steps, and the shape and finiteness checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"
#include "reflect_support.hpp"

namespace {

using namespace nusk_ops::application::linalg;
using namespace nusk_ops::application::linalg::eigen;
using reflect_test::kInf;
using reflect_test::kNaN;
using reflect_test::kEps;
using reflect_test::same_bits;
using reflect_test::view_of;

void expect_reduction(const std::vector<float>& a, std::uint64_t n, const HessenbergFactors& f) {
  ASSERT_EQ(f.q.layout.shape, (std::array<std::uint64_t, 2>{n, n}));
  ASSERT_EQ(f.h.layout.shape, (std::array<std::uint64_t, 2>{n, n}));
  const std::vector<float>& q = f.q.data;
  const std::vector<float>& h = f.h.data;
  for (std::uint64_t i = 2; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) ASSERT_EQ(reflect_test::bits(h[i * n + j]), 0u) << i << "," << j;
  // Q's first row and column are those of the identity, exactly: no reflector touches them.
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(q[i], i == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(q[i * n], i == 0 ? 1.0f : 0.0f);
  }
  // Q·H·Qᵀ reproduces A to the backward error of n−2 reflections from both sides.
  const std::vector<double> qh = reflect_test::product(q, h, n, n, n);
  std::vector<float> qh32(qh.begin(), qh.end());  // rounding here is far below the tolerance
  const std::vector<double> qhqt = reflect_test::product(qh32, q, n, n, n, true);
  const double tol = 8.0 * double(n + 1) * kEps * std::max(reflect_test::frobenius(a), 1.0);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(qhqt[i], a[i], tol) << i;
  EXPECT_LT(reflect_test::orthogonality_defect(q, n), 4.0 * double(n + 1) * kEps);
}

TEST(Hessenberg, FactorsAcrossSizes) {
  for (std::uint64_t n : {0u, 1u, 2u, 3u, 5u, 9u, 64u, 200u}) {
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    const std::vector<float> a = reflect_test::random_matrix(n, n, std::uint32_t(n) + 100);
    auto f = hessenberg_decompose(view_of(a, n, n));
    ASSERT_TRUE(f);
    expect_reduction(a, n, *f);
    if (n <= 2) {
      EXPECT_TRUE(same_bits(f->h.data, a));
      EXPECT_TRUE(same_bits(f->q.data, reflect_test::identity(n)));
    }
    // The values-only reduction does the same arithmetic on H.
    auto v = hessenberg_reduce_values(view_of(a, n, n));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->n, n);
    EXPECT_TRUE(v->q.empty());
    EXPECT_TRUE(same_bits(v->h, f->h.data));
    auto w = hessenberg_reduce_with_q(view_of(a, n, n));
    ASSERT_TRUE(w);
    EXPECT_TRUE(same_bits(w->q, f->q.data));
  }
}

TEST(Hessenberg, AlreadyHessenbergInputIsUnchanged) {
  const std::uint64_t n = 6;
  std::vector<float> a = reflect_test::random_matrix(n, n, 7);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) a[i * n + j] = 0.0f;
  for (bool triangular : {false, true}) {
    if (triangular)
      for (std::uint64_t i = 1; i < n; ++i) a[i * n + i - 1] = 0.0f;
    auto f = hessenberg_decompose(view_of(a, n, n));
    ASSERT_TRUE(f);
    EXPECT_TRUE(same_bits(f->h.data, a));
    EXPECT_TRUE(same_bits(f->q.data, reflect_test::identity(n)));
  }
}

TEST(Hessenberg, FirstColumnReflection) {
  for (float head : {0.0f, 2.5f, -7.0f}) {
    const std::vector<float> a{head, 1, 2, 4, 3, 5, 3, -1, 6};
    auto f = hessenberg_decompose(view_of(a, 3, 3));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->h.data[3], -5.0f);
    EXPECT_EQ(reflect_test::bits(f->h.data[6]), 0u);  // exactly +0.0
    EXPECT_EQ(f->h.data[0], head);
    expect_reduction(a, 3, *f);
  }
}

TEST(Hessenberg, SymmetricInputGivesATridiagonal) {
  const std::uint64_t n = 12;
  std::vector<float> a = reflect_test::random_matrix(n, n, 3);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j) a[i * n + j] = a[j * n + i];
  auto f = hessenberg_decompose(view_of(a, n, n));
  ASSERT_TRUE(f);
  expect_reduction(a, n, *f);
  // Above the superdiagonal only rounding residue remains (it is not cleared).
  const double tol = 8.0 * double(n) * kEps * reflect_test::frobenius(a);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 2; j < n; ++j) EXPECT_NEAR(f->h.data[i * n + j], 0.0, tol);
}

TEST(Hessenberg, StridedViewEqualsItsCopy) {
  const std::uint64_t n = 7;
  const std::vector<float> a = reflect_test::random_matrix(n, n, 19);
  const std::vector<float> t = reflect_test::transpose(a, n, n);
  auto f = hessenberg_decompose(reflect_test::transposed_view(a, n, n));
  auto g = hessenberg_decompose(view_of(t, n, n));
  ASSERT_TRUE(f && g);
  EXPECT_TRUE(same_bits(f->h.data, g->h.data));
  EXPECT_TRUE(same_bits(f->q.data, g->q.data));
}

// Entries near the top of the range: the reflectors' intermediate sums pass the f32
// maximum though H does not (its float64 form lies within 2.7e38), and a subdiagonal
// entry 1.5·√2·2^127 that H cannot hold is refused rather than left as an infinity.
TEST(Hessenberg, TopOfTheRange) {
  const std::vector<float> a{0x1.74ca3ep+123f,  0x1.48d7p+125f,   0x1.d18f98p+125f,
                             -0x1.096a94p+123f, -0x1.8e2868p+123f, 0x1.61994ap+127f,
                             -0x1.31e4bcp+123f, 0x1.7651c6p+123f,  0x1.7aa3ep+127f};
  auto f = hessenberg_decompose(view_of(a, 3, 3));
  ASSERT_TRUE(f);
  for (float v : f->h.data) ASSERT_TRUE(std::isfinite(v));
  expect_reduction(a, 3, *f);

  const std::vector<float> beyond{0, 0, 0, 0x1.8p127f, 0, 0, 0x1.8p127f, 0, 0};
  const char* refusal = "Arithmetic overflow in layout calculations: Hessenberg form entry exceeds the scalar range";
  auto g = hessenberg_decompose(view_of(beyond, 3, 3));
  ASSERT_FALSE(g);
  EXPECT_EQ(nusk::to_string(g.error()), refusal);
  auto v = hessenberg_reduce_values(view_of(beyond, 3, 3));
  ASSERT_FALSE(v);
  EXPECT_EQ(nusk::to_string(v.error()), refusal);
}

TEST(Hessenberg, RejectsNonSquareAndNonFiniteInput) {
  const std::vector<float> wide(6, 1.0f);
  auto entries = {+[](const nusk::ArrayView& v) { return hessenberg_decompose(v).error(); },
                  +[](const nusk::ArrayView& v) { return hessenberg_reduce_with_q(v).error(); },
                  +[](const nusk::ArrayView& v) { return hessenberg_reduce_values(v).error(); }};
  for (auto entry : entries) {
    const nusk::NuskError e = entry(view_of(wide, 2, 3));
    EXPECT_EQ(e, nusk::NuskError(nusk::ShapeMismatch{{2, 3}, {2, 2}}));
    EXPECT_EQ(nusk::to_string(e), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
    for (float bad : {kNaN, kInf, -kInf}) {
      for (std::size_t at : {0u, 2u, 8u}) {  // row 0 included: it is never touched by a reflector
        std::vector<float> a = reflect_test::random_matrix(3, 3, 5);
        a[at] = bad;
        EXPECT_EQ(nusk::to_string(entry(view_of(a, 3, 3))),
                  "Storage error: Hessenberg input contains a non-finite value");
      }
    }
  }
}

}  // namespace
