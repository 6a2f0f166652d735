// Column-pivoted QR: worked cases, the scaling gate around it, SciPy's permutations,
// and A·P = Q·R with orthogonal Q over a range of shapes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/factor/col_piv_qr.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "reflect_support.hpp"

namespace {

using namespace nusk_ops::application::linalg;
using namespace nusk_ops::application::linalg::factor;
using reflect_test::kInf;
using reflect_test::kNaN;
using reflect_test::kEps;
using reflect_test::same_bits;
using reflect_test::view_of;
using Perm = std::vector<std::uint64_t>;

Perm iota_perm(std::uint64_t n) {
  Perm p(n);
  std::iota(p.begin(), p.end(), std::uint64_t{0});
  return p;
}

// A·P = Q·R to backward-error size, Q orthogonal, R upper trapezoidal with exact
// zeros below the diagonal, and the diagonal magnitudes non-increasing.
void expect_factorisation(const std::vector<float>& a, std::uint64_t m, std::uint64_t n, const ColPivQR& f) {
  ASSERT_EQ(f.q.size(), m * m);
  ASSERT_EQ(f.r.size(), m * n);
  Perm sorted = f.perm;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(sorted, iota_perm(n));
  // Householder QR is backward stable with an error that grows at most linearly in
  // the dimensions; the dot order of Q's updates varies between processors.
  const double scale = std::max(reflect_test::frobenius(a), 1.0);
  const double tol = 4.0 * double(m + n) * kEps * scale;
  const std::vector<double> qr = reflect_test::product(f.q, f.r, m, m, n);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) ASSERT_NEAR(qr[i * n + j], a[i * n + f.perm[j]], tol) << i << "," << j;
  EXPECT_LT(reflect_test::orthogonality_defect(f.q, m), 4.0 * double(m + 1) * kEps);
  for (std::uint64_t i = 1; i < m; ++i)
    for (std::uint64_t j = 0; j < std::min(i, n); ++j) ASSERT_EQ(reflect_test::bits(f.r[i * n + j]), 0u);
  for (std::uint64_t k = 0; k + 1 < f.rank; ++k)
    EXPECT_LE(std::fabs(f.r[(k + 1) * n + k + 1]), std::fabs(f.r[k * n + k]) * (1.0 + 8.0 * double(m) * kEps)) << k;
}

TEST(ColPivQr, WorkedCases) {
  struct Case {
    std::uint64_t m, n;
    std::vector<float> a;
    Perm perm;
    std::uint64_t rank;
    std::vector<float> r;  // exact, empty when only the factorisation is checked
  };
  const Case cases[] = {
      {2, 2, {1, 0, 0, 0}, {0, 1}, 1, {1, 0, 0, 0}},       // no reflector at step 0, step 1 stops
      {2, 2, {0, 3, 0, 4}, {1, 0}, 1, {-5, 0, 0, 0}},
      {2, 2, {3, 6, 4, 8}, {1, 0}, 1, {-10, -5, 0, 0}},    // the other column becomes exactly [−5, 0]
      {2, 2, {1, 3, 0, 4}, {1, 0}, 2, {}},
      {2, 2, {3, 4, 4, 3}, {0, 1}, 2, {}},                 // equal norms keep their order
      {2, 2, {-2, 1, 0, 1}, {0, 1}, 2, {-2, 1, 0, 1}},     // x = [−2, 0]: no reflector, R(0,0) stays negative
      {3, 2, {0, 0, 0, 0, 0, 0}, {0, 1}, 0, {0, 0, 0, 0, 0, 0}},
      // A zero column and a dependent pair: the second step finds only exact zeros.
      {3, 3, {0, 3, 6, 0, 4, 8, 0, 0, 0}, {2, 1, 0}, 1, {-10, -5, 0, 0, 0, 0, 0, 0, 0}},
      {0, 3, {}, {0, 1, 2}, 0, {}},
      {3, 0, {}, {}, 0, {}},
      {1, 1, {-4}, {0}, 1, {-4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "x" << c.n << " case " << (&c - cases));
    auto f = col_piv_qr_scaled(view_of(c.a, c.m, c.n));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->m, c.m);
    EXPECT_EQ(f->n, c.n);
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->rank, c.rank);
    if (!c.r.empty()) { EXPECT_TRUE(same_bits(f->r, c.r)); }
    if (c.rank == 0) { EXPECT_TRUE(same_bits(f->q, reflect_test::identity(c.m))); }
    expect_factorisation(c.a, c.m, c.n, *f);
  }
}

