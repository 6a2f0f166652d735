// gemm_strided_fallback and rank1_update: the same fma chain on every path, the
// row-stride gap untouched, and misfit operands refused without a write.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "nusk_ops/domain/scalar/fallback.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "simd_paths.hpp"

namespace {

using nusk_ops::domain::scalar::axpy_slice;
using nusk_ops::domain::scalar::gemm_strided_fallback;
using nusk_ops::domain::scalar::rank1_update;
using nusk_ops::domain::scalar::scalar_gemm_operands_fit;
using simd_test::PathTest;
using simd_test::same_bits;

// The scalar std::fma loops are the reference for each SIMD path; equality is by bits, so no path
// may regroup the additions.
class FallbackKernels : public PathTest {};

// Extents of c (m × n) and the inner extent k; the rank-1 shapes carry k = 0, which their test
// never reads.
struct Shape {
  std::uint64_t m, k, n;
};

// The panel a is stored column by column (a[p * m + i]), b row by row. c starts random, gaps
// included, and want begins as its copy, so the final comparison covers the gap elements as well
// as the product.
TEST_P(FallbackKernels, StridedPanelProductIsTheFmaChainAndLeavesTheGap) {
  const Shape shapes[] = {{1, 1, 1}, {1, 4, 1}, {3, 2, 15}, {7, 4, 16}, {5, 3, 17}, {2, 4, 33}, {32, 4, 70}};
  for (const auto& s : shapes) {
    const std::uint64_t ldc = s.n + 3;
    auto a = simd_test::random_values(s.m * s.k, 1);
    auto b = simd_test::random_values(s.k * s.n, 2);
    // The last row ends without a gap: 7 x 4 x 16 with ldc 19 takes 6 * 19 + 16 = 130 elements.
    auto c = simd_test::random_values((s.m - 1) * ldc + s.n, 3);
    std::vector<float> want = c;
    for (std::uint64_t i = 0; i < s.m; ++i)
      for (std::uint64_t j = 0; j < s.n; ++j)
        for (std::uint64_t p = 0; p < s.k; ++p)
          want[i * ldc + j] = std::fma(b[p * s.n + j], a[p * s.m + i], want[i * ldc + j]);
    EXPECT_TRUE(gemm_strided_fallback(a, b, c, ldc, s.m, s.k, s.n));
    EXPECT_TRUE(same_bits(c, want)) << s.m << "x" << s.k << "x" << s.n;
  }
}

TEST_P(FallbackKernels, PanelColumnsAreAddedInOrderWithOneRoundingEach) {
  // 1 + 2^-24 rounds back to 1 unless the later terms cancel first; the chain
  // c = 1; c += 2^-24; c += 2^-24; c -= 1; c += 0 gives 0 in order p = 0..3.
  const float e = std::ldexp(1.0f, -24);
  std::vector<float> a = {1.0f, 1.0f, 1.0f, 1.0f};
  std::vector<float> b = {e, e, -1.0f, 0.0f};
  std::vector<float> c = {1.0f};
  EXPECT_TRUE(gemm_strided_fallback(a, b, c, 1, 1, 4, 1));
  // 2^-24 is half the spacing above 1, and the tie goes to the even neighbour 1, so both small
  // terms vanish. Adding the four products first would give 2^-23 - 1, and c would end at 2^-23
  // instead of 0.
  float want = 1.0f;
  for (float bp : b) want = std::fma(bp, 1.0f, want);
  EXPECT_EQ(c[0], want);
  EXPECT_EQ(c[0], 0.0f);
}

TEST_P(FallbackKernels, Rank1UpdateMatchesAxpyRowByRow) {
  const Shape shapes[] = {{1, 0, 1}, {1, 0, 70}, {3, 0, 15}, {4, 0, 17}, {2, 0, 64}, {5, 0, 129}};
  for (const auto& s : shapes) {
    const std::uint64_t ldc = s.n + 2;
    auto x = simd_test::random_values(s.m, 4);
    auto y = simd_test::random_values(s.n, 5);
    auto c = simd_test::random_values((s.m - 1) * ldc + s.n, 6);
    std::vector<float> want = c;
    for (std::uint64_t i = 0; i < s.m; ++i)
      for (std::uint64_t j = 0; j < s.n; ++j) want[i * ldc + j] = std::fma(x[i], y[j], want[i * ldc + j]);
    // The second reference cuts each row to n elements, which keeps axpy_slice away from the two
    // gap elements.
    std::vector<float> via_axpy = c;
    for (std::uint64_t i = 0; i < s.m; ++i)
      axpy_slice(x[i], y, std::span<float>(via_axpy).subspan(i * ldc, s.n));
    EXPECT_TRUE(rank1_update(x, y, c, ldc, s.m, s.n));
    EXPECT_TRUE(same_bits(c, want)) << s.m << "x" << s.n;
    EXPECT_TRUE(same_bits(c, via_axpy)) << s.m << "x" << s.n;
  }
}

TEST_P(FallbackKernels, MisfitOperandsAreRefusedWithoutAWrite) {
  const std::uint64_t m = 3, k = 2, n = 17, ldc = 20;
  // Chosen to wrap: 4 * 2^62 is 2^64, which is 0 in 64 bits. In the gemm case with m = 5 and ldc =
  // 2^62 the wrapped length of c would be 0 + 1 = 1, which c covers, and a and b are long enough,
  // so only a checked product refuses it.
  const std::uint64_t big = std::uint64_t{1} << 62;
  auto a = simd_test::random_values(m * k, 7);
  auto b = simd_test::random_values(k * n, 8);
  const auto c0 = simd_test::random_values((m - 1) * ldc + n, 9);
  struct Case {
    const char* what;
    std::uint64_t a_len, b_len, c_len, ldc, m, k, n;
  };
  const Case cases[] = {
      {"ldc < n", a.size(), b.size(), c0.size(), n - 1, m, k, n},
      {"c one short", a.size(), b.size(), c0.size() - 1, ldc, m, k, n},
      {"a one short", a.size() - 1, b.size(), c0.size(), ldc, m, k, n},
      {"b one short", a.size(), b.size() - 1, c0.size(), ldc, m, k, n},
      {"m*k overflows", a.size(), b.size(), c0.size(), ldc, big, 4, n},
      {"(m-1)*ldc overflows", a.size(), b.size(), c0.size(), big, 5, 1, 1},
  };
  for (const auto& cs : cases) {
    std::vector<float> c = c0;
    EXPECT_FALSE(gemm_strided_fallback(std::span(a).first(cs.a_len), std::span(b).first(cs.b_len),
                                       std::span(c).first(cs.c_len), cs.ldc, cs.m, cs.k, cs.n))
        << cs.what;
    // The spans are shortened but the vector keeps its full length, so a write past a short span
    // would show up here too.
    EXPECT_TRUE(same_bits(c, c0)) << cs.what;
  }
  // Empty problems are done, with nothing written.
  for (Shape s : {Shape{0, k, n}, Shape{m, 0, n}, Shape{m, k, 0}}) {
    // A zero extent is success, not a misfit. With k = 0 there are no terms to add, and c keeps
    // its old values because the kernel accumulates rather than overwrites.
    std::vector<float> c = c0;
    EXPECT_TRUE(gemm_strided_fallback(a, b, c, ldc, s.m, s.k, s.n));
    EXPECT_TRUE(same_bits(c, c0));
  }

  auto x = simd_test::random_values(m, 10);
  auto y = simd_test::random_values(n, 11);
  const Case rank1_cases[] = {
      {"ldc < n", m, n, c0.size(), n - 1, m, 0, n},
      {"c one short", m, n, c0.size() - 1, ldc, m, 0, n},
      {"x short", m - 1, n, c0.size(), ldc, m, 0, n},
      {"y short", m, n - 1, c0.size(), ldc, m, 0, n},
      {"(m-1)*ldc overflows", m, n, c0.size(), big, 5, 0, n},
  };
  for (const auto& cs : rank1_cases) {
    std::vector<float> c = c0;
    EXPECT_FALSE(rank1_update(std::span(x).first(cs.a_len), std::span(y).first(cs.b_len),
                              std::span(c).first(cs.c_len), cs.ldc, cs.m, cs.n))
        << cs.what;
    EXPECT_TRUE(same_bits(c, c0)) << cs.what;
  }
  std::vector<float> c = c0;
  EXPECT_TRUE(rank1_update(x, y, c, ldc, 0, n));
  EXPECT_TRUE(rank1_update(x, y, c, ldc, m, 0));
  EXPECT_TRUE(same_bits(c, c0));
}

SIMD_INSTANTIATE_ALL_PATHS(FallbackKernels);

TEST(FallbackFit, EmptyIsNeverAMisfit) {
  // The two flags are separate: a zero extent sets empty and leaves misfit clear, and operands
  // that fit clear both, so neither flag is the negation of the other.
  auto fit = scalar_gemm_operands_fit(0, 0, 0, 0, 0, 5, 5);
  EXPECT_TRUE(fit.empty);
  EXPECT_FALSE(fit.misfit);
  fit = scalar_gemm_operands_fit(8, 8, 8, 4, 2, 2, 4);
  EXPECT_FALSE(fit.empty);
  EXPECT_FALSE(fit.misfit);
}

}  // namespace
