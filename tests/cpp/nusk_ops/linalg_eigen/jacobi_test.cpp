// Jacobi symmetric eigensolver: input checks, exact small cases, gating, NumPy's
// eigvalsh for sizes up to 256, and the pivot sequence of the row-maximum search
// against a plain walk of the whole upper triangle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eigen_support.hpp"
#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"

namespace {

using namespace eigen_test;
namespace la = nusk_ops::application::linalg;

constexpr float kTol = 0x1p-23f;  // what the device round trips pass

nusk::ArrayView view2(const std::vector<float>& a, std::uint64_t n) { return view_of(a, n, n); }

std::string error_text(const std::vector<float>& a, std::uint64_t n, float tol) {
  const auto r = la::eigen::symmetric_eigen_jacobi(view2(a, n), tol);
  return r ? std::string("ok") : nusk::to_string(r.error());
}

TEST(JacobiInput, ChecksInOrder) {
  const std::string bad_tol = "Invalid input: eigensolver tolerance must be finite and non-negative";
  const std::vector<float> sym3 = {2, 1, 0, 1, 2, 1, 0, 1, 2};
  struct Case {
    const char* what;
    std::vector<float> a;
    std::uint64_t n;
    float tol;
    std::string text;
  };
  std::vector<float> nan12 = sym3, inf_first = sym3, asym = sym3;
  nan12[1 * 3 + 2] = kNaN;
  inf_first[2 * 3 + 0] = kInf;
  inf_first[2 * 3 + 1] = kNaN;
  const Case cases[] = {
      {"tolerance checked first, even for n = 0", {}, 0, kNaN, bad_tol},
      {"-0 accepted", sym3, 3, -0.0f, "ok"},
      {"tiny negative", sym3, 3, -1e-30f, bad_tol},
      {"negative", sym3, 3, -1e-9f, bad_tol},
      {"+inf", sym3, 3, kInf, bad_tol},
      {"-inf", sym3, 3, -kInf, bad_tol},
      {"NaN before the entries", nan12, 3, kNaN, bad_tol},
      {"NaN at (1, 2)", nan12, 3, kTol, "Invalid input: symmetric eigensolver input has a non-finite entry at (1, 2)"},
      {"first non-finite in row-major order", inf_first, 3, kTol,
       "Invalid input: symmetric eigensolver input has a non-finite entry at (2, 0)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.a, c.n, c.tol), c.text) << c.what;

  const std::vector<float> wide(6, 0.0f);
  EXPECT_EQ(la::eigen::symmetric_eigen_jacobi(view_of(wide, 2, 3), kTol).error(),
            nusk::NuskError(nusk::ShapeMismatch{{2, 3}, {2, 2}}));
}

TEST(JacobiInput, SymmetryToleranceScalesWithTheNorm) {
  // Pairs are visited row by row: (0, 3) comes before (1, 2).
  std::vector<float> a(16, 0.0f);
  a[0 * 4 + 3] = 0.5f;
  a[1 * 4 + 2] = 0.5f;
  EXPECT_EQ(error_text(a, 4, kTol), "Invalid input: symmetric eigensolver input is not symmetric at (0, 3)");

  // ‖A‖_F = 1: an asymmetry of 1e-3 is refused. At n = 3, δ = 5·2^-23·‖A‖_F: here
  // ‖A‖_F ≈ 1.17, so an asymmetry of 2^-22 passes and the lower triangle is replaced by
  // the upper one.
  const float r = 1.0f / std::sqrt(3.0f);
  std::vector<float> near = {r, 0.0f, 0.0f, 1e-3f, r, 0.0f, 0.0f, 0.0f, r};
  EXPECT_EQ(error_text(near, 3, kTol), "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)");

  const std::vector<float> upper = {0.5f, 0.25f, 0.125f, 0.25f, 0.5f, 0.375f, 0.125f, 0.375f, 0.5f};
  std::vector<float> lopsided = upper;
  lopsided[1 * 3 + 0] += 0x1p-22f;
  lopsided[2 * 3 + 1] -= 0x1p-22f;
  ASSERT_NE(lopsided, upper);
  const auto got = la::eigen::symmetric_eigen_jacobi(view2(lopsided, 3), kTol);
  const auto want = la::eigen::symmetric_eigen_jacobi(view2(upper, 3), kTol);
  ASSERT_TRUE(got && want);
  EXPECT_TRUE(same_bits(got->eigenvalues, want->eigenvalues));
  EXPECT_TRUE(same_bits(got->eigenvectors.data, want->eigenvectors.data));
}

TEST(JacobiInput, SymmetryCheckHoldsAtEveryScale) {
  // A 4 × 4 antisymmetric matrix: at 2e38 its Frobenius norm overflows f32, which once
  // made the tolerance +inf and let any asymmetry through.
  auto antisymmetric = [](float s) {
    std::vector<float> a(16, 0.0f);
    for (std::uint64_t i = 0; i < 4; ++i)
      for (std::uint64_t k = i + 1; k < 4; ++k) {
        a[i * 4 + k] = s;
        a[k * 4 + i] = -s;
      }
    return a;
  };
  // Two 2 × 2 blocks [[0, s], [s, 0]]: eigenvalues ±s, in range.
  auto symmetric = [](float s) {
    std::vector<float> a(16, 0.0f);
    a[0 * 4 + 1] = a[1 * 4 + 0] = s;
    a[2 * 4 + 3] = a[3 * 4 + 2] = -s;
    return a;
  };
  const std::string refused = "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)";
  struct Case {
    const char* what;
    std::vector<float> a;
    std::string text;
  };
  const Case cases[] = {
      {"antisymmetric at 2e38", antisymmetric(2e38f), refused},
      {"antisymmetric at 1e-30", antisymmetric(1e-30f), refused},
      {"antisymmetric among subnormals", antisymmetric(1e-44f), refused},
      {"symmetric at 2e38", symmetric(2e38f), "ok"},
      {"symmetric at the largest finite value", symmetric(std::numeric_limits<float>::max()), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.a, 4, kTol), c.text) << c.what;
  const auto big = la::eigen::symmetric_eigen_jacobi(view2(symmetric(2e38f), 4), kTol);
  ASSERT_TRUE(big);
  const float want[] = {-2e38f, -2e38f, 2e38f, 2e38f};
  ASSERT_EQ(big->eigenvalues.size(), 4u);
  // One rotation per block: a few roundings of the unit.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(big->eigenvalues[i] / want[i], 1.0f, 4e-7f) << i;
}

TEST(JacobiBudget, GrowsWithTheSquareAndSaturates) {
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(0), 1u);
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(1), 32u);
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(3), 288u);
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(std::uint64_t{1} << 29), std::uint64_t{1} << 63);
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(std::uint64_t{1} << 30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(la::eigen::jacobi_rotation_budget(std::uint64_t{1} << 33), std::numeric_limits<std::uint64_t>::max());
}