TEST(ColPivQr, QOfASingleReflection) {
  const std::vector<float> a{0, 3, 0, 4};
  auto f = col_piv_qr_decompose(view_of(a, 2, 2));
  ASSERT_TRUE(f);
  const std::vector<float> want{-0.6f, -0.8f, -0.8f, 0.6f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(f->q[i], want[i], 2.0 * kEps);
  // The untouched identity of [[1, 0], [0, 0]]: no reflector was generated.
  const std::vector<float> e{1, 0, 0, 0};
  auto g = col_piv_qr_decompose(view_of(e, 2, 2));
  ASSERT_TRUE(g);
  EXPECT_TRUE(same_bits(g->q, reflect_test::identity(2)));
}

TEST(ColPivQr, NonFiniteInputIsRefused) {
  for (float bad : {kNaN, kInf, -kInf}) {
    for (std::size_t at : {0u, 4u, 5u}) {
      std::vector<float> a = reflect_test::random_matrix(2, 3, 3);
      a[at] = bad;
      for (auto entry : {col_piv_qr_scaled, col_piv_qr_decompose}) {
        auto f = entry(view_of(a, 2, 3));
        ASSERT_FALSE(f);
        EXPECT_EQ(nusk::to_string(f.error()), "Storage error: ColPivQR input contains a non-finite value");
      }
    }
  }
}

TEST(ColPivQr, GateKeepsHugeEntriesInRange) {
  const std::uint64_t m = 4, n = 3;
  std::vector<float> a = reflect_test::random_matrix(m, n, 17);
  for (float& v : a) v *= 1e30f;
  // Unscaled, the squares overflow: the tolerance is +∞ and the first test stops.
  auto raw = col_piv_qr_decompose(view_of(a, m, n));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rank, 0u);

  auto f = col_piv_qr_scaled(view_of(a, m, n));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rank, 3u);
  expect_factorisation(a, m, n, *f);
  // The result is that of the scaled copy with R scaled back exactly; Q is not rescaled.
  auto gate = scaling_gate_col_piv_qr(view_of(a, m, n), 2, m);
  ASSERT_TRUE(gate && *gate);
  auto s = col_piv_qr_decompose(nusk::array2_view((*gate)->array));
  ASSERT_TRUE(s);
  EXPECT_TRUE(same_bits(f->q, s->q));
  EXPECT_EQ(f->perm, s->perm);
  std::vector<float> back = s->r;
  for (float& v : back) v = std::ldexp(v, (*gate)->k);
  EXPECT_TRUE(same_bits(f->r, back));

  // Tiny entries are scaled up the same way and come back exactly.
  std::vector<float> tiny = reflect_test::random_matrix(m, n, 18);
  for (float& v : tiny) v *= 1e-35f;
  auto t = col_piv_qr_scaled(view_of(tiny, m, n));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rank, 3u);
  expect_factorisation(tiny, m, n, *t);
}

TEST(ColPivQr, REntryBeyondTheRangeIsAnOverflow) {
  // A column of four entries near the f32 maximum has a norm above it.
  const std::vector<float> a(4, 3e38f);
  auto f = col_piv_qr_scaled(view_of(a, 4, 1));
  ASSERT_FALSE(f);
  EXPECT_EQ(nusk::to_string(f.error()), "Arithmetic overflow in layout calculations: R entry exceeds the scalar range");
}

// Columns far below the largest one fall under the rank tolerance (1e-12 of the largest
// norm) but are still reduced: each is rebuilt to its own accuracy, not only to the
// whole matrix's. Their squares (1e-40, 1e-50) underflow in f32 and are summed moved up,
// so the pivot order follows their norms.
TEST(ColPivQr, ColumnsFarBelowTheLargestAreRebuiltToTheirOwnAccuracy) {
  const std::uint64_t m = 5, n = 3;
  const std::vector<float> g = reflect_test::random_matrix(m, n, 61);
  std::vector<float> a = g;
  for (std::uint64_t i = 0; i < m; ++i) {
    a[i * n + 1] = g[i * n + 1] * 1e-25f;
    a[i * n + 2] = g[i * n + 2] * 1e-20f;
  }
  auto f = col_piv_qr_scaled(view_of(a, m, n));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rank, 1u);
  EXPECT_EQ(f->perm, (Perm{0, 2, 1}));
  for (std::uint64_t i = 1; i < m; ++i)
    for (std::uint64_t j = 0; j < std::min(i, n); ++j) ASSERT_EQ(reflect_test::bits(f->r[i * n + j]), 0u);
  const std::vector<double> qr = reflect_test::product(f->q, f->r, m, m, n);
  for (std::uint64_t j = 0; j < n; ++j) {
    double err = 0.0, norm = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) {
      const double x = a[i * n + f->perm[j]];
      err += (qr[i * n + j] - x) * (qr[i * n + j] - x);
      norm += x * x;
    }
    EXPECT_LT(std::sqrt(err / norm), 8.0 * double(m) * kEps) << "column " << j;
  }
}

