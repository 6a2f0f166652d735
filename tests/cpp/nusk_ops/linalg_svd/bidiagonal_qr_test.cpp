// The bidiagonal QR iteration: relative accuracy against LAPACK on graded and random
// bidiagonal matrices, the bookkeeping of every sweep and chase on the vector rows,
// the trivial orders, splitting, zero diagonals, the tests of a block, the sweep budget
// and its error.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/rotation.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_qr.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
namespace la = nusk_ops::application::linalg;
using la::svd::bidiagonal_qr_values;
using la::svd::bidiagonal_qr_vectors;
using la::svd::SingularVectorRows;

struct BidiagonalFixture {
  const char* name;
  std::vector<float> d;
  std::vector<float> e;
  std::vector<double> s;  // LAPACK's singular values, descending
};

const std::vector<BidiagonalFixture>& fixtures() {
  static const std::vector<BidiagonalFixture> table = {
#include "bidiagonal_fixtures.inc"
  };
  return table;
}

// Largest |B − Uᵀ'ᵀ·B'·Vᵀ'| entry, with B' the bidiagonal (d′, e′) and the rows as
// the iteration left them (row i of `ut` is column i of U), in float64.
double rebuild_error(const std::vector<float>& d0, const std::vector<float>& e0, const std::vector<float>& d,
                     const std::vector<float>& e, const std::vector<float>& ut, const std::vector<float>& vt) {
  const std::uint64_t k = d0.size();
  double worst = 0.0;
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < k; ++j) {
      double acc = 0.0;
      for (std::uint64_t p = 0; p < k; ++p) {
        acc += double(ut[p * k + i]) * d[p] * vt[p * k + j];
        if (p + 1 < k) acc += double(ut[p * k + i]) * e[p] * vt[(p + 1) * k + j];
      }
      const double want = i == j ? d0[i] : (j == i + 1 ? e0[i] : 0.0);
      worst = std::max(worst, std::fabs(acc - want));
    }
  return worst;
}

// Zero-shift QR keeps every singular value of a bidiagonal matrix to high relative
// accuracy, however graded: within a few k·eps of itself. Checked on both paths of
// the drivers; the vector rows stay orthonormal and rebuild B.
TEST(BidiagonalQr, RelativeAccuracyAgainstLapack) {
  for (const BidiagonalFixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    const std::uint64_t k = f.d.size();
    for (bool with_vectors : {false, true}) {
      std::vector<float> d = f.d, e = f.e;
      e.push_back(0.0f);  // the drivers' callers hand in k values
      std::vector<float> ut = identity(k), vt = identity(k);
      auto sweeps = with_vectors ? bidiagonal_qr_vectors(d, e, k, SingularVectorRows{ut, vt, k, k})
                                 : bidiagonal_qr_values(d, e, k);
      ASSERT_TRUE(sweeps.has_value()) << error_text(sweeps.error());
      for (std::uint64_t i = 0; i + 1 < k; ++i) EXPECT_EQ(e[i], 0.0f) << i;
      std::vector<double> got(d.begin(), d.end());
      for (double& x : got) x = std::fabs(x);
      std::sort(got.rbegin(), got.rend());
      for (std::uint64_t i = 0; i < k; ++i)
        EXPECT_LE(std::fabs(got[i] - f.s[i]), 4.0 * double(k) * kEps * f.s[i] + 1e-300) << i;
      if (with_vectors) {
        EXPECT_LE(orthonormality_defect(ut, k, k), 4.0 * double(k) * kEps);
        EXPECT_LE(orthonormality_defect(vt, k, k), 4.0 * double(k) * kEps);
        EXPECT_LE(rebuild_error(f.d, std::vector<float>(f.e.begin(), f.e.end()), d, e, ut, vt),
                  4.0 * double(k) * kEps * f.s[0]);
      }
    }
  }
}