TEST(JacobiValues, SmallExactCases) {
  struct Case {
    const char* what;
    std::vector<float> a;
    std::vector<float> values;
    std::vector<float> vectors;
  };
  const Case cases[] = {
      {"empty", {}, {}, {}},
      {"1 × 1", {-7.5f}, {-7.5f}, {1.0f}},
      {"diagonal, sorted with its unit vectors", {3, 0, 0, 0, 1, 0, 0, 0, 2}, {1, 2, 3}, {0, 0, 1, 1, 0, 0, 0, 1, 0}},
      {"equal eigenvalues keep their order", {2, 0, 0, 2}, {2, 2}, {1, 0, 0, 1}},
      {"zero matrix", std::vector<float>(9, 0.0f), {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = c.values.size();
    const auto r = la::eigen::symmetric_eigen_jacobi(view2(c.a, n), kTol);
    ASSERT_TRUE(r);
    EXPECT_TRUE(same_bits(r->eigenvalues, c.values));
    EXPECT_EQ(r->eigenvectors.layout.shape, (std::array<std::uint64_t, 2>{n, n}));
    EXPECT_TRUE(same_bits(r->eigenvectors.data, c.vectors));
  }
}

TEST(JacobiValues, OneRotationForTwoByTwo) {
  // θ = π/4: eigenvalues 1 and 3 with vectors (1, −1)/√2 and (1, 1)/√2.
  const std::vector<float> a = {2, 1, 1, 2};
  const auto r = la::eigen::symmetric_eigen_jacobi(view2(a, 2), kTol);
  ASSERT_TRUE(r);
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(r->eigenvalues[0], 1.0f, 4 * kEps);
  EXPECT_NEAR(r->eigenvalues[1], 3.0f, 8 * kEps);
  const std::vector<float>& v = r->eigenvectors.data;
  EXPECT_NEAR(v[0], h, 2 * kEps);
  EXPECT_NEAR(v[2], -h, 2 * kEps);
  EXPECT_NEAR(v[1], h, 2 * kEps);
  EXPECT_NEAR(v[3], h, 2 * kEps);
}

TEST(JacobiValues, ExtremeMagnitudesAreGated) {
  const std::vector<float> a = {2, 1, 0.5f, 1, -3, 0.25f, 0.5f, 0.25f, 1};
  const auto base = la::eigen::symmetric_eigen_jacobi(view2(a, 3), kTol);
  ASSERT_TRUE(base);
  for (const int e : {120, -120}) {
    std::vector<float> s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) s[i] = std::ldexp(a[i], e);
    const auto r = la::eigen::symmetric_eigen_jacobi(view2(s, 3), kTol);
    ASSERT_TRUE(r) << e;
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(std::ldexp(r->eigenvalues[i], -e), base->eigenvalues[i], 16 * kEps * 4) << e << " " << i;
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r->eigenvectors.data[i], base->eigenvectors.data[i], 16 * kEps) << e;
  }
  // Eigenvalues 6e38 and 0: the gate scales down, the rescaled largest one overflows.
  const std::vector<float> huge(4, 3e38f);
  const auto r = la::eigen::symmetric_eigen_jacobi(view2(huge, 2), kTol);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), nusk::NuskError(nusk::Overflow{"Jacobi eigensolver: an eigenvalue exceeds the scalar range"}));
}

