// Full-pivot LU: exact small cases and the pivot order, ranks of inputs whose
// elimination is exact, P·A·Q = L·U residuals, and identical bits on every SIMD path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/factor/full_piv_lu.hpp"

namespace {

using namespace factor_test;
using nusk_ops::application::linalg::factor::full_piv_lu_decompose;
using simd_test::same_bits;

struct FullPivCase {
  const char* name;
  std::uint64_t n;
  std::vector<float> a;
  std::vector<std::uint64_t> row_perm, col_perm;
  std::uint64_t rank;
  int sign;
  std::vector<float> packed;
};

TEST(FullPivLu, SmallCasesExactly) {
  const std::vector<FullPivCase> cases = {
      {"empty", 0, {}, {}, {}, 0, 1, {}},
      // 4 at (1, 1): a row and a column exchange, so the sign is +1.
      {"both exchanges", 2, {1, 2, 3, 4}, {1, 0}, {1, 0}, 2, 1, {4, 3, 0.5f, -0.5f}},
      // |2| ties |-2|: (0, 0) comes first in row-major order.
      {"tie keeps first", 2, {2, -2, 1, 1}, {0, 1}, {0, 1}, 2, 1, {2, -2, 0.5f, 2}},
      // The remainder is exactly 0 and stays in the factor.
      {"rank one", 2, {1, 2, 2, 4}, {1, 0}, {1, 0}, 1, 1, {4, 2, 0.5f, 0}},
      // 1e-13 lies below the threshold 1e-12 · max|a|.
      {"below threshold", 2, {1, 0, 0, 1e-13f}, {0, 1}, {0, 1}, 1, 1, {1, 0, 0, 1e-13f}},
      // Below the remainder's diagonal L is the identity: its entries are not multipliers.
      {"remainder below threshold", 3, {1, 0, 0, 0, 1e-13f, 2e-13f, 0, 3e-13f, 1e-13f}, {0, 1, 2}, {0, 1, 2}, 1, 1,
       {1, 0, 0, 0, 1e-13f, 2e-13f, 0, 0, 1e-13f}},
      {"column exchange only", 2, {0, 5, 0, 0}, {0, 1}, {1, 0}, 1, -1, {5, 0, 0, 0}},
      {"zero matrix", 3, std::vector<float>(9, 0.0f), {0, 1, 2}, {0, 1, 2}, 0, 1, std::vector<float>(9, 0.0f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = full_piv_lu_decompose(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->n, c.n);
    EXPECT_EQ(f->row_perm, c.row_perm);
    EXPECT_EQ(f->col_perm, c.col_perm);
    EXPECT_EQ(f->rank, c.rank);
    EXPECT_EQ(f->sign, c.sign);
    EXPECT_TRUE(same_bits(f->packed, c.packed));
  }
}

// Ranks of matrices whose elimination is exact in f32: the threshold lies far below
// rounding, so any rounding residue would count toward the rank.
TEST(FullPivLu, DetectsRankOfExactlyEliminatedInputs) {
  struct RankCase {
    const char* name;
    std::uint64_t n;
    std::vector<float> a;
    std::uint64_t rank;
  };
  // u·vᵀ with power-of-two entries: every multiplier and remainder is exact.
  auto outer = [](std::uint64_t n) {
    std::vector<float> a(n * n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        a[i * n + j] = std::ldexp(i % 2 ? -1.0f : 1.0f, int(i % 4)) * std::ldexp(1.0f, int(j % 3) - 1);
    return a;
  };
  // Two copies of [[1, 2], [2, 4]] and a 2 × 2 identity on the diagonal, rows scrambled.
  std::vector<float> blocks(36, 0.0f);
  const float b[2][2] = {{1, 2}, {2, 4}};
  for (int blk = 0; blk < 2; ++blk)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) blocks[(2 * blk + i) * 6 + 2 * blk + j] = b[i][j];
  blocks[4 * 6 + 4] = 1;
  blocks[5 * 6 + 5] = 1;
  std::vector<float> scrambled(36);
  const int order[6] = {3, 5, 0, 4, 1, 2};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) scrambled[i * 6 + j] = blocks[order[i] * 6 + j];
  const std::vector<RankCase> cases = {
      {"outer product 5", 5, outer(5), 1},
      {"outer product 9", 9, outer(9), 1},
      {"rank-one blocks", 6, scrambled, 4},
      {"identity", 4, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 4},
      {"small integers of rank 2", 3, {1, 2, 4, 2, 4, 8, 0, 1, 1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = full_piv_lu_decompose(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->rank, c.rank);
    // The unreduced remainder is exactly zero here.
    for (std::uint64_t i = c.rank; i < c.n; ++i)
      for (std::uint64_t j = c.rank; j < c.n; ++j) EXPECT_EQ(f->packed[i * c.n + j], 0.0f);
  }
}

TEST(FullPivLu, ReconstructsPermutedInput) {
  for (std::uint64_t n : reconstruction_sizes()) {
    SCOPED_TRACE(n);
    const auto a = random_matrix(n, n, 500 + std::uint32_t(n));
    auto f = full_piv_lu_decompose(view_of(a, n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->rank, n);
    ASSERT_TRUE(is_permutation(f->row_perm));
    ASSERT_TRUE(is_permutation(f->col_perm));
    EXPECT_EQ(f->sign, parity(f->row_perm) * parity(f->col_perm));
    Dense l, u;
    split_packed(f->packed, n, l, u);
    // Complete pivoting: every multiplier at most 1, and each pivot the largest entry
    // of its row of U (row k is a row of the trailing block the pivot was chosen from).
    for (double x : l) EXPECT_LE(std::fabs(x), 1.0);
    for (std::uint64_t k = 0; k < n; ++k)
      for (std::uint64_t j = k + 1; j < n; ++j) ASSERT_LE(std::fabs(u[k * n + j]), std::fabs(u[k * n + k]));
    const Dense paq = permuted(to_f64(a), n, f->row_perm, f->col_perm);
    EXPECT_LT(residual_ratio(matmul(l, u, n, n, n), paq, n, n, n), kResidualThreshold);
  }
}

class FullPivLuPaths : public simd_test::PathTest {};

// Updates go through `axpy_slice` only, so the factor is the same on every path:
// each path is compared with bits recorded on the portable path.
TEST_P(FullPivLuPaths, FactorIsTheSameOnEveryPath) {
  for (std::uint64_t n : {33u, 100u}) {
    SCOPED_TRACE(n);
    const auto a = random_matrix(n, n, 900 + std::uint32_t(n));
    auto f = full_piv_lu_decompose(view_of(a, n, n));
    ASSERT_TRUE(f.has_value());
    auto reference = on_portable_path([&] { return full_piv_lu_decompose(view_of(a, n, n)); }, GetParam());
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(same_bits(f->packed, reference->packed));
    EXPECT_EQ(f->row_perm, reference->row_perm);
    EXPECT_EQ(f->col_perm, reference->col_perm);
  }
}

SIMD_INSTANTIATE_ALL_PATHS(FullPivLuPaths);

}  // namespace
