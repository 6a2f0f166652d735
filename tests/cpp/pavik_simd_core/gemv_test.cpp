// GEMV and transposed GEMV kernels: precondition refusals, the per-unit summation
// scheme of GEMV, and the single fma chain of the transposed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "pavik_simd_core/tiling/gemv.hpp"
#include "pavik_simd_core/tiling/gemv_transpose.hpp"
#include "simd_paths.hpp"

namespace {

using namespace pavik_simd_core::tiling;
using simd_test::same_bits;

// The tests below call the kernels directly instead of going through the path dispatch, so each
// unit needs its own processor check before its instructions may run.
bool has_avx512() { return platform::cpu_has_avx512f(platform::detect_cpu_features()); }
bool has_avx2_fma() {
  auto w = platform::detect_cpu_features();
  return platform::cpu_has_avx2(w) && platform::cpu_has_fma(w);
}

using Kernel = std::uint8_t (*)(std::span<const float>, std::span<const float>, std::span<float>, std::uint64_t,
                                std::uint64_t, std::uint64_t);

// One instruction set's pair of kernels. `lanes` only feeds the model of `gemv`, whose rounding
// depends on the vector width; the `gemv_t` model has no such parameter.
struct Unit {
  const char* name;
  bool available;
  Kernel gemv;
  Kernel gemv_t;
  std::uint64_t lanes;
};

std::vector<Unit> units() {
  return {{"avx512", has_avx512(), gemv_avx512, gemv_transpose_avx512, 16},
          {"avx2_fma", has_avx2_fma(), gemv_avx2_fma, gemv_transpose_avx2_fma, 8}};
}

// Lane l: fma chain over the columns j = l (mod W) from +0, the tail last; then the
// fold-halves lane sum and sum + y[i].
std::vector<float> gemv_model(const std::vector<float>& a, const std::vector<float>& x, std::vector<float> y,
                              std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::uint64_t W) {
  for (std::uint64_t i = 0; i < rows; ++i) {
    std::vector<float> lane(W, 0.0f);
    for (std::uint64_t j = 0; j < cols; ++j) lane[j % W] = std::fma(x[j], a[i * stride + j], lane[j % W]);
    // Float addition is not associative, so the grouping must match the kernel's to the bit. For W
    // = 8 this gives ((l0+l4)+(l2+l6)) + ((l1+l5)+(l3+l7)).
    for (std::uint64_t w = W; w > 1; w /= 2)
      for (std::uint64_t l = 0; l < w / 2; ++l) lane[l] = lane[l] + lane[l + w / 2];
    // The old y[i] joins once, after the lanes are summed, rather than seeding a lane; seeding
    // would round differently.
    y[i] = lane[0] + y[i];
  }
  return y;
}

// Here y[j] itself starts the chain and rows are added in ascending order, so one expected result
// serves both vector widths, and zero rows return y unchanged.
std::vector<float> gemv_t_model(const std::vector<float>& a, const std::vector<float>& x, std::vector<float> y,
                                std::uint64_t rows, std::uint64_t cols, std::uint64_t stride) {
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) y[j] = std::fma(x[i], a[i * stride + j], y[j]);
  return y;
}

TEST(Gemv, RowsAndColumnsAtEveryBlockAndMaskEdge) {
  for (const Unit& u : units()) {
    if (!u.available) continue;
    for (std::uint64_t rows : {0, 1, 3, 4, 5, 7, 8, 9, 17})
      for (std::uint64_t cols : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 40}) {
        // Three unused elements between rows make a kernel that steps by cols instead of stride
        // read wrong values.
        const std::uint64_t stride = cols + 3;
        // The last row ends at its final column, without padding: 3 rows of 7 with stride 10 need
        // 2 * 10 + 7 = 27 elements. Zero rows are handled apart because rows - 1 would wrap.
        auto a = simd_test::random_values(rows == 0 ? 0 : (rows - 1) * stride + cols, 61);
        auto x = simd_test::random_values(cols, 62);
        auto y = simd_test::random_values(rows + 1, 63);  // the last element is a guard
        // Computed before the kernel overwrites y; the model works on its own copy, so the guard
        // element is compared too.
        const auto want = gemv_model(a, x, y, rows, cols, stride, u.lanes);
        ASSERT_EQ(u.gemv(a, x, y, rows, cols, stride), kGemvDone);
        EXPECT_TRUE(same_bits(y, want)) << u.name << " rows=" << rows << " cols=" << cols;
        // And close to the exact product: every lane chain and the lane sum together
        // round at most cols + log2(W) + 1 times.
        for (std::uint64_t i = 0; i < rows; ++i) {
          double exact = 0, mag = 0;
          for (std::uint64_t j = 0; j < cols; ++j) {
            // A product of two floats is exact in double, so this reference's own rounding is
            // negligible beside the float bound.
            exact += double(x[j]) * a[i * stride + j];
            mag += std::fabs(double(x[j]) * a[i * stride + j]);
          }
          // The kernel has already replaced y, so the same seed regenerates the starting value.
          const double y0 = simd_test::random_values(rows + 1, 63)[i];
          // 2^-24 is float's unit roundoff. With 16 lanes the count is cols + 4 + 1, so cols + 6
          // leaves one to spare. Scaling by the sum of magnitudes keeps the bound valid when terms
          // cancel.
          EXPECT_NEAR(y[i], exact + y0, (cols + 6) * std::ldexp(1.0, -24) * (mag + std::fabs(y0)));
        }
      }
  }
}

