/*
 * Checks how reduction and scan requests over two-dimensional layouts are validated and packed
 * into the meta block of a plan. Rejected requests go through reduction_error or scan_error, which
 * hand back the error text, so a test can prove the order of checks by breaking two rules at once
 * and seeing which text returns. Accepted requests are compared through bytes_of and le_words,
 * which pins the position of the words in the block. A result has three outcomes: an error, a
 * plan, or a successful empty optional that means nothing to dispatch.
 */
#include "dravent_core/domain/plan.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dravent_core::domain {
namespace {

using nusk::Layout2;

// Row-major without gaps: stepping one row skips cols elements, so dense(4, 3) has strides {3, 1}
// and covers 12 elements from its offset.
Layout2 dense(std::uint64_t rows, std::uint64_t cols, std::uint64_t offset = 0) {
  return Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, offset};
}

// The default lengths of 2^40 elements hold the huge offsets and strides used below, so the
// storage check passes and a later check gets to answer.
std::string reduction_error(const Layout2& in, const Layout2& out, std::uint64_t axis, std::uint32_t width = 256,
                            bool aliased = false, std::uint64_t in_len = 1ull << 40, std::uint64_t out_len = 1ull << 40) {
  auto r = validate_axis_reduction_plan(in, in_len, out, out_len, axis, width, aliased);
  EXPECT_FALSE(r.has_value());
  // EXPECT_FALSE lets the test run on, so an unexpected plan has to return here before error() is
  // read from a result that holds none.
  if (r) return "";
  EXPECT_TRUE(r.error().is<Dispatch>());
  return to_string(r.error());
}

std::string scan_error(const Layout2& in, const Layout2& out, std::uint64_t axis, std::uint32_t width = 256,
                       bool aliased = false, std::uint64_t in_len = 1ull << 40, std::uint64_t out_len = 1ull << 40) {
  auto r = validate_scan_plan(in, in_len, out, out_len, axis, false, width, aliased);
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_TRUE(r.error().is<Dispatch>());
  return to_string(r.error());
}

// Lowest byte first: 0x102 becomes 02 01 00 00.
std::vector<std::uint8_t> le_words(std::initializer_list<std::uint32_t> words) {
  std::vector<std::uint8_t> out;
  for (auto w : words)
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return out;
}

std::vector<std::uint8_t> bytes_of(const AxisMetaBlock& m) {
  auto b = meta_bytes(m);
  std::vector<std::uint8_t> out;
  for (auto x : b) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(PlanTest, BlockWidthMustBeAPowerOfTwo) {
  EXPECT_TRUE(validate_reduction_block_width(256).has_value());
  EXPECT_TRUE(validate_reduction_block_width(1).has_value());
  // Zero is listed because the usual w & (w - 1) test yields 0 for it as well, so a width check
  // has to treat it separately.
  for (std::uint32_t w : {0u, 3u, 96u, 257u}) {
    EXPECT_EQ(to_string(validate_reduction_block_width(w).error()),
              "kernel dispatch failed: reduction block width " + std::to_string(w) + " must be a power of two");
    EXPECT_EQ(reduction_error(dense(4, 3), dense(1, 3), 0, w),
              "kernel dispatch failed: reduction block width " + std::to_string(w) + " must be a power of two");
    EXPECT_EQ(scan_error(dense(4, 3), dense(4, 3), 0, w),
              "kernel dispatch failed: scan block width " + std::to_string(w) + " must be a power of two");
  }
}

TEST(PlanTest, ReductionBlockIsPackedByteForByte) {
  // Distinct values in every field, a negative stride among them.
  const Layout2 in{{4, 3}, {-3, 1}, 9};      // rows run backwards from offset 9
  // The three output columns land at 0x102, 0x104 and 0x106, so 0x102 + 5 is the shortest storage
  // that holds them. The input likewise spans elements 0 to 11: row 3 starts at 9 - 9 = 0 and row
  // 0 ends at 11.
  const Layout2 out{{1, 3}, {5, 2}, 0x102};  // extent-1 row with an arbitrary stride
  auto r = validate_axis_reduction_plan(in, 12, out, 0x102 + 5, 0, 256, false);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_TRUE(r->has_value());
  const auto& plan = **r;
  EXPECT_EQ(plan.workgroups, 1u);
  // Word order: input shape, input strides, output strides, two zeros, then input offset, output
  // offset, axis and output length.
  EXPECT_EQ(bytes_of(plan.meta), le_words({4, 3, 0xFFFFFFFDu, 1, 5, 2, 0, 0, 9, 0x102, 0, 3}));

  // Along axis 1 the output is a column of 4.
  auto r1 = validate_axis_reduction_plan(dense(4, 3), 12, Layout2{{4, 1}, {1, 0}, 0}, 4, 1, 256, false);
  ASSERT_TRUE(r1.has_value() && r1->has_value());
  EXPECT_EQ(bytes_of((*r1)->meta), le_words({4, 3, 3, 1, 1, 0, 0, 0, 0, 0, 1, 4}));
}

TEST(PlanTest, StrideMinusOneIsStoredAsAllOnes) {
  const Layout2 in{{3, 1}, {-1, 1}, 2};
  auto r = validate_axis_reduction_plan(in, 3, Layout2{{1, 1}, {1, 1}, 0}, 1, 0, 64, false);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->meta.input_strides[0], -1);
  // Bytes 8 to 11 hold the third word, the input row stride; its lowest and highest byte show that
  // the sign reaches the top.
  EXPECT_EQ(bytes_of((*r)->meta)[8], 0xFF);
  EXPECT_EQ(bytes_of((*r)->meta)[11], 0xFF);
}