class JacobiAgainstNumpy : public ::testing::TestWithParam<SymmetricCase> {};

TEST_P(JacobiAgainstNumpy, EigenpairsAndOrder) {
  const SymmetricCase& c = GetParam();
  const std::uint64_t n = c.n;
  const std::vector<float> a = symmetric_matrix(n, c.seed);
  const auto r = la::eigen::symmetric_eigen_jacobi(view2(a, n), kTol);
  ASSERT_TRUE(r) << nusk::to_string(r.error());
  const std::vector<float>& lambda = r->eigenvalues;
  const std::vector<float>& v = r->eigenvectors.data;
  // Each rotation is backward stable; the accumulated error stays a small multiple of
  // n·eps·‖A‖_F (observed up to 0.6·n·eps). Weyl's theorem carries that bound over to
  // every eigenvalue, and ‖A·V − V·Λ‖ and VᵀV − I stay within it too.
  const double bound = 4.0 * double(n) * kEps;
  const double norm = frobenius(a);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) {
      EXPECT_LE(lambda[i - 1], lambda[i]);
    }
    EXPECT_NEAR(lambda[i], c.values[i], bound * norm) << i;
  }
  EXPECT_LE(orthogonality_defect(v, n), bound);
  const auto av = product(a, v, n, n, n);
  double err = 0.0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const double d = av[i * n + j] - double(v[i * n + j]) * lambda[j];
      err += d * d;
    }
  EXPECT_LE(std::sqrt(err), bound * norm);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, JacobiAgainstNumpy, ::testing::ValuesIn(kSymmetricCases),
                         [](const ::testing::TestParamInfo<SymmetricCase>& info) {
                           return "n" + std::to_string(info.param.n);
                         });

// The rotation loop as the plain method states it: a full walk of the upper triangle
// for every pivot. Counts the searches in which the overall largest entry failed its
// threshold while a smaller one passed.
struct PlainRun {
  std::vector<float> w, v;
  std::uint64_t rotations = 0;
  std::uint64_t largest_failed = 0;
};

