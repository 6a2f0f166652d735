/*
 * Pins the host arithmetic behind the blocked LU, Cholesky and QR decompositions, and the checks
 * that decide whether an operand may enter them. The factorisations overwrite a row-major span and
 * return pivots, reflector data or an error, so the tests look at both the span and the result.
 * Numbers are compared exactly, without a tolerance, and error texts in full. Several inputs break
 * more than one rule on purpose, to fix which error is reported first.
 */
#include "dravent_core/domain/decomposition/panel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dravent_core/domain/decomposition/operand.hpp"

namespace dravent_core::domain::decomposition {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An unexpected success is recorded as a test failure and yields a placeholder, so error() is not
// read from a result that holds none and the caller's comparison still runs.
template <class T>
std::string err(const AccelResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("<success>") : to_string(r.error());
}

TEST(PanelTest, NonFiniteScanNamesTheFirstEntry) {
  struct Case {
    std::vector<float> values;
    const char* text;
  };
  // The lowest index is reported: the first row also has an infinity at entry 3, but the NaN at
  // entry 2 comes first.
  const Case cases[] = {
      {{1, 2, kNaN, kInf}, "kernel dispatch failed: QR packed panel failed: entry 2 is non-finite (NaN)"},
      {{1, kInf}, "kernel dispatch failed: QR packed panel failed: entry 1 is non-finite (inf)"},
      {{-kInf, 0}, "kernel dispatch failed: QR packed panel failed: entry 0 is non-finite (-inf)"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(require_finite_entries("QR packed panel", c.values)), c.text);
  // Signed zeros, a value just below the float maximum and a subnormal count as finite.
  EXPECT_TRUE(require_finite_entries("x", std::vector<float>{0.0f, -0.0f, 3.4e38f, 1e-45f}));
  // Says "factor entry" where the input scan says "entry", which tells an overflowed result from
  // bad input.
  EXPECT_EQ(err(require_finite_factors("QR factorisation", std::vector<float>{0, kInf})),
            "kernel dispatch failed: QR factorisation failed: factor entry 1 is non-finite (inf)");
}

TEST(PanelTest, LuDiagonalBlockCases) {
  struct Case {
    std::vector<float> block;
    std::vector<std::uint64_t> piv;
    std::vector<float> factored;
  };
  // Pivots record the row exchanged at each step; multipliers of L sit below the diagonal and U on
  // and above it. In the last row 3 beats 1, so the rows swap (pivot 1), the multiplier is 1/3 and
  // the corner becomes 2 - 4/3. In the tied row the multiplier is -2/2 = -1 and the corner 3 + 1 =
  // 4.
  const Case cases[] = {
      {{0, 1, 1, 0}, {1, 1}, {1, 0, 0, 1}},       // one exchange, L = I, U = I
      {{2, 1, -2, 3}, {0, 1}, {2, 1, -1, 4}},     // tied magnitudes: the first row stays
      {{1, 2, 3, 4}, {1, 1}, {3, 4, 1.0f / 3, 2 - 4.0f / 3}},
  };
  for (const auto& c : cases) {
    auto block = c.block;
    auto piv = lu_factor_diagonal_block(block, 2);
    ASSERT_TRUE(piv.has_value()) << to_string(piv.error());
    EXPECT_EQ(*piv, c.piv);
    EXPECT_EQ(block, c.factored);
  }
  // Both candidates in column 0 are zero, so no row exchange can supply a pivot.
  std::vector<float> zero_col{0, 1, 0, 2};
  EXPECT_EQ(err(lu_factor_diagonal_block(zero_col, 2)),
            "kernel dispatch failed: LU panel factorisation failed: pivot column 0 is exactly zero");
  // A block of order 3 needs 9 values but only 4 are given; the error carries the expected length
  // first.
  std::vector<float> short_block(4, 1.0f);
  auto r = lu_factor_diagonal_block(short_block, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AcceleratorError(LengthMismatch{9, 4}));
}

TEST(PanelTest, NonFiniteBlocksFailBeforeArithmetic) {
  // LU reads the whole block; Cholesky only its lower triangle: entry 7 lies below the
  // diagonal, entry 5 above it.
  for (float bad : {kInf, -kInf, kNaN}) {
    const std::string what = std::isnan(bad) ? "NaN" : (bad > 0 ? "inf" : "-inf");
    for (auto [factor, at] : {std::pair{"LU", 5}, std::pair{"LU", 7}, std::pair{"Cholesky", 7}}) {
      std::vector<float> block{4, 1, 1, 1, 5, 1, 1, 1, 6};
      block[at] = bad;
      const auto original = block;
      const std::string text = std::string(factor) == "LU" ? err(lu_factor_diagonal_block(block, 3))
                                                           : err(cholesky_factor_diagonal_block(block, 3));
      EXPECT_EQ(text, fmt::format("kernel dispatch failed: {} panel factorisation failed: entry {} is non-finite ({})",
                                    factor, at, what));
      // Unchanged neighbours show that the scan ran before any elimination. The bad entry is left
      // out because NaN does not compare equal to itself.
      for (std::size_t i = 0; i < block.size(); ++i) {
        if (i != static_cast<std::size_t>(at)) {
          EXPECT_EQ(block[i], original[i]);
        }
      }
    }
    // The bad value sits in row 0, column 2, above the diagonal, and is overwritten with zero like
    // the rest of that triangle. The lower triangle gives 2/2 = 1, sqrt(5 - 1) = 2, 1/2 = 0.5 and
    // sqrt(6 - 0.25) = sqrt(5.75).
    std::vector<float> upper{4, 2, bad, 2, 5, 1, 0, 1, 6};
    ASSERT_TRUE(cholesky_factor_diagonal_block(upper, 3)) << what;
    EXPECT_EQ(upper, (std::vector<float>{2, 0, 0, 1, 2, 0, 0, 0.5f, std::sqrt(5.75f)}));
  }
}

TEST(PanelTest, CholeskyDiagonalBlockCases) {
  std::vector<float> spd{4, 7, 2, 5};  // 7 lies above the diagonal and is never read
  ASSERT_TRUE(cholesky_factor_diagonal_block(spd, 2));
  // The factor is sqrt(4) = 2, 2/2 = 1 and sqrt(5 - 1) = 2, and the 7 is replaced by zero.
  EXPECT_EQ(spd, (std::vector<float>{2, 0, 1, 2}));

  struct Case {
    std::vector<float> block;
    const char* text;
  };
  // The message shows the pivot after earlier columns were subtracted, not the matrix entry: the
  // first row gives 1 - 1 * 1 = 0 and the second 1 - 2 * 2 = -3. Zero is rejected as well as
  // negatives, and -0 keeps its sign in the text.
  const Case cases[] = {
      {{4, 2, 2, 1}, "pivot 1 is not positive (0)"},
      {{1, 2, 2, 1}, "pivot 1 is not positive (-3)"},
      {{0, 0, 0, 1}, "pivot 0 is not positive (0)"},
      {{-2.5f, 0, 0, 1}, "pivot 0 is not positive (-2.5)"},
      {{-0.0f, 0, 0, 1}, "pivot 0 is not positive (-0)"},
  };
  // Taken by value because the factorisation writes into the block and the table is const.
  for (auto c : cases)
    EXPECT_EQ(err(cholesky_factor_diagonal_block(c.block, 2)),
              std::string("kernel dispatch failed: Cholesky panel factorisation failed: ") + c.text +
                  "; matrix is not positive-definite");
}

TEST(PanelTest, CholeskyPanelOverflowIsAnError) {
  // Finite input whose L21 overflows: the result must not pass for a factor. The
  // 2 x 1 panel is column 0 of a 2 x 2 matrix, whose entry (1, 0) is entry 2.
  std::vector<float> panel{1e-3f, 3e38f};
  // The diagonal becomes sqrt(0.001), about 0.0316, and 3e38 divided by that is about 9.5e39, far
  // above the float maximum of roughly 3.4e38.
  EXPECT_EQ(err(cholesky_panel_factorise(panel, 1, 1)),
            "kernel dispatch failed: Cholesky panel factorisation failed: factor entry 2 is non-finite (inf)");
}

TEST(PanelTest, QrPanelReflectorOfThreeOverFour) {
  // The norm of (3, 4) is 5. A positive leading element takes the negated norm, so R is -5 and the
  // denominator 3 + 5 involves no cancellation.
  std::vector<float> panel{3, 4};
  auto r = qr_panel_factorise(panel, 2, 1);
  ASSERT_TRUE(r.has_value());
  // v = (1, 4 / (3 + 5)) and beta = 8 / 5: the reflector normalised to a unit head.
  EXPECT_EQ(panel, (std::vector<float>{-5, 0.5f}));
  // The panel's diagonal slot is taken by R, so the head of v comes back separately; only the tail
  // 0.5 stays in the panel.
  EXPECT_EQ(r->heads, std::vector<float>{1});
  EXPECT_EQ(r->betas, std::vector<float>{1.6f});
  // A non-positive leading element takes the positive norm, -0 included.
  std::vector<float> neg{-0.0f, 2};
  ASSERT_TRUE(qr_panel_factorise(neg, 2, 1));
  EXPECT_EQ(neg[0], 2.0f);
}

TEST(PanelTest, QrPanelErrors) {
  // The panel also holds a NaN, so this fixes that the shape is checked before the values are
  // scanned.
  std::vector<float> wide{kNaN, 1};
  EXPECT_EQ(err(qr_panel_factorise(wide, 1, 2)), "kernel dispatch failed: QR panel requires m \u2265 n, got [1, 2]");
  std::vector<float> nan_panel{1, kNaN};
  EXPECT_EQ(err(qr_panel_factorise(nan_panel, 2, 1)),
            "kernel dispatch failed: QR panel factorisation failed: entry 1 is non-finite (NaN)");
  // Rows are (1, 2), (2, 4), (3, 6). Once the reflector of column 0 is applied, column 1 has
  // nothing left below row 0 to build a reflector from.
  std::vector<float> dependent{1, 2, 2, 4, 3, 6};  // column 1 = 2 x column 0
  EXPECT_EQ(err(qr_panel_factorise(dependent, 3, 2)),
            "kernel dispatch failed: QR pivot column 1 has zero norm: matrix is rank-deficient");
  std::vector<float> short_panel{1, 2, 3};
  EXPECT_EQ(err(qr_panel_factorise(short_panel, 2, 2)), "host length 4 does not match device buffer length 3");
  // Columns are prescaled, but a column norm above the f32 maximum makes R infinite.
  std::vector<float> huge(6, 3e38f);
  EXPECT_EQ(err(qr_panel_factorise(huge, 3, 2)),
            "kernel dispatch failed: QR panel factorisation failed: factor entry 0 is non-finite (-inf)");
}

TEST(PanelTest, PackedApplyMatchesFactorisingTheWholeBlock) {
  // Factoring [P | T] as one panel updates T's columns with exactly the arithmetic of
  // the packed application and then factors them: the two routes agree bit for bit.
  const std::uint64_t rows = 7, cols = 3, tcols = 4, width = cols + tcols;
  // The fixed seed gives the generator the same sequence on each run.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> whole(rows * width);
  for (auto& v : whole) v = dist(gen);
  // Splits each row at column 3: whole[i * 7 + 5] goes to trailing[i * 4 + 2].
  std::vector<float> panel(rows * cols), trailing(rows * tcols);
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < width; ++j)
      (j < cols ? panel[i * cols + j] : trailing[i * tcols + j - cols]) = whole[i * width + j];

  auto refl = qr_panel_factorise(panel, rows, cols);
  ASSERT_TRUE(refl.has_value());
  // Must follow the factorisation, because the reflector tails are read from the factored panel,
  // together with the heads and betas it returned.
  ASSERT_TRUE(qr_packed_panel_apply(panel, rows, cols, refl->heads, refl->betas, trailing, tcols));
  // The host finish then factors T below the panel's rows, as the whole run goes on to do.
  auto rest = qr_panel_factorise(std::span<float>(trailing).subspan(cols * tcols), rows - cols, tcols);
  // Skipping cols * tcols = 12 values leaves rows 3 to 6 as a 4 x 4 block. Rows 0 to 2 of trailing
  // are finished rows of R by then and must not be factored again.
  ASSERT_TRUE(rest.has_value());

  auto all = qr_panel_factorise(whole, rows, width);
  ASSERT_TRUE(all.has_value());
  // Covers the rows of R above as well as the packed factors below, since rest was computed in
  // place inside trailing.
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t c = 0; c < tcols; ++c)
      EXPECT_EQ(trailing[i * tcols + c], whole[i * width + cols + c]) << i << "," << c;
  // The first three heads and betas of the whole run belong to the panel, so the comparison starts
  // after them.
  EXPECT_EQ(std::vector<float>(all->heads.begin() + cols, all->heads.end()), rest->heads);
  EXPECT_EQ(std::vector<float>(all->betas.begin() + cols, all->betas.end()), rest->betas);
}