TEST(PlanTest, WorkgroupCountIsTheCeilingOfTheOutputLength) {
  struct Case {
    std::uint64_t len;
    std::uint32_t width;
    std::uint32_t groups;
  };
  // 257 elements at width 256 need a second group for the last one, while 512 at width 64 divide
  // evenly into 8.
  for (const Case c : {Case{3, 256, 1}, Case{256, 256, 1}, Case{257, 256, 2}, Case{257, 1, 257}, Case{512, 64, 8}}) {
    auto r = validate_axis_reduction_plan(dense(2, c.len), 2 * c.len, dense(1, c.len), c.len, 0, c.width, false);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->workgroups, c.groups) << c.len << "/" << c.width;
  }
}

TEST(PlanTest, ReductionChecksInOrder) {
  // Axis before shapes.
  EXPECT_EQ(reduction_error(dense(4, 3), dense(9, 9), 2), "kernel dispatch failed: axis 2 is out of bounds for rank-2 reduction");
  EXPECT_EQ(reduction_error(dense(4, 3), dense(3, 1), 0),
            "kernel dispatch failed: axis reduction output shape mismatch: input [4, 3], axis 0, out [3, 1]");
  // The zero column stride also breaks the next rule; getting the alias text shows that the flag
  // is looked at first.
  EXPECT_EQ(reduction_error(dense(4, 3), Layout2{{1, 3}, {3, 0}, 0}, 0, 256, true),
            "kernel dispatch failed: axis reduction output buffer must not alias input buffer");
  EXPECT_EQ(reduction_error(dense(4, 3), Layout2{{1, 3}, {3, 0}, 0}, 0),
            "kernel dispatch failed: axis reduction output layout must not contain zero-stride aliasing");
  // Extent 1 is exempt from the zero-stride rule.
  EXPECT_TRUE(validate_axis_reduction_plan(dense(4, 3), 12, Layout2{{4, 1}, {1, 0}, 0}, 4, 1, 256, false));

  // Storage: the input is checked before the output, both through the layout wrap.
  const auto in_err = nusk::check_layout_in_storage(dense(4, 3), 11).error();
  // Both storages are one element short, 11 for 12 and 2 for 3, so the text tells which is checked
  // first.
  EXPECT_EQ(reduction_error(dense(4, 3), dense(1, 3), 0, 256, false, 11, 2),
            "kernel dispatch failed: layout rejected: " + nusk::to_string(in_err));
  const auto out_err = nusk::check_layout_in_storage(dense(1, 3), 2).error();
  EXPECT_EQ(reduction_error(dense(4, 3), dense(1, 3), 0, 256, false, 12, 2),
            "kernel dispatch failed: layout rejected: " + nusk::to_string(out_err));

  // More workgroups than u32 holds is caught before any field is narrowed.
  const std::uint64_t big = (1ull << 32) + 1;
  EXPECT_EQ(reduction_error(Layout2{{big, 1}, {1, 1}, 0}, Layout2{{big, 1}, {1, 1}, 0}, 1, 1),
            "kernel dispatch failed: output length 4294967297 exceeds u32 workgroup range");
  // With a wider block the count fits, and the narrowing names the first field.
  EXPECT_EQ(reduction_error(Layout2{{big, 1}, {1, 1}, 0}, Layout2{{big, 1}, {1, 1}, 0}, 1, 2),
            "kernel dispatch failed: input rows 4294967297 exceeds u32 range");
}