PlainRun plain_jacobi(std::vector<float> w, std::uint64_t n, float tol) {
  PlainRun run{std::move(w), identity(n)};
  const float floor = tol * la::eigen::jacobi_frobenius_norm(run.w);
  auto thr = [&](std::uint64_t i, std::uint64_t k) {
    return tol * std::max(std::sqrt(std::fabs(run.w[i * n + i])) * std::sqrt(std::fabs(run.w[k * n + k])), floor);
  };
  for (;;) {
    float best = 0.0f, top = 0.0f;
    std::uint64_t p = 0, q = 0, tp = 0, tq = 0;
    bool found = false;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t k = i + 1; k < n; ++k) {
        const float m = std::fabs(run.w[i * n + k]);
        if (m > top) {
          top = m;
          tp = i;
          tq = k;
        }
        if (best >= m || !(m > thr(i, k))) continue;
        best = m;
        p = i;
        q = k;
        found = true;
      }
    if (!found) return run;
    if (tp != p || tq != q) ++run.largest_failed;
    ++run.rotations;
    std::vector<float>& a = run.w;
    const float app = a[p * n + p], aqq = a[q * n + q], apq = a[p * n + q];
    const float theta = 0.5f * std::atan2(apq + apq, aqq - app);
    const float c = std::cos(theta), s = std::sin(theta);
    for (std::uint64_t j = 0; j < n; ++j) {
      if (j == p || j == q) continue;
      const float x = a[j * n + p], y = a[j * n + q];
      a[j * n + p] = a[p * n + j] = c * x - s * y;
      a[j * n + q] = a[q * n + j] = c * y + s * x;
    }
    const float c2 = c * c, s2 = s * s, t = apq * ((c * s) * 2.0f);
    a[p * n + p] = aqq * s2 + (app * c2 - t);
    a[q * n + q] = c2 * aqq + (s2 * app + t);
    a[p * n + q] = a[q * n + p] = 0.0f;
    for (std::uint64_t j = 0; j < n; ++j) {
      const float x = run.v[j * n + p], y = run.v[j * n + q];
      run.v[j * n + p] = c * x - s * y;
      run.v[j * n + q] = c * y + s * x;
    }
  }
}

// D·S·D with D = diag(2^e_i), e_i spread over ±12: thresholds next to large diagonal
// entries are far above those next to small ones.
std::vector<float> graded_matrix(std::uint64_t n, std::uint32_t seed) {
  std::vector<float> a = symmetric_matrix(n, seed);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      a[i * n + j] = std::ldexp(a[i * n + j], int((7 * i) % 25) - 12 + int((7 * j) % 25) - 12);
  return a;
}

// Small integers, symmetric: many entries of equal magnitude, so the pivot search
// meets ties between rows and within a row over and over (first in row-major order
// wins).
std::vector<float> tied_matrix(std::uint64_t n) {
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = float(int((i * j + i + j) % 5) - 2);
  return a;
}

// The first rotation, in the plane (2, 3) at 45 degrees, gives W[0][3] exactly the
// value that W[0][5] holds, row 0's largest entry and then the largest of all: the next
// pivot is (0, 3), the first of the two in row-major order, not (0, 5).
std::vector<float> tie_after_rotation() {
  const float theta = 0.5f * std::atan2(20.0f, 0.0f);
  const float c = std::cos(theta), s = std::sin(theta);
  const float y = c * 4.0f + s * 3.0f;
  std::vector<float> a = {
      1.0f, 0.5f, 3.0f,  4.0f,  0.25f, y,     //
      0.5f, 1.0f, 0.1f,  0.2f,  0.3f,  0.4f,  //
      3.0f, 0.1f, 1.0f,  10.0f, 0.15f, 0.35f,  //
      4.0f, 0.2f, 10.0f, 1.0f,  0.45f, 0.05f,  //
      0.25f, 0.3f, 0.15f, 0.45f, 1.0f,  0.2f,  //
      y,    0.4f, 0.35f, 0.05f, 0.2f,  1.0f};
  return a;
}

