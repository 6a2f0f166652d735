// Host CSR matrices: validation rules in order with their exact texts, and the round
// trip dense -> CSR -> dense.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/sparse/csr.hpp"

namespace {

using namespace nusk_ops::application::sparse;
using U64s = std::vector<std::uint64_t>;

// Each case goes through both csr_validate and csr_from_parts, which must agree on acceptance and
// on the error. Several rejected cases break more than one rule, so the expected text also fixes
// the order in which the rules are checked.
TEST(CsrValidate, FirstFailingRuleWithItsText) {
  // kMax + 1 wraps to 0, which is exactly the length of the empty row_ptr in the overflow case. A
  // length rule using the wrapped sum would let that input through.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<float> values;
    U64s cols;
    U64s row_ptr;
    std::uint64_t nrows, ncols;
    // Holds just the part after "invalid CSR: "; the prefix is added when the expected error is
    // built.
    const char* detail;  // nullptr: accepted
  };
  // Column order restarts with each row: in the valid 2x3 case row 0 holds columns 0 and 2 and row
  // 1 holds column 1, so the step from 2 to 1 is allowed. The decreasing row_ptr {0, 2, 1, 2}
  // starts at 0 and ends at nnz = 2, so it passes the start and end rule and fails at the step
  // from 2 to 1.
  const Case cases[] = {
      {"valid 2x3", {1, 2, 3}, {0, 2, 1}, {0, 2, 3}, 2, 3, nullptr},
      {"empty rows accepted", {5}, {1}, {0, 0, 1, 1}, 3, 2, nullptr},
      {"no rows", {}, {}, {0}, 0, 0, nullptr},
      {"nrows + 1 overflows before any vector", {1}, {9, 9}, {}, kMax, 1, "nrows + 1 overflows usize"},
      {"row_ptr length", {1}, {0}, {0, 1}, 2, 1, "row_ptr length must be nrows + 1"},
      {"row_ptr length wins over value/col mismatch", {1, 2}, {0}, {0}, 2, 1, "row_ptr length must be nrows + 1"},
      {"col/value lengths", {1, 2}, {0}, {0, 2}, 1, 2, "col_indices and values lengths differ"},
      {"row_ptr start", {1}, {0}, {1, 1}, 1, 2, "row_ptr must start at 0 and end at nnz"},
      {"row_ptr end", {1, 2}, {0, 1}, {0, 1}, 1, 2, "row_ptr must start at 0 and end at nnz"},
      {"row_ptr decreasing", {1, 2}, {0, 1}, {0, 2, 1, 2}, 3, 2, "row_ptr must be non-decreasing"},
      {"column equal to ncols", {1, 2}, {0, 2}, {0, 1, 2}, 2, 2, "column index out of range"},
      {"range checked before order", {1, 2}, {5, 0}, {0, 2}, 1, 2, "column index out of range"},
      {"repeated column", {1, 2}, {1, 1}, {0, 2}, 1, 2, "column indices in each row must be strictly increasing"},
      {"decreasing column", {1, 2, 3}, {0, 2, 1}, {0, 1, 3}, 2, 3,
       "column indices in each row must be strictly increasing"},
  };
  for (const Case& c : cases) {
    auto v = csr_validate(c.values.size(), c.cols, c.row_ptr, c.nrows, c.ncols);
    auto m = csr_from_parts(c.values, c.cols, c.row_ptr, c.nrows, c.ncols);
    if (c.detail == nullptr) {
      EXPECT_TRUE(v.has_value()) << c.name;
      // A fatal assertion, because the lines below dereference m.
      ASSERT_TRUE(m.has_value()) << c.name;
      EXPECT_EQ(m->values, c.values);
      EXPECT_EQ(m->col_indices, c.cols);
      EXPECT_EQ(m->row_ptr, c.row_ptr);
      EXPECT_EQ(m->nrows, c.nrows);
      EXPECT_EQ(m->ncols, c.ncols);
      continue;
    }
    const nusk::NuskError want = nusk::StorageError{std::string("invalid CSR: ") + c.detail};
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_EQ(v.error(), want) << c.name;
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), want) << c.name;
    EXPECT_EQ(nusk::to_string(m.error()), std::string("Storage error: invalid CSR: ") + c.detail);
  }
}

