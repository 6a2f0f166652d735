// Bunch–Kaufman: every pivot branch on exact small cases, the symmetry rule shared with
// the eigensolver, pivots and D against SciPy's LDLᵀ, P·A·Pᵀ = L·D·Lᵀ residuals, and
// identical bits on every SIMD path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"
#include "nusk_ops/application/linalg/factor/bunch_kaufman.hpp"

namespace {

#include "scipy_fixtures.inc"

using namespace factor_test;
using nusk_ops::application::linalg::factor::bunch_kaufman_d;
using nusk_ops::application::linalg::factor::bunch_kaufman_decompose;
using nusk_ops::application::linalg::factor::bunch_kaufman_l;
using nusk_ops::application::linalg::factor::bunch_kaufman_pivot_2x2;
using nusk_ops::application::linalg::factor::BunchKaufmanFactors;
using simd_test::same_bits;

struct BkCase {
  const char* name;
  std::uint64_t n;
  std::vector<float> a;
  std::vector<float> l, d;
  std::vector<std::uint64_t> perm;
  std::vector<std::uint8_t> markers;
};

TEST(BunchKaufman, PivotBranchesExactly) {
  const std::vector<BkCase> cases = {
      {"empty", 0, {}, {}, {}, {}, {}},
      {"one zero", 1, {0}, {1}, {0}, {0}, {0}},
      {"one negative", 1, {-3.5f}, {1}, {-3.5f}, {0}, {0}},
      // |a(k,k)| ≥ α·λ: plain 1 × 1 steps.
      {"definite", 2, {4, 2, 2, 3}, {1, 0, 0.5f, 1}, {4, 0, 0, 2}, {0, 1}, {0, 0}},
      // λ = 0: the zero pivot is taken without a division.
      {"zero column", 2, {0, 0, 0, 5}, {1, 0, 0, 1}, {0, 0, 0, 5}, {0, 1}, {0, 0}},
      {"zero matrix", 3, std::vector<float>(9, 0.0f), {1, 0, 0, 0, 1, 0, 0, 0, 1}, std::vector<float>(9, 0.0f),
       {0, 1, 2}, {0, 0, 0}},
      // Every 1 × 1 test fails: one 2 × 2 block with r = k + 1.
      {"2x2 in place", 2, {0, 1, 1, 0}, {1, 0, 0, 1}, {0, 1, 1, 0}, {0, 1}, {1, 0}},
      // Step 0 passes the second test (|a(k,k)|·σ ≥ λ·(λ·α)); step 1 is a 2 × 2 block.
      {"second test then 2x2", 3, {1, 2, 0, 2, 0, 10, 0, 10, 0}, {1, 0, 0, 2, 1, 0, 0, 0, 1},
       {1, 0, 0, 0, -4, 10, 0, 10, 0}, {0, 1, 2}, {0, 1, 0}},
      // |a(r,r)| ≥ α·σ: rows and columns 0 and 1 trade places, then a 1 × 1 step.
      {"interchange then 1x1", 3, {0, 1, 0, 1, 5, 0, 0, 0, 1}, {1, 0, 0, 0.2f, 1, 0, 0, 0, 1},
       {5, 0, 0, 0, -0.2f, 0, 0, 0, 1}, {1, 0, 2}, {0, 0, 0}},
      // r = 2 ≠ k + 1: rows and columns 1 and 2 trade places before the 2 × 2 block.
      {"interchange then 2x2", 3, {0, 0.5f, 1, 0.5f, 3, 0, 1, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0.5f, 1},
       {0, 1, 0, 1, 0, 0, 0, 0, 3}, {0, 2, 1}, {1, 0, 0}},
      // At 1e-30, λ·(λ·α) and e² underflow to zero if formed unscaled.
      {"2x2 at 1e-30", 2, {0, 1e-30f, 1e-30f, 0}, {1, 0, 0, 1}, {0, 1e-30f, 1e-30f, 0}, {0, 1}, {1, 0}},
      // A 2 × 2 block 2^-90 below the first pivot: λ·(λ·α) and e² underflow to zero, so
      // formed unscaled the second test would take the zero pivot and divide by it.
      {"2x2 far below the first pivot", 3, {1, 0, 0, 0, 0, 0x1p-90f, 0, 0x1p-90f, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1},
       {1, 0, 0, 0, 0, 0x1p-90f, 0, 0x1p-90f, 0}, {0, 1, 2}, {0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = bunch_kaufman_decompose(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->n, c.n);
    EXPECT_TRUE(same_bits(f->l, c.l));
    EXPECT_TRUE(same_bits(f->d, c.d));
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->markers, c.markers);
    const auto l = bunch_kaufman_l(*f);
    const auto d = bunch_kaufman_d(*f);
    EXPECT_EQ(l.layout.shape, (std::array<std::uint64_t, 2>{c.n, c.n}));
    EXPECT_EQ(d.layout.shape, (std::array<std::uint64_t, 2>{c.n, c.n}));
    EXPECT_TRUE(same_bits(l.data, c.l));
    EXPECT_TRUE(same_bits(d.data, c.d));
  }
}

TEST(BunchKaufman, SymmetryRuleIsTheEigensolvers) {
  // One rule for both symmetric factorisations: sweep an asymmetry across the shared
  // tolerance f32(n + 2)·2^-23·‖A‖_F; each side accepts exactly what the other does, and
  // the sweep crosses the boundary.
  bool accepted = false, refused = false;
  for (int step = 0; step <= 64; ++step) {
    const float gap = std::ldexp(float(step), -23 - 3);  // 0 … 8·2^-23
    const std::vector<float> a = {1, 0.5f, 0.5f + gap, 1};
    SCOPED_TRACE(gap);
    const bool bk = bunch_kaufman_decompose(view_of(a, 2, 2)).has_value();
    const bool jacobi = nusk_ops::application::linalg::eigen::symmetric_eigen_jacobi(view_of(a, 2, 2), 0x1p-23f).has_value();
    EXPECT_EQ(bk, jacobi);
    accepted |= bk;
    refused |= !bk;
  }
  EXPECT_TRUE(accepted && refused);
  auto refusal = bunch_kaufman_decompose(view_of({2, 1, 1.5f, 3}, 2, 2));
  EXPECT_EQ(error_text(refusal), "Storage error: Bunch-Kaufman requires a symmetric matrix");
}

TEST(BunchKaufman, FactorsTheLowerTriangleOfAnAcceptedAsymmetry) {
  // Entries above the diagonal one unit in the last place off: the factors are those of
  // the lower triangle mirrored, bit for bit.
  const std::uint64_t n = 40;
  const auto a = random_symmetric(n, 5);
  auto skewed = a;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; j += 3) skewed[i * n + j] = std::nextafter(a[i * n + j], 2.0f);
  auto want = bunch_kaufman_decompose(view_of(a, n, n));
  auto got = bunch_kaufman_decompose(view_of(skewed, n, n));
  ASSERT_TRUE(want.has_value() && got.has_value()) << error_text(got);
  EXPECT_TRUE(same_bits(got->l, want->l));
  EXPECT_TRUE(same_bits(got->d, want->d));
  EXPECT_EQ(got->perm, want->perm);
}

TEST(BunchKaufman, SingularTwoByTwoPivotStep) {
  std::vector<float> w = {1, 1, 0, 1, 1, 0, 0, 0, 1}, l(9, 0.0f), d(9, 0.0f);
  std::vector<std::uint8_t> markers(3, 0);
  auto r = bunch_kaufman_pivot_2x2(w, l, d, markers, 0, 3);
  EXPECT_EQ(error_text(r), "Storage error: Bunch-Kaufman encountered a singular 2x2 pivot");
}

TEST(BunchKaufman, PivotsAndDMatchScipy) {
  for (const auto& c : scipy_ldl_cases()) {
    SCOPED_TRACE(c.n);
    auto f = bunch_kaufman_decompose(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->markers, c.markers);
    // LAPACK updates in another order; D of these small integer matrices agrees to a
    // few ulps of its own size.
    const double scale = norm1(to_f64(c.d), c.n, c.n);
    for (std::size_t i = 0; i < c.d.size(); ++i) EXPECT_NEAR(f->d[i], c.d[i], 64 * kEps * scale) << i;
  }
}

// L·D·Lᵀ in f64 against P·A·Pᵀ, plus the structure the record promises.
void expect_factors_reconstruct(const std::vector<float>& a, std::uint64_t n, const BunchKaufmanFactors& f) {
  ASSERT_TRUE(is_permutation(f.perm));
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(f.l[i * n + i], 1.0f);
    for (std::uint64_t j = i + 1; j < n; ++j) EXPECT_EQ(f.l[i * n + j], 0.0f);
  }
  for (std::uint64_t k = 0; k < n; ++k) {
    const bool block = f.markers[k] == 1;
    if (block) {
      ASSERT_LT(k + 1, n);
      EXPECT_EQ(f.d[k * n + k + 1], f.d[(k + 1) * n + k]);
      EXPECT_EQ(f.l[(k + 1) * n + k], 0.0f);
    }
    for (std::uint64_t j = 0; j < n; ++j) {
      const bool in_block = j == k || (block && j == k + 1) || (k > 0 && f.markers[k - 1] == 1 && j == k - 1);
      if (!in_block) {
        EXPECT_EQ(f.d[k * n + j], 0.0f) << k << "," << j;
      }
    }
  }
  const Dense l = to_f64(f.l);
  const Dense ldlt = matmul(matmul(l, to_f64(f.d), n, n, n), transpose(l, n, n), n, n, n);
  const Dense pap = permuted(to_f64(a), n, f.perm, f.perm);
  // Bunch–Kaufman's element growth is bounded but larger than LU's; the LAPACK test
  // threshold still holds comfortably on random matrices.
  EXPECT_LT(residual_ratio(ldlt, pap, n, n, n), kResidualThreshold);
}