TEST(ColPivQr, PermutationsMatchScipy) {
  struct Fixture {
    std::uint64_t m, n;
    std::vector<float> a;
    Perm perm;
  };
  const Fixture fixtures[] = {
#include "pivot_fixtures.inc"
  };
  for (const Fixture& fx : fixtures) {
    SCOPED_TRACE(::testing::Message() << fx.m << "x" << fx.n);
    auto f = col_piv_qr_scaled(view_of(fx.a, fx.m, fx.n));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->perm, fx.perm);
    EXPECT_EQ(f->rank, std::min(fx.m, fx.n));
    expect_factorisation(fx.a, fx.m, fx.n, *f);
  }
}

TEST(ColPivQr, FactorsAcrossShapes) {
  const std::uint64_t sizes[] = {0, 1, 2, 3, 5, 9, 64, 200};
  for (std::uint64_t s : sizes) {
    const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{s, s}, {s, s / 2 + 1}, {s / 3 + 1, s}};
    for (auto [m, n] : shapes) {
      SCOPED_TRACE(::testing::Message() << m << "x" << n);
      const std::vector<float> a = reflect_test::random_matrix(m, n, std::uint32_t(m * 1000 + n));
      auto f = col_piv_qr_scaled(view_of(a, m, n));
      ASSERT_TRUE(f);
      EXPECT_EQ(f->rank, std::min(m, n));
      expect_factorisation(a, m, n, *f);
      const nusk::OwnedArray2 q = col_piv_qr_q(*f), r = col_piv_qr_r(*f);
      EXPECT_EQ(q.layout.shape, (std::array<std::uint64_t, 2>{m, m}));
      EXPECT_EQ(r.layout.shape, (std::array<std::uint64_t, 2>{m, n}));
      EXPECT_TRUE(same_bits(q.data, f->q));
      EXPECT_TRUE(same_bits(r.data, f->r));
    }
  }
}

TEST(ColPivQr, StridedViewEqualsItsCopy) {
  const std::uint64_t m = 6, n = 5;
  const std::vector<float> a = reflect_test::random_matrix(n, m, 41);  // read as its m × n transpose
  const std::vector<float> t = reflect_test::transpose(a, n, m);
  auto f = col_piv_qr_scaled(reflect_test::transposed_view(a, n, m));
  auto g = col_piv_qr_scaled(view_of(t, m, n));
  ASSERT_TRUE(f && g);
  EXPECT_TRUE(same_bits(f->r, g->r));
  EXPECT_TRUE(same_bits(f->q, g->q));
  EXPECT_EQ(f->perm, g->perm);
}

// R, the permutation and the rank do not depend on the vector path; Q may differ in
// its last bits, so it is only held to the factorisation tolerance.
class ColPivQrPaths : public simd_test::PathTest {};

TEST_P(ColPivQrPaths, RPermAndRankAreTheSameOnEveryPath) {
  const std::uint64_t m = 37, n = 23;
  std::vector<float> a = reflect_test::random_matrix(m, n, 77);
  for (std::uint64_t i = 0; i < m; ++i) a[i * n + 7] = 0.0f;  // a zero column lowers the rank
  auto f = col_piv_qr_scaled(view_of(a, m, n));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->rank, n - 1);
  expect_factorisation(a, m, n, *f);

  ASSERT_TRUE(simd_test::force_path(simd_test::SimdPath::portable));
  auto portable = col_piv_qr_scaled(view_of(a, m, n));
  ASSERT_TRUE(portable);
  EXPECT_TRUE(same_bits(f->r, portable->r));
  EXPECT_EQ(f->perm, portable->perm);
  EXPECT_EQ(f->rank, portable->rank);
}
SIMD_INSTANTIATE_ALL_PATHS(ColPivQrPaths);

}  // namespace