TEST(BidiagonalQr, ZeroDiagonalIsChasedAndStaysZero) {
  // B = [[0, 1, 0], [0, 1, 1], [0, 0, 1]]: BᵀB has eigenvalues 0, 1, 3.
  std::vector<float> d{0, 1, 1}, e{1, 1};
  auto sweeps = bidiagonal_qr_values(d, e, 3);
  ASSERT_TRUE(sweeps.has_value());
  EXPECT_GE(*sweeps, 1u);  // the chase counts as a sweep
  std::vector<float> s{std::fabs(d[0]), std::fabs(d[1]), std::fabs(d[2])};
  std::sort(s.begin(), s.end());
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_NEAR(s[1], 1.0, 4 * kEps);
  EXPECT_NEAR(s[2], std::sqrt(3.0), 4 * kEps * 2);
}

TEST(BidiagonalQr, TrivialOrdersAndDiagonalInputAreLeftAlone) {
  std::vector<float> d{kNaN, 7}, e{kNaN};
  for (std::uint64_t k : {0u, 1u}) {
    auto r = bidiagonal_qr_values(d, e, k);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 0u);
  }
  EXPECT_TRUE(std::isnan(d[0]) && std::isnan(e[0]));

  std::vector<float> diag{-3, 0.5f, -0.0f, 2}, zeros(4, 0.0f);
  std::vector<float> ut = identity(4), vt = identity(4);
  auto r = bidiagonal_qr_vectors(diag, zeros, 4, SingularVectorRows{ut, vt, 4, 4});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(diag, (std::vector<float>{-3, 0.5f, -0.0f, 2}));
  EXPECT_EQ(bits(diag[2]), bits(-0.0f));
  EXPECT_EQ(ut, identity(4));
}

