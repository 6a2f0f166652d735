// Jacobi symmetric eigensolver: input checks, exact small cases, gating, NumPy's
// eigvalsh for sizes up to 256, the stopping rule and the budget of the blocked
// rotation process across its block edges and on graded, tied, reducible and clustered
// matrices, and its bits on every SIMD path.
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

// D·S·D with D = diag(2^e_i), e_i spread over ±12: thresholds next to large diagonal
// entries are far above those next to small ones.
std::vector<float> graded_matrix(std::uint64_t n, std::uint32_t seed) {
  std::vector<float> a = symmetric_matrix(n, seed);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      a[i * n + j] = std::ldexp(a[i * n + j], int((7 * i) % 25) - 12 + int((7 * j) % 25) - 12);
  return a;
}

// Small integers, symmetric: many entries of equal magnitude.
std::vector<float> tied_matrix(std::uint64_t n) {
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = float(int((i * j + i + j) % 5) - 2);
  return a;
}

// Two symmetric blocks whose indices interleave with the solver's own blocks: rows
// and columns below `split` hold the first, the others the second, and no entry joins
// them.
std::vector<float> reducible_matrix(std::uint64_t n, std::uint64_t split, std::uint32_t seed) {
  std::vector<float> a = symmetric_matrix(n, seed);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      if ((i < split) != (j < split)) a[i * n + j] = 0.0f;
  return a;
}

// Q·diag(λ)·Qᵀ rounded to f32, Q from the QR of a Gaussian matrix (in double), with
// eigenvalues in three clusters 1e-6 apart.
std::vector<float> clustered_matrix(std::uint64_t n, std::uint32_t seed) {
  std::vector<double> q(n * n);
  const std::vector<float> g = random_matrix(n, n, seed);
  for (std::uint64_t i = 0; i < n * n; ++i) q[i] = g[i];
  // Modified Gram–Schmidt on the columns, twice.
  for (int pass = 0; pass < 2; ++pass)
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t k = 0; k < j; ++k) {
        double d = 0.0;
        for (std::uint64_t i = 0; i < n; ++i) d += q[i * n + k] * q[i * n + j];
        for (std::uint64_t i = 0; i < n; ++i) q[i * n + j] -= d * q[i * n + k];
      }
      double norm = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) norm += q[i * n + j] * q[i * n + j];
      for (std::uint64_t i = 0; i < n; ++i) q[i * n + j] /= std::sqrt(norm);
    }
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::uint64_t k = 0; k < n; ++k) s += q[i * n + k] * (double(k % 3) - 1.0 + 1e-6 * double(k)) * q[j * n + k];
      a[i * n + j] = a[j * n + i] = float(s);
    }
  return a;
}

struct RotationCase {
  const char* what;
  std::vector<float> a;
  std::uint64_t n;
};

// Orders on both sides of the solver's block edges (24, 48: one and two blocks) and of
// a round with an empty place (an odd count of blocks), beside graded, tied, reducible,
// clustered and diagonal matrices.
std::vector<RotationCase> rotation_cases() {
  std::vector<float> nearly_diagonal = symmetric_matrix(50, 96);
  for (std::uint64_t i = 0; i < 50; ++i)
    for (std::uint64_t j = 0; j < 50; ++j) nearly_diagonal[i * 50 + j] *= i == j ? float(i + 1) : 1e-5f;
  std::vector<RotationCase> cases = {
      {"random 23", symmetric_matrix(23, 81), 23},
      {"random 24", symmetric_matrix(24, 82), 24},
      {"random 25", symmetric_matrix(25, 83), 25},
      {"random 49", symmetric_matrix(49, 84), 49},
      {"random 73 (three blocks, one alone each round)", symmetric_matrix(73, 85), 73},
      {"random 120", symmetric_matrix(120, 86), 120},
      {"graded 37", graded_matrix(37, 87), 37},
      {"graded 64", graded_matrix(64, 88), 64},
      {"tied 53", tied_matrix(53), 53},
      {"reducible 60 split at 30", reducible_matrix(60, 30, 89), 60},
      {"clustered 40", clustered_matrix(40, 90), 40},
      {"nearly diagonal 50", nearly_diagonal, 50},
  };
  return cases;
}

struct Rotated {
  std::vector<float> w, v;
  nusk::Result<void> outcome;
};

Rotated rotate(const std::vector<float>& a, std::uint64_t n, std::uint64_t budget) {
  Rotated r{a, identity(n), {}};
  r.outcome = la::eigen::jacobi_rotate_until_converged(r.w, n, kTol, budget, r.v);
  return r;
}