TEST(Gemv, ZeroColumnsTurnNegativeZeroIntoPositiveZero) {
  for (const Unit& u : units()) {
    if (!u.available) continue;
    std::vector<float> a, x, y = {-0.0f, 3.0f, -0.0f};
    // With no columns the lane sum is +0, and +0 + -0 rounds to +0, so even an empty product must
    // rewrite y[0]. Only two rows are passed, so y[2] must keep its sign.
    ASSERT_EQ(u.gemv(a, x, y, 2, 0, 0), kGemvDone);
    EXPECT_FALSE(std::signbit(y[0])) << u.name;
    EXPECT_EQ(y[1], 3.0f);
    EXPECT_TRUE(std::signbit(y[2])) << "past rows";
  }
}

TEST(GemvTranspose, BothUnitsGiveTheFmaChainBitForBit) {
  for (const Unit& u : units()) {
    if (!u.available) continue;
    for (std::uint64_t rows : {0, 1, 3, 4, 5, 9})
      for (std::uint64_t cols : {1, 7, 8, 15, 16, 17, 31, 32, 33, 127, 128, 129, 300}) {
        const std::uint64_t stride = cols + 1;
        auto a = simd_test::random_values(rows == 0 ? 0 : (rows - 1) * stride + cols, 71);
        auto x = simd_test::random_values(rows, 72);
        // One element beyond cols again acts as a guard against a masked tail writing too far.
        auto y = simd_test::random_values(cols + 1, 73);
        const auto want = gemv_t_model(a, x, y, rows, cols, stride);
        ASSERT_EQ(u.gemv_t(a, x, y, rows, cols, stride), kGemvDone);
        EXPECT_TRUE(same_bits(y, want)) << u.name << " rows=" << rows << " cols=" << cols;
      }
  }
}

TEST(GemvFit, RefusalsLeaveYUntouched) {
  // (3 - 1) * 2^63 wraps to 0 in 64 bits, which would leave an apparent extent of just 7, so the
  // check has to detect the overflow itself.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // A must hold (rows - 1) * stride + cols elements: 2 * 8 + 7 = 23 in most cases, hence 22 is one
  // short. A stride below cols is refused even for a single row, where it would never be used.
  struct Case {
    const char* what;
    std::uint64_t a_len, x_len, y_len, rows, cols, stride;
    std::uint8_t plain, transposed;
  };
  // Plain: x >= cols, y >= rows. Transposed: x >= rows, y >= cols.
  const Case cases[] = {
      {"fits both", 23, 8, 8, 3, 7, 8, kGemvDone, kGemvDone},
      {"stride < cols, one row", 100, 8, 8, 1, 7, 6, kGemvNotDone, kGemvNotDone},
      {"A one short", 22, 8, 8, 3, 7, 8, kGemvNotDone, kGemvNotDone},
      {"y short of rows", 23, 8, 2, 3, 7, 8, kGemvNotDone, kGemvNotDone},
      {"x short of cols", 23, 6, 8, 3, 7, 8, kGemvNotDone, kGemvDone},
      {"y short of cols only", 23, 8, 6, 3, 7, 8, kGemvDone, kGemvNotDone},
      {"extent overflows", ~0ull, ~0ull, ~0ull, 3, 7, huge, kGemvNotDone, kGemvNotDone},
      {"no rows", 0, 8, 8, 0, 7, 7, kGemvDone, kGemvDone},
  };
  for (const auto& c : cases) {
    // The predicates take lengths alone, so the table can claim enormous operands without
    // allocating them.
    EXPECT_EQ(gemv_operands_fit(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.stride), c.plain) << c.what;
    EXPECT_EQ(gemv_transpose_operands_fit(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.stride), c.transposed)
        << c.what;
  }
  for (const Unit& u : units()) {
    if (!u.available) continue;
    auto a = simd_test::random_values(23, 81);
    auto x = simd_test::random_values(8, 82);
    const auto y0 = simd_test::random_values(8, 83);
    auto y = y0;
    EXPECT_EQ(u.gemv(a, x, std::span(y).first(2), 3, 7, 8), kGemvNotDone);
    EXPECT_EQ(u.gemv_t(a, x, std::span(y).first(6), 3, 7, 8), kGemvNotDone);
    EXPECT_EQ(u.gemv(std::span(a).first(22), x, y, 3, 7, 8), kGemvNotDone);
    EXPECT_EQ(u.gemv_t(a, x, y, 1, 7, 6), kGemvNotDone);
    // One comparison covers the four refused calls above: a kernel that wrote some rows before
    // refusing would show here.
    EXPECT_TRUE(same_bits(y, y0)) << u.name;
    EXPECT_EQ(u.gemv_t(a, x, y, 0, 7, 7), kGemvDone);
    EXPECT_TRUE(same_bits(y, y0)) << u.name << ": no rows leaves y as it was";
  }
}

}  // namespace