// Order 2 is one direct 2 × 2 solve, not a sweep; its rotations reach the rows.
TEST(BidiagonalQr, OrderTwoIsOneDirectSolve) {
  std::vector<float> d{-1, 1}, e{1};
  std::vector<float> ut = identity(2), vt = identity(2);
  auto r = bidiagonal_qr_vectors(d, e, 2, SingularVectorRows{ut, vt, 2, 2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  const la::Svd2x2 want = la::svd_2x2_upper(-1, 1, 1);
  EXPECT_EQ(bits(d[0]), bits(want.sigma_max));
  EXPECT_EQ(bits(d[1]), bits(want.sigma_min));
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_EQ(bits(ut[0]), bits(want.cos_left));
  EXPECT_EQ(bits(ut[1]), bits(want.sin_left));
  EXPECT_EQ(bits(vt[0]), bits(want.cos_right));
  EXPECT_EQ(bits(vt[1]), bits(want.sin_right));
}

// A superdiagonal entry at or below the absolute threshold is set to zero exactly and
// splits the matrix; the untouched 1 × 1 part keeps its value bit for bit.
TEST(BidiagonalQr, NegligibleEntrySplitsTheMatrix) {
  std::vector<float> d{1, 1, 1}, e{1e-30f, 1};
  const la::svd::DeflationThreshold t = la::svd::bidiagonal_deflation_threshold(d, e, 3);
  EXPECT_EQ(t.size, 3u);
  EXPECT_EQ(bits(t.tolerance), 0x35A00000u);
  EXPECT_GT(t.threshold, 1e-30f);
  auto r = bidiagonal_qr_values(d, e, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(d[0], 1.0f);
  EXPECT_EQ(e[0], 0.0f);
  EXPECT_NEAR(d[1], (1 + std::sqrt(5.0)) / 2, 4 * kEps * 2);
}

TEST(BidiagonalQr, DeflationThresholdHasAFloor) {
  // smin = 0 stops the recurrence: the threshold is safmin.
  std::vector<float> d{1, 0, 1}, e{1, 1};
  EXPECT_EQ(bits(la::svd::bidiagonal_deflation_threshold(d, e, 3).threshold), 0x00800000u);
  std::vector<float> nan_d{kNaN, 1}, nan_e{1};
  EXPECT_EQ(bits(la::svd::bidiagonal_deflation_threshold(nan_d, nan_e, 2).threshold), 0x00800000u);
  // (smin/√k)·tolerance: for the identity of order 4, 1/2·10·2^-23.
  std::vector<float> id(4, 1.0f), none(3, 0.0f);
  EXPECT_EQ(la::svd::bidiagonal_deflation_threshold(id, none, 4).threshold, 5.0f * 0x1p-23f);
  // |e| + μ beyond the f32 range: μ₁ = (μ₀/(|e| + μ₀))·|d₁| = 1.5e38 still, not 0.
  std::vector<float> big_d{3e38f, 3e38f}, big_e{3e38f};
  EXPECT_EQ(la::svd::bidiagonal_deflation_threshold(big_d, big_e, 2).threshold,
            (1.5e38f / std::sqrt(2.0f)) * la::svd::kBidiagonalQrTolerance);
}

TEST(BidiagonalQr, BlockTests) {
  const la::svd::DeflationThreshold t{3, la::svd::kBidiagonalQrTolerance, 0.0f};
  struct Case {
    std::vector<float> d, e;
    std::optional<std::uint64_t> down, up;
    bool zero_shift_down, zero_shift_up;
  };
  const Case cases[] = {
      {{1, 1, 1}, {1, 1}, std::nullopt, std::nullopt, false, false},
      {{1, 1, 1}, {1e-7f, 1}, 0, 0, false, false},
      {{1, 1, 1}, {1, 1e-7f}, 1, 1, false, false},
      {{1, 1, 1e-3f}, {1, 1e-9f}, 1, 1, true, true},
      {{4, 2, 1e-9f}, {1, 1}, std::nullopt, std::nullopt, true, true},
      {{0, 0, 0}, {0, 0}, 1, 0, false, false},
      {{kNaN, 1, 1}, {1, 1}, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.d[0] << " " << c.d[1] << " " << c.d[2] << " / " << c.e[0] << " "
                                      << c.e[1]);
    const la::svd::OrientedBlock b = la::svd::oriented_block(c.d, c.e, 0, 2);
    EXPECT_EQ(la::svd::find_negligible_down(t, b), c.down);
    EXPECT_EQ(la::svd::find_negligible_up(t, b), c.up);
    EXPECT_EQ(la::svd::zero_shift_test_down(t, b), c.zero_shift_down);
    EXPECT_EQ(la::svd::zero_shift_test_up(t, b), c.zero_shift_up);
  }
  const std::vector<float> d{1, -5, kNaN, 2}, e{3, -4, 1};
  EXPECT_EQ(la::svd::block_max_magnitude(la::svd::oriented_block(d, e, 0, 3)), 5.0f);
  EXPECT_EQ(la::svd::block_max_magnitude(la::svd::oriented_block(d, e, 2, 3)), 2.0f);
}

// Every sweep and chase changes B only by the rotations it also applies to the rows,
// so U·B′·Vᵀ rebuilds the original B. Each works on an isolated block (the
// superdiagonal entries just outside it are zero) of a 6 × 6 matrix.
TEST(BidiagonalQr, EverySweepAndChaseKeepsTheFactorisation) {
  const auto c = la::svd::bidiagonal_qr_constants();
  const float lo = c.rotation_lower, hi = c.rotation_upper;
  using Bands = std::vector<float>;
  using Op = std::function<void(Bands&, Bands&, std::uint64_t, std::uint64_t, const SingularVectorRows&)>;
  struct Case {
    const char* name;
    std::uint64_t start, end;
    Op op;
  };
  const Case cases[] = {
      {"zero-shift down", 1, 5, [&](Bands& d, Bands& e, auto s, auto t, auto& r) { la::svd::zero_shift_chase_down(d, e, s, t, r, lo, hi); }},
      {"zero-shift up", 1, 5, [&](Bands& d, Bands& e, auto s, auto t, auto& r) { la::svd::zero_shift_chase_up(d, e, s, t, r, lo, hi); }},
      {"shifted down", 0, 5, [&](Bands& d, Bands& e, auto s, auto t, auto& r) { la::svd::shifted_sweep_down(d, e, s, t, 0.3f, -1.1f, r, lo, hi); }},
      {"shifted up", 1, 4, [&](Bands& d, Bands& e, auto s, auto t, auto& r) { la::svd::shifted_sweep_up(d, e, s, t, 2.0f, 0.7f, r, lo, hi); }},
      {"zero diagonal", 0, 5, [&](Bands& d, Bands& e, auto, auto t, auto& r) {
         d[2] = 0.0f;
         la::svd::chase_zero_diagonal(d, e, 2, t, r, lo, hi);
       }},
      {"zero last diagonal", 1, 4, [&](Bands& d, Bands& e, auto s, auto t, auto& r) {
         d[t] = 0.0f;
         la::svd::chase_zero_last_diagonal(d, e, s, t, r, lo, hi);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bands d = simd_test::random_values(6, 21), e = simd_test::random_values(6, 22);
    e[5] = 0.0f;
    if (k.start > 0) e[k.start - 1] = 0.0f;
    e[k.end] = 0.0f;
    std::vector<float> ut = identity(6), vt = identity(6);
    Bands d0 = d, e0 = e;
    k.op(d, e, k.start, k.end, SingularVectorRows{ut, vt, 6, 6});
    // The chases zero their diagonal entry before they start: so does the reference.
    if (std::string(k.name) == "zero diagonal") d0[2] = 0.0f;
    if (std::string(k.name) == "zero last diagonal") d0[k.end] = 0.0f;
    EXPECT_LE(rebuild_error(d0, e0, d, e, ut, vt), 64 * kEps);
    EXPECT_LE(orthonormality_defect(ut, 6, 6), 16 * kEps);
    EXPECT_LE(orthonormality_defect(vt, 6, 6), 16 * kEps);
  }
  // The chase of a zero diagonal entry clears its row.
  std::vector<float> d = simd_test::random_values(4, 23), e = simd_test::random_values(4, 24);
  d[1] = 0.0f;
  la::svd::chase_zero_diagonal(d, e, 1, 3, SingularVectorRows{}, lo, hi);
  EXPECT_EQ(d[1], 0.0f);
  EXPECT_EQ(e[1], 0.0f);
  la::svd::chase_zero_last_diagonal(d, e, 1, 3, SingularVectorRows{}, lo, hi);
  EXPECT_EQ(d[3], 0.0f);
  EXPECT_EQ(e[2], 0.0f);
}

TEST(BidiagonalQr, BlocksOfFewerThanTwoRowsStop) {
  std::vector<float> d{1, 2, 3}, e{1, 1};
  const auto c = la::svd::bidiagonal_qr_constants();
  const std::function<void()> calls[] = {
      [&] { la::svd::oriented_block(d, e, 1, 1); },
      [&] { la::svd::zero_shift_chase_down(d, e, 2, 1, SingularVectorRows{}, c.rotation_lower, c.rotation_upper); },
      [&] { la::svd::zero_shift_chase_up(d, e, 1, 1, SingularVectorRows{}, c.rotation_lower, c.rotation_upper); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no stop";
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message, "invariant: an oriented block has at least two rows");
    }
  }
}

// The budget: 4000 sweeps for small orders, 6·k² beyond, so that large valid matrices
// (which need about 1.2 to 1.5·k sweeps) never run out of it.
TEST(BidiagonalQr, SweepBudget) {
  EXPECT_EQ(la::svd::bidiagonal_qr_sweep_budget(0), 4000u);
  EXPECT_EQ(la::svd::bidiagonal_qr_sweep_budget(25), 4000u);
  EXPECT_EQ(la::svd::bidiagonal_qr_sweep_budget(26), 4056u);
  EXPECT_EQ(la::svd::bidiagonal_qr_sweep_budget(3000), 54000000u);
  EXPECT_EQ(la::svd::bidiagonal_qr_sweep_budget(std::uint64_t{1} << 32), ~std::uint64_t{0});

  // Random bands of order 3000 need more than 4000 sweeps.
  std::vector<float> d = simd_test::random_values(3000, 31), e = simd_test::random_values(3000, 32);
  auto r = bidiagonal_qr_values(d, e, 3000);
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_GT(*r, 4000u);
}

// A NaN is never negligible, so the iteration cannot end: after exactly the budget of
// sweeps it reports the failure.
TEST(BidiagonalQr, NaNExhaustsTheBudget) {
  std::vector<float> d{kNaN, 1, 1}, e{1, 1};
  auto r = bidiagonal_qr_values(d, e, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<nusk::StorageError>());
  EXPECT_EQ(error_text(r.error()), "Storage error: bidiagonal SVD QR failed to converge");
}

}  // namespace