TEST(JacobiRotations, StopOnlyWhenNoEntryIsSignificant) {
  for (const RotationCase& c : rotation_cases()) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = c.n;
    const Rotated r = rotate(c.a, n, la::eigen::jacobi_rotation_budget(n));
    ASSERT_TRUE(r.outcome);
    // The stopping rule: the full walk finds no pivot in the final W, with the floor
    // from the input's norm.
    std::vector<float> scratch(n);
    const float floor = kTol * la::eigen::jacobi_frobenius_norm(c.a);
    EXPECT_FALSE(la::eigen::jacobi_select_pivot(r.w, n, kTol, floor, scratch).found);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t k = i + 1; k < n; ++k) ASSERT_EQ(bits(r.w[i * n + k]), bits(r.w[k * n + i])) << i << " " << k;
    // A = V·W·Vᵀ and VᵀV = I to a few units of n·eps.
    const double bound = 4.0 * double(n) * kEps;
    EXPECT_LE(orthogonality_defect(r.v, n), bound);
    const auto vw = product(r.v, r.w, n, n, n);
    std::vector<float> vw32(vw.begin(), vw.end());
    const auto back = product(vw32, r.v, n, n, n, true);
    double err = 0.0;
    for (std::uint64_t i = 0; i < n * n; ++i) err = std::max(err, std::fabs(back[i] - double(c.a[i])));
    EXPECT_LE(err, bound * frobenius(c.a));
  }
}

TEST(JacobiRotations, ReducibleBlocksStayApart) {
  // No rotation joins the two blocks: every column of V lies exactly within one.
  const std::uint64_t n = 60, split = 30;
  const Rotated r = rotate(reducible_matrix(n, split, 91), n, la::eigen::jacobi_rotation_budget(n));
  ASSERT_TRUE(r.outcome);
  for (std::uint64_t j = 0; j < n; ++j) {
    bool upper = false, lower = false;
    for (std::uint64_t i = 0; i < n; ++i) (i < split ? upper : lower) |= r.v[i * n + j] != 0.0f;
    EXPECT_NE(upper, lower) << "column " << j;
  }
}

TEST(JacobiRotations, TheBudgetBoundsTheRotationsAndStopsNoConvergingRun) {
  // The rotations are the same whatever the budget until it is reached, so a least
  // budget C exists: every budget from C on gives the unlimited run's bits, and C − 1
  // fails with the pivot left.
  for (const RotationCase& c : {rotation_cases()[3], rotation_cases()[6]}) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = c.n;
    const Rotated full = rotate(c.a, n, la::eigen::jacobi_rotation_budget(n));
    ASSERT_TRUE(full.outcome);
    std::uint64_t lo = 0, hi = la::eigen::jacobi_rotation_budget(n);  // lo fails, hi succeeds
    while (hi - lo > 1) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      (rotate(c.a, n, mid).outcome ? hi : lo) = mid;
    }
    const Rotated enough = rotate(c.a, n, hi);
    ASSERT_TRUE(enough.outcome);
    EXPECT_TRUE(same_bits(enough.w, full.w));
    EXPECT_TRUE(same_bits(enough.v, full.v));
    for (const std::uint64_t budget : {hi - 1, std::uint64_t{1}}) {
      const Rotated short_run = rotate(c.a, n, budget);
      ASSERT_FALSE(short_run.outcome);
      const auto& e = short_run.outcome.error().as<nusk::ConvergenceError>();
      EXPECT_EQ(e.max_iters, budget);
      EXPECT_EQ(e.tol, double(kTol));
      EXPECT_GT(e.residual, 0.0);
      EXPECT_LE(e.residual, 1.0);
    }
  }
}

TEST(JacobiRotations, SameBitsOnEverySimdPath) {
  for (const RotationCase& c : rotation_cases()) {
    std::vector<Rotated> runs;
    for (const auto path :
         {simd_test::SimdPath::portable, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
      if (!simd_test::force_path(path)) continue;
      runs.push_back(rotate(c.a, c.n, la::eigen::jacobi_rotation_budget(c.n)));
      platform::restore_cpu_features();
      SCOPED_TRACE(std::string(c.what) + ", " + simd_test::path_name(path));
      EXPECT_TRUE(runs.back().outcome);
      EXPECT_TRUE(same_bits(runs.back().w, runs.front().w));
      EXPECT_TRUE(same_bits(runs.back().v, runs.front().v));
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
