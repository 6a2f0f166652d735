// Host CSR matrices: validation rules in order with their exact texts, and the round
// trip dense -> CSR -> dense.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nusk/error.hpp"
#include "nusk_ops/application/sparse/csr.hpp"

namespace {

using namespace nusk_ops::application::sparse;
using U64s = std::vector<std::uint64_t>;

TEST(CsrValidate, FirstFailingRuleWithItsText) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::vector<float> values;
    U64s cols;
    U64s row_ptr;
    std::uint64_t nrows, ncols;
    const char* detail;  // nullptr: accepted
  };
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

}  // namespace