TEST(PlanTest, NarrowingOrderStridesBeforeOffsets) {
  const std::int64_t huge_stride = 2147483648;
  const std::uint64_t huge_offset = 4294967296;
  EXPECT_EQ(reduction_error(Layout2{{2, 1}, {huge_stride, 1}, huge_offset}, dense(1, 1), 0),
            "kernel dispatch failed: input row stride 2147483648 exceeds i32 range");
  EXPECT_EQ(reduction_error(Layout2{{2, 1}, {1, 1}, huge_offset}, dense(1, 1), 0),
            "kernel dispatch failed: input offset 4294967296 exceeds u32 range");
  // The offset is doubled so that the backward walk stays in storage: column 2 lands at 2^33 - 2 *
  // 2147483649 = 4294967294. From 2^32 it would land at -2 and the storage check would answer
  // instead.
  EXPECT_EQ(reduction_error(dense(2, 3), Layout2{{1, 3}, {1, -huge_stride - 1}, huge_offset * 2}, 0),
            "kernel dispatch failed: output column stride -2147483649 exceeds i32 range");
  EXPECT_EQ(reduction_error(dense(2, 3), Layout2{{1, 3}, {1, 1}, huge_offset}, 0),
            "kernel dispatch failed: output offset 4294967296 exceeds u32 range");
  // The column has extent 1, so this stride is never stepped, yet it goes into the block and must
  // still fit i32.
  EXPECT_EQ(scan_error(Layout2{{2, 1}, {1, huge_stride}, huge_offset}, Layout2{{2, 1}, {1, 1}, 0}, 0),
            "kernel dispatch failed: input column stride 2147483648 exceeds i32 range");
}

TEST(PlanTest, EmptyOutputsAreNoWork) {
  // [0, 5] along axis 1: output [0, 1] has no elements.
  auto none = validate_axis_reduction_plan(dense(0, 5), 0, Layout2{{0, 1}, {1, 1}, 0}, 0, 1, 256, false);
  // The outer value says the request was valid, the empty inner one that there is nothing to
  // dispatch; both levels need testing before a plan is read.
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Along axis 0 the output has 5 elements, so a plan is built over the empty axis.
  auto five = validate_axis_reduction_plan(dense(0, 5), 0, dense(1, 5), 5, 0, 256, false);
  ASSERT_TRUE(five.has_value() && five->has_value());
  EXPECT_EQ((*five)->meta.offsets[3], 5u);
  EXPECT_EQ((*five)->meta.input_shape[0], 0u);
  // An empty scan is no work.
  auto scan_none = validate_scan_plan(dense(0, 5), 0, dense(0, 5), 0, 0, false, 256, false);
  ASSERT_TRUE(scan_none.has_value());
  EXPECT_FALSE(scan_none->has_value());
}

TEST(PlanTest, ScanPlans) {
  struct Case {
    std::uint64_t axis;
    bool reverse;
    std::uint32_t word;
    std::uint32_t lines;
  };
  // The word is the axis, plus 2 for a reverse scan, so axis 1 reversed gives 3. The lines are the
  // extent of the other axis: scanning [2, 5] along axis 1 gives 2.
  for (const Case c : {Case{1, false, 1, 2}, Case{0, false, 0, 5}, Case{1, true, 3, 2}, Case{0, true, 2, 5}}) {
    auto r = validate_scan_plan(dense(2, 5), 10, dense(2, 5, 10), 20, c.axis, c.reverse, 256, false);
    ASSERT_TRUE(r.has_value() && r->has_value());
    // The block width does not divide this count, unlike a reduction's workgroups: 5 lines at
    // width 256 stay 5.
    EXPECT_EQ((*r)->dispatch_count, c.lines);
    EXPECT_EQ(bytes_of((*r)->meta), le_words({2, 5, 5, 1, 5, 1, 0, 0, 0, 10, c.word, c.lines}));
  }
}

TEST(PlanTest, ScanErrorTexts) {
  EXPECT_EQ(scan_error(dense(2, 5), dense(9, 9), 2), "kernel dispatch failed: scan axis 2 is out of bounds for rank-2 scan");
  EXPECT_EQ(scan_error(dense(2, 5), dense(5, 2), 0),
            "kernel dispatch failed: scan output shape mismatch: input [2, 5], out [5, 2]");
  EXPECT_EQ(scan_error(dense(2, 5), dense(2, 5), 0, 256, true),
            "kernel dispatch failed: scan output buffer must not alias input buffer");
  EXPECT_EQ(scan_error(dense(2, 5), Layout2{{2, 5}, {0, 1}, 0}, 0),
            "kernel dispatch failed: scan output layout must not contain zero-stride aliasing");
}

}  // namespace
}  // namespace dravent_core::domain
