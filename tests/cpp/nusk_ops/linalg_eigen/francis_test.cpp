// Francis double-shift QR on Hessenberg matrices given directly: its deflation pieces,
// the bulge reflectors, the narrow and wide left updates, and the iteration's
// structure, splits and failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "eigen_support.hpp"
#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/eigen/francis.hpp"
#include "nusk_ops/application/linalg/eigen/eigen.hpp"
#include "nusk_ops/application/linalg/eigen/schur.hpp"

namespace {

using namespace eigen_test;
namespace la = nusk_ops::application::linalg;

// An upper Hessenberg matrix from the hash (entries below the subdiagonal zero).
std::vector<float> hessenberg_matrix(std::uint64_t n, std::uint32_t seed) {
  std::vector<float> h = general_matrix(kRandom, n, seed);
  for (std::uint64_t i = 2; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) h[i * n + j] = 0.0f;
  return h;
}

// Eigenvalues read off the diagonal blocks of a quasi-triangular T.
std::vector<la::eigen::Eigenvalue> block_eigenvalues(const std::vector<float>& t, std::uint64_t n) {
  std::vector<la::eigen::Eigenvalue> out;
  for (std::uint64_t i = 0; i < n;) {
    if (i + 1 < n && t[(i + 1) * n + i] != 0.0f) {
      const double a = t[i * n + i], b = t[i * n + i + 1], c = t[(i + 1) * n + i], d = t[(i + 1) * n + i + 1];
      const std::complex<double> root = std::sqrt(std::complex<double>((a - d) * (a - d) / 4 + b * c));
      const std::complex<double> l1 = (a + d) / 2 + root, l2 = (a + d) / 2 - root;
      out.push_back({float(l1.real()), float(l1.imag())});
      out.push_back({float(l2.real()), float(l2.imag())});
      i += 2;
    } else {
      out.push_back({t[i * n + i], 0.0f});
      i += 1;
    }
  }
  return out;
}

// Quasi-triangular: zero below the subdiagonal, and no two consecutive subdiagonal
// entries non-zero.
void expect_quasi_triangular(const std::vector<float>& t, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) ASSERT_EQ(t[i * n + j], 0.0f) << i << "," << j;
  for (std::uint64_t i = 1; i + 1 < n; ++i)
    EXPECT_FALSE(t[i * n + i - 1] != 0.0f && t[(i + 1) * n + i] != 0.0f) << "consecutive at " << i;
}

