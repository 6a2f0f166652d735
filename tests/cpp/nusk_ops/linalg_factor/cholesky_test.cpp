// Host Cholesky: exact small factors, the ignored upper triangle, and A = L·Lᵀ
// residuals on every SIMD path (its dot products are processor-dependent).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/factor/cholesky.hpp"

namespace {

using namespace factor_test;
using nusk_ops::application::linalg::factor::cholesky_decompose;
using simd_test::same_bits;

TEST(Cholesky, SmallCasesExactly) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<float> a;
    std::vector<float> l;
  };
  // Dot products of at most one term: exact on every path.
  const std::vector<Case> cases = {
      {"empty", 0, {}, {}},
      {"one", 1, {4}, {2}},
      {"two", 2, {4, 2, 2, 3}, {2, 0, 1, std::sqrt(2.0f)}},
      // The upper entry 99 takes no part: as if it were 2.
      {"upper ignored", 2, {1, 99, 2, 5}, {1, 0, 2, 1}},
      {"three", 3, {4, -7, 1e6f, 2, 10, -3, -6, 0, 35}, {2, 0, 0, 1, 3, 0, -3, 1, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = cholesky_decompose(view_of(c.a, c.n, c.n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(f->n, c.n);
    EXPECT_EQ(f->l.layout.shape, (std::array<std::uint64_t, 2>{c.n, c.n}));
    // same_bits also holds the strict upper triangle to +0.
    EXPECT_TRUE(same_bits(f->l.data, c.l));
  }
}

class CholeskyPaths : public simd_test::PathTest {};

TEST_P(CholeskyPaths, ReconstructsInput) {
  for (std::uint64_t n : reconstruction_sizes()) {
    SCOPED_TRACE(n);
    auto a = random_spd(n, 40 + std::uint32_t(n));
    // Garbage above the diagonal must not matter.
    std::vector<float> lower_only = a;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) lower_only[i * n + j] = 1e30f;
    auto f = cholesky_decompose(view_of(lower_only, n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_GT(f->l.data[i * n + i], 0.0f);
      for (std::uint64_t j = i + 1; j < n; ++j) EXPECT_EQ(std::bit_cast<std::uint32_t>(f->l.data[i * n + j]), 0u);
    }
    const Dense l = to_f64(f->l.data);
    const Dense llt = matmul(l, transpose(l, n, n), n, n, n);
    EXPECT_LT(residual_ratio(llt, to_f64(a), n, n, n), kResidualThreshold);
  }
}

SIMD_INSTANTIATE_ALL_PATHS(CholeskyPaths);

}  // namespace