TEST(BunchKaufman, ReconstructsPermutedInput) {
  bool saw_interchange = false, saw_block = false;
  for (std::uint64_t n : reconstruction_sizes()) {
    SCOPED_TRACE(n);
    const auto a = random_symmetric(n, 60 + std::uint32_t(n));
    auto f = bunch_kaufman_decompose(view_of(a, n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    expect_factors_reconstruct(a, n, *f);
    saw_interchange |= f->perm != identity_perm(n);
    for (auto m : f->markers) saw_block |= m == 1;
  }
  // The random inputs reach the interchange and 2 × 2 branches (and so the exchange
  // of finished L columns).
  EXPECT_TRUE(saw_interchange);
  EXPECT_TRUE(saw_block);
}

TEST(BunchKaufman, DiagonallyDominantTakesNoInterchange) {
  const std::uint64_t n = 9;
  auto a = random_symmetric(n, 11);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] = (i % 2 ? -1.0f : 1.0f) * float(n + 1);
  auto f = bunch_kaufman_decompose(view_of(a, n, n));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->perm, identity_perm(n));
  EXPECT_EQ(f->markers, std::vector<std::uint8_t>(n, 0));
  expect_factors_reconstruct(a, n, *f);
}

TEST(BunchKaufman, PowerOfTwoScaleChangesOnlyD) {
  // A·2^s factors into the same L and permutation and D·2^s, bit for bit, wherever no
  // entry of the elimination leaves the normal range: the pivot test and the 2 × 2
  // pivot, whose products of two entries overflow from 2^64 and underflow below 2^-63,
  // work in units of a power of two near the pivot column's largest entry.
  const std::uint64_t n = 40;
  const std::uint64_t half = n / 2;
  const auto b = random_matrix(half, half, 21);
  std::vector<float> saddle(n * n, 0.0f);  // [[0, B], [Bᵀ, 0]]: 2 × 2 pivots throughout
  for (std::uint64_t i = 0; i < half; ++i)
    for (std::uint64_t j = 0; j < half; ++j) saddle[i * n + half + j] = saddle[(half + j) * n + i] = b[i * half + j];
  const std::vector<std::pair<const char*, std::vector<float>>> inputs = {{"random", random_symmetric(n, 20)},
                                                                         {"saddle point", saddle}};
  for (const auto& [name, a] : inputs) {
    auto plain = bunch_kaufman_decompose(view_of(a, n, n));
    ASSERT_TRUE(plain.has_value()) << error_text(plain);
    for (int s : {-100, -64, 64, 70, 120}) {
      SCOPED_TRACE(std::string(name) + " at 2^" + std::to_string(s));
      std::vector<float> scaled = a;
      for (float& x : scaled) x = std::ldexp(x, s);
      auto f = bunch_kaufman_decompose(view_of(scaled, n, n));
      ASSERT_TRUE(f.has_value()) << error_text(f);
      std::vector<float> d = f->d;
      for (float& x : d) x = std::ldexp(x, -s);
      EXPECT_TRUE(same_bits(f->l, plain->l));
      EXPECT_TRUE(same_bits(d, plain->d));
      EXPECT_EQ(f->perm, plain->perm);
      EXPECT_EQ(f->markers, plain->markers);
    }
  }
}

class BunchKaufmanPaths : public simd_test::PathTest {};

TEST_P(BunchKaufmanPaths, FactorsAreTheSameOnEveryPath) {
  for (std::uint64_t n : {33u, 100u}) {
    SCOPED_TRACE(n);
    const auto a = random_symmetric(n, 77 + std::uint32_t(n));
    auto f = bunch_kaufman_decompose(view_of(a, n, n));
    ASSERT_TRUE(f.has_value());
    auto reference = on_portable_path([&] { return bunch_kaufman_decompose(view_of(a, n, n)); }, GetParam());
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(same_bits(f->l, reference->l));
    EXPECT_TRUE(same_bits(f->d, reference->d));
    EXPECT_EQ(f->perm, reference->perm);
    EXPECT_EQ(f->markers, reference->markers);
  }
}

SIMD_INSTANTIATE_ALL_PATHS(BunchKaufmanPaths);

}  // namespace