// Comparing floats with == would fail on NaN, which differs from itself, and would miss a changed
// sign of zero. Comparing bit patterns settles both.
std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
  std::vector<std::uint32_t> out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

TEST(CsrFromDense, KeepsEverythingButZerosRowByRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float sub = std::numeric_limits<float>::denorm_min();
  // 3 x 4 with an empty middle row; -0.0 is dropped like +0.0.
  std::vector<float> dense = {0.0f, 2.5f, -0.0f, nan,   //
                              -0.0f, 0.0f, 0.0f, 0.0f,  //
                              sub, -inf, 0.0f, inf};
  const nusk::OwnedArray2 a = *nusk::array2_from_shape_vec({3, 4}, dense);
  const CsrMatrix m = csr_from_dense(nusk::array2_view(a));
  EXPECT_EQ(m.nrows, 3u);
  EXPECT_EQ(m.ncols, 4u);
  // Row 0 keeps 2.5 and NaN, row 1 nothing, row 2 three values, so the running totals are 0, 2, 2,
  // 5. The repeated 2 marks the empty row.
  EXPECT_EQ(m.row_ptr, (U64s{0, 2, 2, 5}));
  EXPECT_EQ(m.col_indices, (U64s{1, 3, 0, 1, 3}));
  EXPECT_EQ(bits_of(m.values), bits_of({2.5f, nan, sub, -inf, inf}));
  EXPECT_TRUE(csr_validate(m.nnz(), m.col_indices, m.row_ptr, m.nrows, m.ncols).has_value());

  // Back to dense: the same bits, except that -0.0 returns as +0.0.
  std::vector<float> want = dense;
  // This is not a no-op: -0.0f == 0.0f is true, so the assignment replaces a negative zero with a
  // positive one.
  for (float& x : want)
    if (x == 0.0f) x = 0.0f;
  const nusk::OwnedArray2 back = csr_to_dense(m);
  EXPECT_EQ(back.layout, a.layout);
  EXPECT_EQ(bits_of(back.data), bits_of(want));
}

TEST(CsrFromDense, EmptyAndAllZeroShapes) {
  struct Case {
    std::uint64_t rows, cols;
    U64s row_ptr;
  };
  // row_ptr has rows + 1 entries even when there are no columns, so 3x0 gives four zeros and zero
  // rows still give {0}.
  const Case cases[] = {{0, 5, {0}}, {3, 0, {0, 0, 0, 0}}, {0, 0, {0}}, {2, 3, {0, 0, 0}}};
  for (const Case& c : cases) {
    const nusk::OwnedArray2 zeros = nusk::array2_zeros({c.rows, c.cols});
    const CsrMatrix m = csr_from_dense(nusk::array2_view(zeros));
    EXPECT_EQ(m.row_ptr, c.row_ptr) << c.rows << "x" << c.cols;
    EXPECT_TRUE(m.values.empty());
    EXPECT_TRUE(m.col_indices.empty());
    const nusk::OwnedArray2 back = csr_to_dense(m);
    // The shape has to come from nrows and ncols: 0x5 and 0x0 have identical vectors.
    EXPECT_EQ(back.layout.shape, (std::array<std::uint64_t, 2>{c.rows, c.cols}));
    EXPECT_EQ(back.data, zeros.data);
  }
}

