// LU with partial pivoting: exact small cases, the pivot rule against SciPy, P·A = L·U
// residuals over many sizes, bit-identical factors on every SIMD path against a
// scalar model, and the substitution and inverse.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"

namespace {

#include "scipy_fixtures.inc"

using namespace factor_test;
using nusk_ops::application::linalg::factor::lu_factor_inverse;
using nusk_ops::application::linalg::factor::lu_inverse;
using nusk_ops::application::linalg::factor::lu_partial_pivot;
using nusk_ops::application::linalg::factor::lu_substitute;
using simd_test::same_bits;

struct LuCase {
  const char* name;
  std::uint64_t n;
  std::vector<float> a;
  std::vector<std::uint64_t> perm;
  int sign;
  std::vector<float> packed;
};

TEST(Lu, SmallCasesExactly) {
  const std::vector<LuCase> cases = {
      {"empty", 0, {}, {}, 1, {}},
      {"one", 1, {-3}, {0}, 1, {-3}},
      {"exchange", 2, {0, 1, 1, 0}, {1, 0}, -1, {1, 0, 0, 1}},
      // |1| ties |-1|: the upper row stays, multiplier -1.
      {"tie keeps upper row", 2, {1, 2, -1, 3}, {0, 1}, 1, {1, 2, -1, 5}},
      {"two exchanges", 3, {0, 0, 1, 0, 1, 0, 1, 0, 0}, {2, 1, 0}, -1, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      // Exchanges at columns 0 and 1; the second carries the stored multipliers along.
      {"multipliers move with rows", 3, {1, 4, 1, 2, 1, 4, 4, 0, 0}, {2, 0, 1}, 1,
       {4, 0, 0, 0.25f, 4, 1, 0.5f, 0.25f, 3.75f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = lu_partial_pivot(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->packed.layout.shape, (std::array<std::uint64_t, 2>{c.n, c.n}));
    EXPECT_EQ(f->packed.layout.strides, (std::array<std::int64_t, 2>{std::int64_t(c.n), 1}));
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->sign, c.sign);
    EXPECT_TRUE(same_bits(f->packed.data, c.packed));
  }
}

TEST(Lu, PermutationMatchesScipy) {
  for (const auto& c : scipy_lu_cases()) {
    SCOPED_TRACE(c.n);
    auto f = lu_partial_pivot(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->perm, c.perm);
    EXPECT_EQ(f->sign, parity(c.perm));
  }
}

TEST(Lu, ReconstructsPermutedInput) {
  for (std::uint64_t n : reconstruction_sizes()) {
    SCOPED_TRACE(n);
    const auto a = random_matrix(n, n, 100 + std::uint32_t(n));
    auto f = lu_partial_pivot(view_of(a, n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    ASSERT_TRUE(is_permutation(f->perm));
    EXPECT_EQ(f->sign, parity(f->perm));
    Dense l, u;
    split_packed(f->packed.data, n, l, u);
    // Partial pivoting bounds every multiplier by 1.
    for (double x : l) EXPECT_LE(std::fabs(x), 1.0);
    const Dense pa = permuted(to_f64(a), n, f->perm, identity_perm(n));
    EXPECT_LT(residual_ratio(matmul(l, u, n, n, n), pa, n, n, n), kResidualThreshold);
  }
}

// The right-looking elimination in plain scalar code: one fused multiply-add per
// updated entry, as `axpy_slice` promises on every path.
std::vector<float> lu_model(std::vector<float> a, std::uint64_t n, std::vector<std::uint64_t>& perm) {
  perm = identity_perm(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::uint64_t p = k;
    for (std::uint64_t i = k + 1; i < n; ++i)
      if (std::fabs(a[i * n + k]) > std::fabs(a[p * n + k])) p = i;
    for (std::uint64_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    std::swap(perm[k], perm[p]);
    for (std::uint64_t i = k + 1; i < n; ++i) {
      const float l = a[i * n + k] / a[k * n + k];
      a[i * n + k] = l;
      for (std::uint64_t j = k + 1; j < n; ++j) a[i * n + j] = std::fma(0.0f - l, a[k * n + j], a[i * n + j]);
    }
  }
  return a;
}

class LuPaths : public simd_test::PathTest {};

TEST_P(LuPaths, FactorIsBitIdenticalToScalarModel) {
  for (std::uint64_t n : {17u, 65u, 128u, 129u, 300u}) {
    SCOPED_TRACE(n);
    auto a = random_matrix(n, n, 7 + std::uint32_t(n));
    // A last row of -0 (but its last entry) meets a zero multiplier at every step and
    // keeps its zeros to the end: their signs are part of the contract (0 − l, not −l).
    for (std::uint64_t j = 0; j + 1 < n; ++j) a[(n - 1) * n + j] = -0.0f;
    std::vector<std::uint64_t> perm;
    const auto want = lu_model(a, n, perm);
    auto f = lu_partial_pivot(view_of(a, n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->perm, perm);
    EXPECT_TRUE(same_bits(f->packed.data, want));
  }
}

TEST_P(LuPaths, InverseAndSubstitutionSolve) {
  for (std::uint64_t n : {1u, 9u, 64u, 65u}) {
    SCOPED_TRACE(n);
    const auto a = random_matrix(n, n, 300 + std::uint32_t(n));
    auto f = lu_partial_pivot(view_of(a, n, n));
    ASSERT_TRUE(f.has_value());
    auto inv = lu_inverse(*f);
    ASSERT_TRUE(inv.has_value()) << error_text(inv);
    EXPECT_EQ(inv->layout.shape, (std::array<std::uint64_t, 2>{n, n}));
    Dense eye(n * n, 0.0);
    for (std::uint64_t i = 0; i < n; ++i) eye[i * n + i] = 1.0;
    // ‖A·X − I‖ is bounded by cond(A)·eps; the random matrices are mildly
    // conditioned, so a few hundred eps per unit of n is already generous.
    const Dense ax = matmul(to_f64(a), to_f64(inv->data), n, n, n);
    EXPECT_LT(residual_ratio(ax, eye, n, n, n), 1000.0);

    // Solve A·x = b: substitute on P·b. Entries past n are left alone.
    const auto b = random_matrix(n, 1, 5);
    std::vector<float> x(n + 2, 42.0f);
    for (std::uint64_t i = 0; i < n; ++i) x[i] = b[f->perm[i]];
    lu_substitute(*f, x);
    EXPECT_EQ(x[n], 42.0f);
    EXPECT_EQ(x[n + 1], 42.0f);
    x.resize(n);
    EXPECT_LT(residual_ratio(matmul(to_f64(a), to_f64(x), n, n, 1), to_f64(b), n, 1, n), 1000.0);

    auto direct = lu_factor_inverse(view_of(a, n, n));
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(same_bits(direct->data, inv->data));
  }
}

SIMD_INSTANTIATE_ALL_PATHS(LuPaths);

// A zero column stays exactly zero through every update, also past the first panels
// of a large matrix.
TEST(Lu, ZeroColumnOfALargeMatrixIsSingular) {
  const std::uint64_t n = 200;
  auto a = random_matrix(n, n, 12);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + 150] = 0.0f;
  EXPECT_EQ(error_text(lu_partial_pivot(view_of(a, n, n))),
            "Storage error: LU pivot column 150 is exactly zero: matrix is singular");
}

TEST(Lu, ExactInverses) {
  // Diagonal: one-term dot products, exact on every path.
  auto d = lu_factor_inverse(view_of({2, 0, 0, 4}, 2, 2));
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(same_bits(d->data, {0.5f, 0, 0, 0.25f}));
  // A permutation matrix: its inverse is its transpose, through the perm[j] = c unit vectors.
  const std::vector<float> p = {0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0};
  auto pi = lu_factor_inverse(view_of(p, 4, 4));
  ASSERT_TRUE(pi.has_value());
  std::vector<float> pt(16);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) pt[j * 4 + i] = p[i * 4 + j];
  EXPECT_TRUE(same_bits(pi->data, pt));
  // Empty.
  auto e = lu_factor_inverse(view_of({}, 0, 0));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_TRUE(e->data.empty());
}

}  // namespace
