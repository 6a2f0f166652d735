// gemm_f32: the same fma chain per element on every path, packed or not, for any row
// band split; tile and mask edges; refusal of short operands.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "pavik_simd_core/tiling/gemm.hpp"
#include "simd_paths.hpp"

namespace {

using pavik_simd_core::tiling::gemm_f32;
using pavik_simd_core::tiling::gemm_operands_fit;
using simd_test::PathTest;
using simd_test::same_bits;

struct Dims {
  std::uint64_t m, n, k;
};

// c <- fma(A[i, k-1], B[k-1, j], ... fma(A[i, 0], B[0, j], c0)).
std::vector<float> gemm_model(const std::vector<float>& a, const std::vector<float>& b, std::vector<float> c,
                              Dims d) {
  for (std::uint64_t i = 0; i < d.m; ++i)
    for (std::uint64_t j = 0; j < d.n; ++j) {
      float acc = c[i * d.n + j];
      for (std::uint64_t p = 0; p < d.k; ++p) acc = std::fma(a[i * d.k + p], b[p * d.n + j], acc);
      c[i * d.n + j] = acc;
    }
  return c;
}

class Gemm : public PathTest {
 protected:
  void check(Dims d) {
    auto a = simd_test::random_values(d.m * d.k, 21);
    auto b = simd_test::random_values(d.k * d.n, 22);
    auto c = simd_test::random_values(d.m * d.n, 23);
    const auto want = gemm_model(a, b, c, d);
    ASSERT_TRUE(gemm_f32(a, b, c, d.m, d.n, d.k));
    EXPECT_TRUE(same_bits(c, want)) << "m=" << d.m << " n=" << d.n << " k=" << d.k;
  }
};

TEST_P(Gemm, SmallPathShapes) {
  // Below 16 rows, 16 columns or 32 inner steps: one-row tiles plus the masked edge.
  for (std::uint64_t n : {1, 15, 16, 17, 63, 64, 65})
    for (Dims d : {Dims{1, n, 40}, Dims{5, n, 3}, Dims{20, n, 31}}) check(d);
  check({15, 70, 64});
}

TEST_P(Gemm, LargePathShapes) {
  // m = 20 -> row blocks 6, 6, 6, 2 (AVX-512); n = 70 -> one 64-panel and a masked
  // chunk of 6; 16 <= n < 64 (or < 24) -> everything through the masked edge kernel.
  for (std::uint64_t n : {16, 17, 23, 24, 25, 47, 48, 63, 64, 65, 70, 130})
    for (std::uint64_t m : {16, 17, 20}) check({m, n, 32});
  check({33, 100, 45});
}

TEST_P(Gemm, PackingBoundaryGivesTheSameBits) {
  // n*k = 131,071 is read in place, 131,072 (512 KiB of B) is packed, given a full
  // panel and, on the small path, m >= 2; m = 1 is never packed.
  check({2, 131071, 1});
  check({2, 131072, 1});
  check({1, 131072, 1});
  check({16, 64, 2047});
  check({17, 64, 2048});
  check({20, 70, 2048});  // packed, with a masked edge chunk read in place
}

TEST_P(Gemm, AnyRowBandSplitGivesTheSameBits) {
  const Dims d{70, 96, 40};
  auto a = simd_test::random_values(d.m * d.k, 31);
  auto b = simd_test::random_values(d.k * d.n, 32);
  const auto c0 = simd_test::random_values(d.m * d.n, 33);
  std::vector<float> whole = c0;
  ASSERT_TRUE(gemm_f32(a, b, whole, d.m, d.n, d.k));
  EXPECT_TRUE(same_bits(whole, gemm_model(a, b, c0, d)));
  for (std::uint64_t band : {1, 5, 6, 7, 32}) {
    std::vector<float> c = c0;
    for (std::uint64_t r0 = 0; r0 < d.m; r0 += band) {
      const std::uint64_t rows = std::min(band, d.m - r0);
      ASSERT_TRUE(gemm_f32(std::span<const float>(a).subspan(r0 * d.k, rows * d.k), b,
                           std::span<float>(c).subspan(r0 * d.n, rows * d.n), rows, d.n, d.k));
    }
    EXPECT_TRUE(same_bits(c, whole)) << "band " << band;
  }
}

TEST_P(Gemm, ZerosOfAAreNotSkippedAndNaNFillsItsRow) {
  const float inf = std::numeric_limits<float>::infinity();
  for (Dims d : {Dims{3, 5, 4}, Dims{18, 70, 33}}) {
    auto a = simd_test::random_values(d.m * d.k, 41);
    auto b = simd_test::random_values(d.k * d.n, 42);
    std::vector<float> c(d.m * d.n, 0.0f);
    a[1 * d.k + 2] = 0.0f;  // A[1, 2] = 0 facing B[2, 3] = inf
    b[2 * d.n + 3] = inf;
    a[2 * d.k + 0] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(gemm_f32(a, b, c, d.m, d.n, d.k));
    EXPECT_TRUE(std::isnan(c[1 * d.n + 3]));
    for (std::uint64_t j = 0; j < d.n; ++j) EXPECT_TRUE(std::isnan(c[2 * d.n + j])) << j;
    EXPECT_FALSE(std::isnan(c[0]));
  }
}

TEST_P(Gemm, EmptyAndShortOperandsLeaveCUnchanged) {
  const Dims d{18, 20, 33};
  auto a = simd_test::random_values(d.m * d.k, 51);
  auto b = simd_test::random_values(d.k * d.n, 52);
  const auto c0 = simd_test::random_values(d.m * d.n, 53);
  std::vector<float> c = c0;
  EXPECT_TRUE(gemm_f32(a, b, c, d.m, d.n, 0));
  EXPECT_TRUE(gemm_f32(a, b, c, 0, d.n, d.k));
  EXPECT_TRUE(gemm_f32(a, b, c, d.m, 0, d.k));
  EXPECT_TRUE(same_bits(c, c0));
  std::span<const float> as(a), bs(b);
  std::span<float> cs(c);
  EXPECT_FALSE(gemm_f32(as.first(a.size() - 1), bs, cs, d.m, d.n, d.k));
  EXPECT_FALSE(gemm_f32(as, bs.first(b.size() - 1), cs, d.m, d.n, d.k));
  EXPECT_FALSE(gemm_f32(as, bs, cs.first(c.size() - 1), d.m, d.n, d.k));
  EXPECT_FALSE(gemm_f32(as, bs, cs, std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0));  // m*n overflows
  EXPECT_TRUE(same_bits(c, c0));
}

SIMD_INSTANTIATE_ALL_PATHS(Gemm);

TEST(GemmFit, ProductsAndLengths) {
  EXPECT_TRUE(gemm_operands_fit(6, 12, 8, 2, 4, 3));
  EXPECT_FALSE(gemm_operands_fit(5, 12, 8, 2, 4, 3));
  EXPECT_TRUE(gemm_operands_fit(0, 0, 0, 0, 0, 0));
  const std::uint64_t big = std::uint64_t{1} << 33;
  EXPECT_FALSE(gemm_operands_fit(~0ull, ~0ull, ~0ull, big, 1, big));  // m*k overflows
  EXPECT_FALSE(gemm_operands_fit(~0ull, ~0ull, ~0ull, 1, big, big));  // n*k overflows
}

}  // namespace