TEST(FrancisPieces, IterationLimitAndFloor) {
  EXPECT_EQ(la::eigen::qr_iteration_limit(0), 300u);
  EXPECT_EQ(la::eigen::qr_iteration_limit(5), 300u);
  EXPECT_EQ(la::eigen::qr_iteration_limit(10), 300u);
  EXPECT_EQ(la::eigen::qr_iteration_limit(11), 330u);

  struct Case {
    std::vector<float> h;
    std::uint64_t n;
    float floor;
  };
  const Case cases[] = {
      {std::vector<float>(9, 0.0f), 3, 0x1p-126f},                       // zero matrix: safmin
      {{1, 0, 0, 0, -3, 0, 0, 0, 0.5f}, 3, 0x1p-102f},                   // max 3: 2^(1 − 103)
      {{0x1p-30f, 0, 0, 0, 0, 0, 0, 0, 0}, 3, 0x1p-126f},                 // 2^-133 is below safmin
      {{kNaN, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 0x1p-103f},                    // a NaN is skipped
      {{kInf, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 0x1p-126f},                    // an infinite maximum: safmin
      {std::vector<float>(16, 0x1p100f), 4, 0x1p-3f},                    // 2^(100 − 103)
  };
  for (const Case& c : cases) EXPECT_EQ(la::eigen::deflation_floor(c.h, c.n), c.floor);
}

TEST(FrancisPieces, LocalSumGroupsNeighboursFirstWithinTheWholeMatrix) {
  // (|h22| + |h11|) + (t1 + t2) = 1 + 2^-23; summed left to right the two 2^-24 would be
  // rounded away one at a time.
  const std::vector<float> h = {
      7.0f,     1.0f,  1.0f,     1.0f,  //
      0x1p-24f, 0.5f,  1.0f,     1.0f,  //
      0.0f,     -2.0f, -0.5f,    1.0f,  //
      0.0f,     0.0f,  0x1p-24f, 3.0f};
  EXPECT_EQ(la::eigen::hessenberg_local_sum(h, 4, 2), 1.0f + 0x1p-23f);
  EXPECT_EQ(la::eigen::hessenberg_local_sum(h, 4, 1), (0.5f + 7.0f) + 2.0f);  // no t1 at k = 1
  EXPECT_EQ(la::eigen::hessenberg_local_sum(h, 4, 3), (3.0f + 0.5f) + 2.0f);  // no t2 at k = n − 1
}

TEST(FrancisPieces, DeflationTest) {
  const float eps = 0x1p-23f;
  const float floor = 0x1p-103f;
  struct Case {
    const char* what;
    std::vector<float> h;  // 3 × 3, tested at k = 1
    bool loose;
    bool negligible;
  };
  const Case cases[] = {
      {"at the floor", {1, 1, 0, 0x1p-103f, 1, 1, 0, 1, 1}, false, true},
      {"NaN, loose", {1, 1, 0, kNaN, 1, 1, 0, 1, 1}, true, false},
      {"NaN, strict", {1, 1, 0, kNaN, 1, 1, 0, 1, 1}, false, false},
      {"above eps·tst", {1, 1, 0, 3e-7f, 1, 1, 0, 1, 1}, false, false},
      // Equal diagonal, unit superdiagonal: below eps·tst, but the two-by-two criterion
      // sees an eigenvalue pair that is not yet separated.
      {"refined keeps", {1, 1, 0, 1e-7f, 1, 1, 0, 0, 1}, false, false},
      // The same sub-diagonal with a separated diagonal is negligible.
      {"refined drops", {2, 1, 0, 1e-7f, 1, 1, 0, 0, 1}, false, true},
      // Loose mode compares with eps times the local sum only.
      {"loose drops", {1, 1, 0, 1e-7f, 1, 1, 0, 0, 1}, true, true},
      {"loose keeps", {1, 1, 0, 3e-7f, 1, 1, 0, 0, 1}, true, false},
      // A zero diagonal takes the neighbouring sub-diagonals as the scale; with none
      // the entry is never negligible above the floor.
      {"zero diagonal", {0, 1e-32f, 0, 1e-7f, 0, 1, 0, 2, 1}, false, true},
      {"zero diagonal, no neighbours", {0, 1e-32f, 0, 1e-7f, 0, 1, 0, 0, 1}, false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(la::eigen::hessenberg_deflation_test(c.h, 3, 1, eps, floor, c.loose), c.negligible) << c.what;
}

TEST(FrancisPieces, ResidualIsTheSmallestRatioInTheWindow) {
  const std::vector<float> h = {
      1.0f, 0.0f, 0.0f, 0.0f,  //
      0.5f, 1.0f, 0.0f, 0.0f,  //
      0.0f, 0.25f, 3.0f, 0.0f,  //
      0.0f, 0.0f, 0.125f, 1.0f};
  EXPECT_EQ(la::eigen::francis_residual(h, 4, 1, 3), 0.125f / (1.0f + 3.0f + 0.25f));
  EXPECT_EQ(la::eigen::francis_residual(h, 4, 0, 1), 0.5f / (1.0f + 1.0f + 0.25f));
  EXPECT_EQ(la::eigen::francis_residual(h, 4, 2, 2), std::numeric_limits<float>::infinity());
}

// (I − τ·v·vᵀ)·x in f64, with v = (1, v1, v2).
std::array<double, 3> reflect(const la::eigen::BulgeReflector& g, std::array<double, 3> x) {
  const double v[3] = {1.0, g.v1, g.order == 3 ? g.v2 : 0.0};
  const double p = g.tau * (v[0] * x[0] + v[1] * x[1] + v[2] * x[2]);
  for (int t = 0; t < 3; ++t) x[t] -= p * v[t];
  return x;
}

TEST(FrancisPieces, BulgeReflectors) {
  const la::eigen::BulgeContext ctx = la::eigen::bulge_context(3);
  EXPECT_EQ(ctx.small, 0x1.000002p-63f);
  EXPECT_EQ(simd_test::bits(ctx.big), 0x5EFFFFFDu);

  // Nothing to do when the tail is zero; order 2 ignores the third entry.
  EXPECT_FALSE(la::eigen::bulge_reflector_generate({1.0f, 0.0f, 0.0f}, 3, ctx.small, ctx.big));
  EXPECT_FALSE(la::eigen::bulge_reflector_generate({1.0f, -0.0f, 5.0f}, 2, ctx.small, ctx.big));
  EXPECT_TRUE(la::eigen::bulge_reflector_generate({1.0f, 0.0f, 5.0f}, 3, ctx.small, ctx.big));

  // (3, 4): beta = −5, v1 = 4/8, tau = 8/5, all exact but tau.
  const auto g = la::eigen::bulge_reflector_generate({3.0f, 4.0f, 0.0f}, 2, ctx.small, ctx.big);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->beta, -5.0f);
  EXPECT_EQ(g->v1, 0.5f);
  EXPECT_EQ(g->v2, 0.0f);
  EXPECT_EQ(g->tau, 1.6f);

  // A head of −0 counts as non-negative: beta takes the negative root.
  EXPECT_EQ(la::eigen::bulge_reflector_generate({-0.0f, 3.0f, 4.0f}, 3, ctx.small, ctx.big)->beta, -5.0f);
  EXPECT_EQ(la::eigen::bulge_reflector_generate({-3.0f, 4.0f, 0.0f}, 3, ctx.small, ctx.big)->beta, 5.0f);

  // Vectors outside the safe range are prescaled: no square underflows or overflows,
  // and G·x = beta·e₁ still holds to rounding.
  for (const float s : {1e-30f, 1e-21f, 1.0f, 1e20f, 3e37f}) {
    const la::eigen::BulgeVector x{1.5f * s, -2.0f * s, 0.25f * s};
    const auto r = la::eigen::bulge_reflector_generate(x, 3, ctx.small, ctx.big);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::isfinite(r->beta) && r->beta != 0.0f) << s;
    const auto y = reflect(*r, {x.v0, x.v1, x.v2});
    const double norm = std::sqrt(1.5 * 1.5 + 4.0 + 0.0625) * s;
    EXPECT_NEAR(y[0] / norm, r->beta / norm, 4e-7) << s;
    EXPECT_NEAR(y[1] / norm, 0.0, 4e-7) << s;
    EXPECT_NEAR(y[2] / norm, 0.0, 4e-7) << s;
    EXPECT_NEAR(std::fabs(r->beta) / norm, 1.0, 4e-7) << s;
  }
}

// The left update's two forms, as fixed operation sequences: column by column up to
// 31 columns, fused row updates through a work row from 32 on.
void narrow_model(std::vector<float>& h, const la::eigen::BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                  std::uint64_t c0, std::uint64_t c1) {
  const float v[3] = {1.0f, g.v1, g.v2};
  for (std::uint64_t j = c0; j <= c1; ++j) {
    float p = 0.0f;
    for (std::uint32_t t = 0; t < g.order; ++t) p = p + v[t] * h[(k + t) * n + j];
    p = p * g.tau;
    h[k * n + j] = h[k * n + j] - v[0] * p;
    for (std::uint32_t t = 1; t < g.order; ++t) h[(k + t) * n + j] = h[(k + t) * n + j] - p * v[t];
  }
}

void wide_model(std::vector<float>& h, const la::eigen::BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                std::uint64_t c0, std::uint64_t c1) {
  const float v[3] = {1.0f, g.v1, g.v2};
  for (std::uint64_t j = c0; j <= c1; ++j) {
    float w = 0.0f;
    for (std::uint32_t t = 0; t < g.order; ++t) w = std::fma(v[t], h[(k + t) * n + j], w);
    w = w * g.tau;
    for (std::uint32_t t = 0; t < g.order; ++t) h[(k + t) * n + j] = std::fma(-v[t], w, h[(k + t) * n + j]);
  }
}

class BulgeLeftUpdate : public simd_test::PathTest {};

TEST_P(BulgeLeftUpdate, NarrowAndWideFormsFollowTheirOperationOrder) {
  const std::uint64_t n = 40;
  const std::vector<float> h0 = simd_test::random_values(n * n, 17);
  std::vector<float> work(n);
  for (const std::uint32_t order : {2u, 3u}) {
    const la::eigen::BulgeReflector g{order, -0.7312f, order == 3 ? 0.4103f : 0.0f, 1.3917f, 0.0f};
    for (const std::uint64_t width : {1u, 31u, 32u, 37u}) {
      const std::uint64_t k = 5, c0 = 2, c1 = c0 + width - 1;
      std::vector<float> got = h0, want = h0;
      la::eigen::apply_bulge_reflector(got, g, k, n, c0, c1, work);
      (width < 32 ? narrow_model : wide_model)(want, g, k, n, c0, c1);
      EXPECT_TRUE(same_bits(got, want)) << "order " << order << ", width " << width;
    }
  }
}

SIMD_INSTANTIATE_ALL_PATHS(BulgeLeftUpdate);

TEST(FrancisQr, OrdersBelowThreeAreLeftAlone) {
  for (std::uint64_t n : {0u, 1u, 2u}) {
    const std::vector<float> h0 = {1.0f, 2.0f, -3.0f, 4.0f};  // a 2 × 2 with a non-zero sub-diagonal
    std::vector<float> h = h0, q = {5.0f, 6.0f, 7.0f, 8.0f};
    ASSERT_TRUE(la::eigen::francis_qr_values(h, n));
    ASSERT_TRUE(la::eigen::francis_qr_with_q(h, q, n));
    EXPECT_TRUE(same_bits(h, h0)) << n;
    EXPECT_TRUE(same_bits(q, {5.0f, 6.0f, 7.0f, 8.0f})) << n;
  }
}

TEST(FrancisQr, TriangularAndZeroMatricesNeedNoSweep) {
  // Every sub-diagonal passes the floor test and is written as +0.
  const std::vector<float> tri = {1, 2, 3, -0.0f, 4, 5, 0, -0.0f, 6};
  std::vector<float> h = tri, q = identity(3);
  ASSERT_TRUE(la::eigen::francis_qr_with_q(h, q, 3));
  EXPECT_TRUE(same_bits(h, {1, 2, 3, 0, 4, 5, 0, 0, 6}));
  EXPECT_TRUE(same_bits(q, identity(3)));

  std::vector<float> z(16, 0.0f), zq = identity(4);
  ASSERT_TRUE(la::eigen::francis_qr_with_q(z, zq, 4));
  EXPECT_TRUE(same_bits(z, std::vector<float>(16, 0.0f)));
  EXPECT_TRUE(same_bits(zq, identity(4)));
}

TEST(FrancisQr, RealEigenvalueAndComplexPairSplitIntoTwoBlocks) {
  const std::vector<float> h0 = {1, -2, 0.5f, 3, 0, 1, 0, 0.25f, 2};
  std::vector<float> h = h0, q = identity(3);
  ASSERT_TRUE(la::eigen::francis_qr_with_q(h, q, 3));
  EXPECT_NE((h[3] == 0.0f), (h[7] == 0.0f)) << "one 1 × 1 and one 2 × 2 block";
  // NumPy: 0.46089235 ± 2.37105698i and 2.0782153; the 2 × 2 block's own conditioning
  // is mild, so a few hundred ulps of the entries bound the error.
  expect_same_spectrum(block_eigenvalues(h, 3), {{0.46089235, 2.37105698}, {0.46089235, -2.37105698}, {2.0782153, 0}},
                       {2e-5, 2e-5, 2e-5});
  const auto qt = product(q, h, 3, 3, 3);
  std::vector<float> qtf(qt.begin(), qt.end());
  const auto back = product(qtf, q, 3, 3, 3, /*tb=*/true);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(back[i], h0[i], 1e-5) << i;
}

TEST(FrancisQr, AnExactZeroSplitsAndTheValuesFormStaysInsideItsBlocks) {
  const std::uint64_t n = 6;
  std::vector<float> h0 = hessenberg_matrix(n, 31);
  h0[3 * n + 2] = 0.0f;
  std::vector<float> h = h0;
  ASSERT_TRUE(la::eigen::francis_qr_values(h, n));
  EXPECT_EQ(h[3 * n + 2], 0.0f);
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 3; j < n; ++j) EXPECT_EQ(simd_test::bits(h[i * n + j]), simd_test::bits(h0[i * n + j]));
  expect_quasi_triangular(h, n);

  // The with-Q form updates the coupling block as a Schur form requires.
  std::vector<float> t = h0, q = identity(n);
  ASSERT_TRUE(la::eigen::francis_qr_with_q(t, q, n));
  const auto qt = product(q, t, n, n, n);
  const auto back = product(std::vector<float>(qt.begin(), qt.end()), q, n, n, n, true);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_NEAR(back[i], h0[i], 2e-5 * frobenius(h0)) << i;
}

TEST(FrancisQr, CyclicPermutationNeedsTheExceptionalShifts) {
  // The cyclic shift is orthogonal with all eigenvalues on the unit circle; the
  // standard shifts give it no progress.
  const std::uint64_t n = 5;
  std::vector<float> h(n * n, 0.0f);
  for (std::uint64_t i = 1; i < n; ++i) h[i * n + i - 1] = 1.0f;
  h[n - 1] = 1.0f;
  const std::vector<float> h0 = h;
  std::vector<float> q = identity(n);
  ASSERT_TRUE(la::eigen::francis_qr_with_q(h, q, n));
  expect_quasi_triangular(h, n);
  std::vector<std::complex<double>> roots;
  for (int k = 0; k < 5; ++k) roots.push_back(std::polar(1.0, 2 * M_PI * k / 5));
  expect_same_spectrum(block_eigenvalues(h, n), roots, std::vector<double>(5, 1e-5));
  EXPECT_LE(orthogonality_defect(q, n), 1e-6);
  const auto qt = product(q, h, n, n, n);
  const auto back = product(std::vector<float>(qt.begin(), qt.end()), q, n, n, n, true);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_NEAR(back[i], h0[i], 1e-5) << i;
}

TEST(FrancisQr, SameBitsOnEverySimdPath) {
  // 40 columns take the wide left update, whose fused row kernel rounds alike on all
  // paths; the rest of the iteration is scalar.
  const std::uint64_t n = 40;
  const std::vector<float> h0 = hessenberg_matrix(n, 41);
  std::vector<float> want_h, want_q;
  for (const auto path : {simd_test::SimdPath::portable, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
    if (!simd_test::force_path(path)) continue;
    std::vector<float> h = h0, q = identity(n);
    const bool ok = la::eigen::francis_qr_with_q(h, q, n).has_value();
    platform::restore_cpu_features();
    ASSERT_TRUE(ok) << simd_test::path_name(path);
    if (want_h.empty()) {
      want_h = h;
      want_q = q;
      expect_quasi_triangular(h, n);
    } else {
      EXPECT_TRUE(same_bits(h, want_h)) << simd_test::path_name(path);
      EXPECT_TRUE(same_bits(q, want_q)) << simd_test::path_name(path);
    }
  }
}

// The iteration as plainly stated: every reflector applied at once to whole rows and
// columns of H and to Q, one after the other. Deflation, shifts, start row and
// reflectors come from the library's own pieces; the left update is the library's.
struct PlainFrancis {
  std::vector<float> h, q;
  bool converged = true;
};

void plain_right(std::vector<float>& a, const la::eigen::BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                 std::uint64_t r0, std::uint64_t r1) {
  const float v0 = 1.0f;
  for (std::uint64_t j = r0; j <= r1; ++j) {
    float* row = a.data() + j * n + k;
    float p = (0.0f + v0 * row[0]) + g.v1 * row[1];
    if (g.order == 3) p = p + g.v2 * row[2];
    p = p * g.tau;
    row[0] = row[0] - v0 * p;
    row[1] = row[1] - g.v1 * p;
    if (g.order == 3) row[2] = row[2] - g.v2 * p;
  }
}

void plain_sweep(PlainFrancis& run, bool with_q, std::uint64_t lo, std::uint64_t hi, std::uint64_t n,
                 la::eigen::ShiftKind kind, la::eigen::BulgeContext& ctx) {
  std::vector<float>& h = run.h;
  const std::uint64_t first_row = with_q ? 0 : lo, last_col = with_q ? n - 1 : hi;
  const la::eigen::FrancisShifts shifts = la::eigen::francis_shifts(h, n, lo, hi, kind);
  std::uint64_t m = hi - 2;
  la::eigen::BulgeVector x = la::eigen::bulge_start_vector(h, n, m, shifts);
  for (; m > lo; --m) {
    const float lhs = (std::fabs(x.v1) + std::fabs(x.v2)) * std::fabs(h[m * n + m - 1]);
    const float diag =
        (std::fabs(h[(m - 1) * n + m - 1]) + std::fabs(h[m * n + m])) + std::fabs(h[(m + 1) * n + m + 1]);
    if (lhs <= (0x1p-23f * std::fabs(x.v0)) * diag) break;
    x = la::eigen::bulge_start_vector(h, n, m - 1, shifts);
  }
  for (std::uint64_t k = m; k + 1 <= hi; ++k) {
    const std::uint32_t order = k + 1 < hi ? 3 : 2;
    if (k > m) x = {h[k * n + k - 1], h[(k + 1) * n + k - 1], k + 2 <= hi ? h[(k + 2) * n + k - 1] : 0.0f};
    const auto g = la::eigen::bulge_reflector_generate(x, order, ctx.small, ctx.big);
    if (!g) continue;
    if (k > m) {
      h[k * n + k - 1] = g->beta;
      h[(k + 1) * n + k - 1] = 0.0f;
      if (order == 3) h[(k + 2) * n + k - 1] = 0.0f;
    } else if (m > lo) {
      h[k * n + k - 1] = (1.0f - g->tau) * h[k * n + k - 1];
    }
    la::eigen::apply_bulge_reflector(h, *g, k, n, k, last_col, ctx.workspace.span());
    plain_right(h, *g, k, n, first_row, std::min(k + order, hi));
    if (with_q) plain_right(run.q, *g, k, n, 0, n - 1);
  }
}

PlainFrancis plain_francis(std::vector<float> h, std::uint64_t n, bool with_q) {
  PlainFrancis run{std::move(h), with_q ? identity(n) : std::vector<float>{}};
  la::eigen::BulgeContext ctx = la::eigen::bulge_context(n);
  const float floor = la::eigen::deflation_floor(run.h, n);
  const std::uint64_t limit = la::eigen::qr_iteration_limit(n);
  for (std::uint64_t end = n;;) {
    const std::uint64_t hi = end - 1;
    for (std::uint64_t sweeps = 0;;) {
      std::uint64_t lo = 0;
      for (std::uint64_t k = hi; k >= 1; --k)
        if (la::eigen::hessenberg_deflation_test(run.h, n, k, 0x1p-23f, floor, sweeps >= 20)) {
          run.h[k * n + k - 1] = 0.0f;
          lo = k;
          break;
        }
      if (lo == hi) {
        if (end == 1) return run;
        end = hi;
        break;
      }
      if (lo + 1 == hi) {
        if (lo == 0) return run;
        end = lo;
        break;
      }
      if (++sweeps > limit) {
        run.converged = false;
        return run;
      }
      const la::eigen::ShiftKind kind = sweeps % 20 == 0   ? la::eigen::ShiftKind::exceptional_bottom
                                 : sweeps % 10 == 0 ? la::eigen::ShiftKind::exceptional_top
                                                    : la::eigen::ShiftKind::standard;
      plain_sweep(run, with_q, lo, hi, n, kind, ctx);
    }
  }
}

TEST(FrancisQr, SameBitsAsThePlainIteration) {
  // Long sweeps settle several groups of reflectors; the split matrix also has windows
  // that start below row 0, where the values-only form leaves the rows above alone.
  struct Case {
    const char* what;
    std::vector<float> h;
    std::uint64_t n;
  };
  std::vector<float> split = hessenberg_matrix(120, 62);
  split[61 * 120 + 60] = 0.0f;
  const Case cases[] = {
      {"random 40", hessenberg_matrix(40, 61), 40},
      {"random 150", hessenberg_matrix(150, 63), 150},
      {"split 120", split, 120},
  };
  for (const Case& c : cases) {
    const PlainFrancis values = plain_francis(c.h, c.n, false);
    const PlainFrancis schur = plain_francis(c.h, c.n, true);
    ASSERT_TRUE(values.converged && schur.converged) << c.what;
    for (const auto path :
         {simd_test::SimdPath::portable, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
      if (!simd_test::force_path(path)) continue;
      std::vector<float> h = c.h, t = c.h, q = identity(c.n);
      const bool ok = la::eigen::francis_qr_values(h, c.n).has_value() && la::eigen::francis_qr_with_q(t, q, c.n).has_value();
      platform::restore_cpu_features();
      SCOPED_TRACE(std::string(c.what) + ", " + simd_test::path_name(path));
      EXPECT_TRUE(ok);
      EXPECT_TRUE(same_bits(h, values.h));
      EXPECT_TRUE(same_bits(t, schur.h));
      EXPECT_TRUE(same_bits(q, schur.q));
    }
  }
}

TEST(FrancisQr, NonConvergenceReportsTheLimit) {
  // A NaN never deflates, so the window stalls until the sweep budget is spent.
  for (const auto& [n, limit] : {std::pair<std::uint64_t, std::uint64_t>{5, 300}, {11, 330}}) {
    std::vector<float> h = hessenberg_matrix(n, 51);
    h[2 * n + 2] = kNaN;
    const auto r = la::eigen::francis_qr_values(h, n);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<nusk::ConvergenceError>());
    const auto& e = r.error().as<nusk::ConvergenceError>();
    EXPECT_EQ(e.max_iters, limit);
    EXPECT_EQ(e.tol, 1.1920928955078125e-7);
    EXPECT_EQ(nusk::to_string(r.error()).rfind("Solver did not converge after " + std::to_string(limit) +
                                                   " iterations (residual ",
                                               0),
              0u);
    EXPECT_NE(nusk::to_string(r.error()).find("tolerance 0.00000011920928955078125)"), std::string::npos);
  }
}

}  // namespace