TEST(PanelTest, PackedApplyArgumentErrorsInOrder) {
  const std::vector<float> p4(4, 1.0f), h2(2, 1.0f), b2(2, 1.0f);
  std::vector<float> t2(2, 1.0f);
  // With 2^63 rows, 4 columns overflow 64 bits but 1 column still fits, so the second case gets
  // past the panel shape and fails on the trailing shape.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  struct Case {
    std::uint64_t rows, cols, tcols;
    std::vector<float> panel, heads, betas, trailing;
    const char* text;
  };
  // Rows follow the order of the checks, and some are wrong in later ways too. The first overflows
  // both shapes yet reports the panel; the third has 4 panel values where 1 x 2 needs 2, yet
  // reports the shape.
  const Case cases[] = {
      {huge, 4, huge, p4, h2, b2, t2, "QR panel shape [9223372036854775808, 4] overflows element count"},
      {huge, 1, 4, p4, h2, b2, t2, "QR trailing shape [9223372036854775808, 4] overflows element count"},
      {1, 2, 1, p4, h2, b2, t2, "QR packed-panel application requires rows \u2265 columns, got [1, 2]"},
      {2, 2, 1, {1, 2, 3}, h2, b2, t2, "QR packed-panel panel length 3 does not match expected 4"},
      {2, 2, 1, p4, {1}, b2, t2, "QR packed-panel heads length 1 does not match expected 2"},
      {2, 2, 1, p4, h2, {1, 1, 1}, t2, "QR packed-panel betas length 3 does not match expected 2"},
      {2, 2, 1, p4, h2, b2, {1}, "QR packed-panel trailing length 1 does not match expected 2"},
  };
  // The copy gives the call a writable trailing block, which it updates in place.
  for (auto c : cases) {
    auto r = qr_packed_panel_apply(c.panel, c.rows, c.cols, c.heads, c.betas, c.trailing, c.tcols);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), AcceleratorError(InvalidConfiguration{c.text}));
  }
  // Then the non-finite scans, panel first.
  std::vector<float> bad_panel{1, 2, 3, kInf}, bad_t{kNaN, 1};
  EXPECT_EQ(err(qr_packed_panel_apply(bad_panel, 2, 2, h2, b2, bad_t, 1)),
            "kernel dispatch failed: QR packed panel failed: entry 3 is non-finite (inf)");
  EXPECT_EQ(err(qr_packed_panel_apply(p4, 2, 2, h2, std::vector<float>{1, kNaN}, bad_t, 1)),
            "kernel dispatch failed: QR packed-panel betas failed: entry 1 is non-finite (NaN)");
  EXPECT_EQ(err(qr_packed_panel_apply(p4, 2, 2, h2, b2, bad_t, 1)),
            "kernel dispatch failed: QR packed-panel trailing application failed: entry 0 is non-finite (NaN)");
}