// Views with any strides give the CSR of their row-major copy. The reference is a naive
// walk over the elements through their offsets.
TEST(CsrFromDense, StridedViewsMatchTheirContiguousCopy) {
  // A fixed seed keeps the engine's sequence the same on every run, so a failing layout can be
  // reproduced.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  std::bernoulli_distribution keep(0.35);
  std::vector<float> storage(400);
  for (float& x : storage) x = keep(gen) ? value(gen) : 0.0f;
  struct Case {
    const char* name;
    nusk::Layout2 layout;
  };
  // Layouts are shape, strides, offset, and all stay within the 400 stored values. The reversed
  // case starts at 29 and its last element is at 29 - 5*5 - 4*1 = 0. The broadcast case has row
  // stride 0, so its four rows all read elements 50 to 57.
  const Case cases[] = {
      {"contiguous at an offset", {{7, 9}, {9, 1}, 11}},
      {"transposed", {{9, 7}, {1, 9}, 0}},
      {"reversed rows and columns", {{6, 5}, {-5, -1}, 29}},
      {"every other column", {{10, 6}, {13, 2}, 3}},
      {"broadcast row", {{4, 8}, {0, 1}, 50}},
      {"zero columns, strided rows", {{3, 0}, {5, 1}, 0}},
  };
  for (const Case& c : cases) {
    const nusk::ArrayView view = *nusk::array_view_new(storage, c.layout);
    const CsrMatrix m = csr_from_dense(view);
    const auto [rows, cols] = c.layout.shape;
    std::vector<float> naive(rows * cols);
    // The arithmetic is signed because strides can be negative: element (1, 2) of the reversed
    // case is at 29 - 5 - 2 = 22.
    for (std::uint64_t i = 0; i < rows; ++i)
      for (std::uint64_t j = 0; j < cols; ++j)
        naive[i * cols + j] = storage[static_cast<std::int64_t>(c.layout.offset) +
                                      static_cast<std::int64_t>(i) * c.layout.strides[0] +
                                      static_cast<std::int64_t>(j) * c.layout.strides[1]];
    const nusk::OwnedArray2 copy = *nusk::array2_from_shape_vec({rows, cols}, naive);
    EXPECT_EQ(m, csr_from_dense(nusk::array2_view(copy))) << c.name;
    EXPECT_EQ(csr_to_dense(m).data, naive) << c.name;
    EXPECT_TRUE(csr_validate(m.nnz(), m.col_indices, m.row_ptr, m.nrows, m.ncols).has_value()) << c.name;
  }
}

TEST(CsrToDense, StoresEntriesAndRefusesWhatCannotBe) {
  // Entries are stored, not added: a matrix built by hand with a repeated column keeps
  // the last value.
  CsrMatrix dup{{1.0f, 2.0f, 3.0f}, {1, 1, 0}, {0, 2, 3}, 2, 2};
  // Row 0 stores 1 and then 2 in column 1, giving {0, 2}; adding would give 3. The matrix is
  // filled in directly because csr_from_parts rejects a repeated column.
  EXPECT_EQ(csr_to_dense(dup).data, (std::vector<float>{0.0f, 2.0f, 3.0f, 0.0f}));

  // A shape beyond memory is an allocation failure, whatever the vectors hold.
  const std::uint64_t big = std::uint64_t{1} << 40;
  // The pairs fail at different points. 2^40 * 2^40 overflows the 64-bit element count; 2^31 *
  // 2^31 = 2^62 elements fits, but at 4 bytes each the byte count wraps to 0; 2^20 * 2^40 comes to
  // 2^62 bytes without overflow, so the allocator itself must refuse.
  for (auto [rows, cols] : {std::pair{big, big}, std::pair{std::uint64_t{1} << 31, std::uint64_t{1} << 31},
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
                            // Sanitizer allocators abort on a request they cannot map instead of failing it.
                            std::pair{std::uint64_t{1} << 20, big},
#endif
                           }) {
    // row_ptr {0} is also too short for these row counts, so expecting bad_alloc rather than
    // base::Stop requires the allocation failure to come first.
    const CsrMatrix huge{{}, {}, {0}, rows, cols};
    EXPECT_THROW(csr_to_dense(huge), std::bad_alloc);
  }

  // A matrix that breaks its invariants stops instead of writing outside the buffer.
  const CsrMatrix bad_column{{1.0f}, {2}, {0, 1}, 1, 2};
  // The row claims entries 0 to 2 while one is stored, so following row_ptr would read past both
  // vectors.
  const CsrMatrix bad_range{{1.0f}, {0}, {0, 3}, 1, 2};
  // Three rows need four row_ptr entries and there are two.
  const CsrMatrix bad_lengths{{1.0f}, {0}, {0, 1}, 3, 2};
  for (const CsrMatrix* m : {&bad_column, &bad_range, &bad_lengths}) EXPECT_THROW(csr_to_dense(*m), base::Stop);
}

}  // namespace