TEST(JacobiPivotSearch, SameRotationsAsTheFullWalk) {
  struct Case {
    const char* what;
    std::vector<float> a;
    std::uint64_t n;
  };
  const Case cases[] = {
      {"random 17", symmetric_matrix(17, 81), 17},
      {"random 64", symmetric_matrix(64, 82), 64},
      {"graded 17", graded_matrix(17, 83), 17},
      {"graded 64", graded_matrix(64, 84), 64},
      {"tied 40", tied_matrix(40), 40},
      {"tie after a rotation", tie_after_rotation(), 6},
  };
  std::uint64_t largest_failed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlainRun want = plain_jacobi(c.a, c.n, kTol);
    std::vector<float> w = c.a, v = identity(c.n);
    ASSERT_TRUE(la::eigen::jacobi_rotate_until_converged(w, c.n, kTol, la::eigen::jacobi_rotation_budget(c.n), v));
    // Every rotation rounds differently, so equal bits mean equal (p, q) sequences.
    EXPECT_TRUE(same_bits(w, want.w));
    EXPECT_TRUE(same_bits(v, want.v));
    largest_failed += want.largest_failed;

    // A budget one short of the plain run's count fails, reporting the pivot left.
    std::vector<float> w2 = c.a, v2 = identity(c.n);
    const auto r = la::eigen::jacobi_rotate_until_converged(w2, c.n, kTol, want.rotations - 1, v2);
    ASSERT_FALSE(r);
    const auto& e = r.error().as<nusk::ConvergenceError>();
    EXPECT_EQ(e.max_iters, want.rotations - 1);
    EXPECT_EQ(e.tol, double(kTol));
    EXPECT_GT(e.residual, 0.0);
  }
  // The graded cases exercise the fallback: the largest entry fails its threshold.
  EXPECT_GT(largest_failed, 0u);
}

TEST(JacobiPivotSearch, SameRotationsOnEverySimdPath) {
  // Orders off the lane width with every remainder modulo four (the side of the
  // AVX-512 path's tiles), so that the last blocks end inside a tile.
  struct Case {
    const char* what;
    std::vector<float> a;
    std::uint64_t n;
  };
  const Case cases[] = {
      {"graded 37", graded_matrix(37, 85), 37},
      {"random 67", symmetric_matrix(67, 87), 67},
      {"random 120", symmetric_matrix(120, 86), 120},
      {"tied 53", tied_matrix(53), 53},
      {"tie after a rotation", tie_after_rotation(), 6},
  };
  for (const Case& c : cases) {
    const PlainRun want = plain_jacobi(c.a, c.n, kTol);
    for (const auto path :
         {simd_test::SimdPath::portable, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
      if (!simd_test::force_path(path)) continue;
      std::vector<float> w = c.a, v = identity(c.n);
      const bool ok = la::eigen::jacobi_rotate_until_converged(w, c.n, kTol, la::eigen::jacobi_rotation_budget(c.n), v).has_value();
      platform::restore_cpu_features();
      SCOPED_TRACE(std::string(c.what) + ", " + simd_test::path_name(path));
      EXPECT_TRUE(ok);
      EXPECT_TRUE(same_bits(w, want.w));
      EXPECT_TRUE(same_bits(v, want.v));
    }
  }
}

TEST(JacobiPivotSearch, PlainSelectionRule) {
  // The largest entry (0, 1) sits between two large diagonal entries and fails
  // tol·√(|a00|·|a11|); the smaller (2, 3) between small ones passes. Ties keep the
  // first entry of the walk.
  const float tol = 0.5f;
  const std::vector<float> w = {
      100, 30, 0, 0,  //
      30, 100, 0, 0,  //
      0, 0, 1, 1,     //
      0, 0, 1, 1};
  std::vector<float> scratch(4);
  const auto p = la::eigen::jacobi_select_pivot(w, 4, tol, 0.0f, scratch);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.p, 2u);
  EXPECT_EQ(p.q, 3u);
  EXPECT_EQ(p.magnitude, 1.0f);
  const std::vector<float> tie = {1, 2, 2, 2, 1, 0, 2, 0, 1};
  const auto t = la::eigen::jacobi_select_pivot(tie, 3, tol, 0.0f, scratch);
  EXPECT_EQ(t.p, 0u);
  EXPECT_EQ(t.q, 1u);
  // Beside a zero diagonal only the floor sets the threshold: small entries there
  // count as converged instead of being rotated forever.
  const std::vector<float> zero_diag = {0, 1e-3f, 1e-3f, 0};
  EXPECT_TRUE(la::eigen::jacobi_select_pivot(zero_diag, 2, tol, 0.0f, scratch).found);
  EXPECT_FALSE(la::eigen::jacobi_select_pivot(zero_diag, 2, tol, 1e-2f, scratch).found);
}

}  // namespace