TEST(OperandTest, SquareOperand) {
  using nusk::Layout2;
  // Layout2 lists shape, strides and offset, and the second argument is the storage length in
  // elements. On success the side length is returned.
  EXPECT_EQ(err(require_square_operand(Layout2{{2, 3}, {3, 1}, 0}, 6)),
            "kernel dispatch failed: Decomposition requires a square matrix, got shape [2, 3]");
  // 0 x 0 is accepted without looking at strides or storage.
  EXPECT_EQ(require_square_operand(Layout2{{0, 0}, {-5, 99}, 1000}, 0).value(), 0u);
  EXPECT_EQ(require_square_operand(Layout2{{3, 3}, {3, 1}, 0}, 9).value(), 3u);
  // A dense 3 x 3 layout reaches element 8 and so needs 9 elements, one more than given. The
  // expected text comes from the layout check itself, which leaves its wording to nusk.
  const auto short_storage = nusk::check_layout_in_storage(Layout2{{3, 3}, {3, 1}, 0}, 8).error();
  EXPECT_EQ(err(require_square_operand(Layout2{{3, 3}, {3, 1}, 0}, 8)),
            "kernel dispatch failed: layout rejected: " + nusk::to_string(short_storage));
  // 2^32 squared is 2^64, one past the largest 64-bit value, so the overflow is reported rather
  // than the storage of 10 being too short.
  const std::uint64_t big = std::uint64_t{1} << 32;
  EXPECT_EQ(err(require_square_operand(Layout2{{big, big}, {1, 1}, 0}, 10)),
            "kernel dispatch failed: layout rejected: " + nusk::to_string(nusk::Overflow{"layout shape product"}));
}

TEST(OperandTest, DenseOperand) {
  using nusk::Layout2;
  // Dense means column stride 1, row stride equal to the column count, and offset 0.
  EXPECT_TRUE(require_dense_operand("LU", Layout2{{4, 5}, {5, 1}, 0}));
  EXPECT_TRUE(require_dense_operand("LU", Layout2{{1, 5}, {999, 1}, 0}));  // a single row, any row stride
  // With a single column the column stride is never stepped over, so -7 is accepted.
  EXPECT_TRUE(require_dense_operand("QR", Layout2{{5, 1}, {1, -7}, 0}));
  // Strides [1, 3] are contiguous too, but in column order, which is not enough.
  EXPECT_EQ(err(require_dense_operand("cholesky", Layout2{{3, 3}, {1, 3}, 0})),
            "kernel dispatch failed: cholesky blocked decomposition requires a dense C-contiguous zero-offset "
            "operand; got shape [3, 3], strides [1, 3], offset 0 \u2014 materialize the view first (e.g. an "
            "identity strided copy into a fresh buffer)");
  // A view with its rows reversed: row 0 starts at offset 2 and row 1 at 0. It stays within its
  // storage but is not in C order.
  EXPECT_EQ(err(require_dense_operand("QR", Layout2{{2, 2}, {-2, 1}, 2})),
            "kernel dispatch failed: QR blocked decomposition requires a dense C-contiguous zero-offset operand; "
            "got shape [2, 2], strides [-2, 1], offset 2 \u2014 materialize the view first (e.g. an identity "
            "strided copy into a fresh buffer)");
  // The strides are dense here, so the nonzero offset alone causes the rejection.
  EXPECT_FALSE(require_dense_operand("LU", Layout2{{2, 2}, {2, 1}, 1}));
}

}  // namespace
}  // namespace dravent_core::domain::decomposition
