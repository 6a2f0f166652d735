/*
 * Checks how owned arrays and their layouts are built from a shape, a vector or a fill value. A
 * shape is first turned into row-major strides, which can overflow, and only then is the data
 * length compared with it, so the tables also fix which error wins. Constructors that return a
 * Result are compared through their error text. The filled ones return the array directly, so
 * their failures are caught as a stop message or as std::bad_alloc. The tests share no state and
 * can run in any order.
 */
#include "nusk/array.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "stop_capture.hpp"

using namespace nusk;
using nusk_test::stop_message;

namespace {

// 2^63 is one more than the largest std::int64_t, so it is the smallest extent that cannot become
// a signed stride.
constexpr std::uint64_t P63 = 1ull << 63;

// Success maps to "ok", so one expected-text column can hold both outcomes.
template <typename T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("ok") : to_string(r.error());
}

TEST(CContiguous, StridesAndErrors) {
  // Each stride is the product of the extents to its right: 3·4 = 12, then 4, then 1.
  auto s3 = layout3_c_contiguous({2, 3, 4});
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->strides, (std::array<std::int64_t, 3>{12, 4, 1}));
  EXPECT_EQ(s3->offset, 0u);

  // An empty axis zeroes the outer strides and stops the product from overflowing.
  auto s2 = c_contiguous_strides<2>({4, 0});
  ASSERT_TRUE(s2);
  EXPECT_EQ(*s2, (std::array<std::int64_t, 2>{0, 1}));
  // 2^63 - 1 is the largest extent that still converts, and multiplying it by the empty axis gives
  // 0 instead of an overflow.
  EXPECT_EQ(*c_contiguous_strides<2>({P63 - 1, 0}), (std::array<std::int64_t, 2>{0, 1}));

  struct Case {
    std::array<std::uint64_t, 2> shape;
    const char* reason;
  };
  // In the 2^62 × 4 case the strides would be just {4, 1}; it is the element count, 2^64, that
  // does not fit. 2^32 × 2^32 reaches the same count from two equal extents.
  const Case cases[] = {
      {{P63, 0}, "C-contiguous dimension conversion"},  // outer extents are still converted
      {{P63, 1}, "C-contiguous dimension conversion"},
      {{1, P63}, "C-contiguous dimension conversion"},
      {{1ull << 62, 4}, "C-contiguous stride multiplication"},  // only the full product overflows
      {{1ull << 32, 1ull << 32}, "C-contiguous stride multiplication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    auto r = layout2_c_contiguous(c.shape);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NuskError(Overflow{c.reason}));
  }
}

TEST(ArrayConstructors, FromShapeVecTable) {
  struct Case {
    std::array<std::uint64_t, 2> shape;
    std::size_t len;
    const char* expect;  // display text, or "ok"
  };
  // The length must match exactly: one element too many is refused just like one too few, and an
  // empty shape accepts only an empty vector.
  const Case cases[] = {
      {{2, 3}, 6, "ok"},
      {{0, 3}, 0, "ok"},
      {{0, 3}, 1, "Storage error: Vector length 1 does not match layout size 0"},
      {{2, 3}, 5, "Storage error: Vector length 5 does not match layout size 6"},
      {{2, 3}, 7, "Storage error: Vector length 7 does not match layout size 6"},
      // The stride overflow is reported before the length is compared.
      {{1ull << 62, 4}, 3, "Arithmetic overflow in layout calculations: C-contiguous stride multiplication"},
      {{P63, 1}, 0, "Arithmetic overflow in layout calculations: C-contiguous dimension conversion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    std::vector<float> data(c.len);
    // Distinct, non-zero values, so reordered or zeroed elements would fail the data comparison
    // below.
    for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<float>(i) + 0.5f;
    auto r = array2_from_shape_vec(c.shape, data);
    EXPECT_EQ(error_text(r), c.expect);
    if (r) {
      EXPECT_EQ(r->layout.shape, c.shape);
      // The row stride is the column count, also for the 0 × 3 shape, where it stays 3 although
      // there are no rows.
      EXPECT_EQ(r->layout.strides, (std::array<std::int64_t, 2>{static_cast<std::int64_t>(c.shape[1]), 1}));
      EXPECT_EQ(r->layout.offset, 0u);
      EXPECT_EQ(r->data, data);
    }
  }
}

TEST(ArrayConstructors, FromVecAndFromLayoutVec) {
  auto a = array1_from_vec(3, {1, 2, 3});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->layout, (Layout1{{3}, {1}, 0}));
  EXPECT_EQ(a->data, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(error_text(array1_from_vec(3, {1, 2, 3, 4})),
            "Storage error: Vector length 4 does not match layout size 3");
  // The empty vector does not match this length either, but the extent conversion fails first and
  // gives the text.
  EXPECT_EQ(error_text(array1_from_vec(P63, {})),
            "Arithmetic overflow in layout calculations: C-contiguous dimension conversion");
  EXPECT_EQ(error_text(array1_from_vec(0, {})), "ok");

  // Column-major 2x2 at offset 1 reaches offsets 1..=4: five elements suffice, longer is fine.
  const Layout2 l{{2, 2}, {1, 2}, 1};
  // Unlike the shape constructors, an explicit layout may leave storage unused, so nine elements
  // pass as well as five.
  EXPECT_EQ(error_text(array2_from_layout_vec(l, std::vector<float>(5))), "ok");
  EXPECT_EQ(error_text(array2_from_layout_vec(l, std::vector<float>(9))), "ok");
  // The last element sits at 1 + 1·1 + 1·2 = 4, and index 4 needs a fifth element.
  EXPECT_EQ(error_text(array2_from_layout_vec(l, std::vector<float>(4))),
            "Storage error: storage length 4 does not cover layout physical offsets 1..=4");
  // Empty layouts fit any storage.
  EXPECT_EQ(error_text(array2_from_layout_vec(Layout2{{0, 3}, {-5, 9}, 1000}, {})), "ok");
}

TEST(ArrayConstructors, FilledArrays) {
  auto z = array2_zeros({2, 3});
  EXPECT_EQ(z.layout, (Layout2{{2, 3}, {3, 1}, 0}));
  ASSERT_EQ(z.data.size(), 6u);
  // Compared as bits because -0.0f == 0.0f is true and would hide a wrong sign.
  for (float v : z.data) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0u);

  auto z1 = array1_zeros(4);
  EXPECT_EQ(z1.layout, (Layout1{{4}, {1}, 0}));
  EXPECT_EQ(z1.data, std::vector<float>(4, 0.0f));

  auto empty = array2_zeros({0, 5});
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.layout.strides, (std::array<std::int64_t, 2>{5, 1}));

  // The sign of -0.0 survives: it is written by a fill, not taken as zeroed memory.
  for (float value : {-0.0f, 0.0f, 1.5f, -3.25f}) {
    auto e = array2_from_elem({3, 2}, value);
    ASSERT_EQ(e.data.size(), 6u);
    for (float v : e.data) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(value));
  }
  EXPECT_EQ(array2_from_elem({0, 0}, 7.0f).data.size(), 0u);
}

// These constructors have no Result to carry an error, so an impossible shape ends in a stop whose
// message is captured here.
TEST(ArrayConstructors, FilledArraysStopOnImpossibleShapes) {
  EXPECT_EQ(stop_message([] { array2_zeros({P63, 1}); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous dimension conversion\" }");
  EXPECT_EQ(stop_message([] { array2_from_elem({1ull << 32, 1ull << 32}, 1.0f); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous stride multiplication\" }");
  EXPECT_EQ(stop_message([] { array1_zeros(P63); }),
            "C-contiguous layout must construct: Overflow { reason: \"C-contiguous dimension conversion\" }");
  // 2^61 floats are 2^63 bytes, one past the largest allocation size.
  EXPECT_EQ(stop_message([] { array1_zeros(1ull << 61); }), "capacity overflow");
  // 2^31 · 2^30 is again 2^61 elements, this time through the two-dimensional fill with a value
  // whose bits are not all zero.
  EXPECT_EQ(stop_message([] { array2_from_elem({1ull << 31, 1ull << 30}, -0.0f); }), "capacity overflow");
}

// A size under the capacity limit that the allocator cannot provide is a different failure from
// the stops above: it is an exception, which a caller can catch.
TEST(ArrayConstructors, RefusedAllocationThrowsBadAlloc) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer allocators abort on huge requests instead of failing them";
#else
  // 2^62 bytes: below the capacity limit, far beyond any machine's memory.
  EXPECT_THROW(array1_zeros(1ull << 60), std::bad_alloc);
  // The same 2^60 elements as above, requested through the fill with a non-zero value.
  EXPECT_THROW(array2_from_elem({1ull << 30, 1ull << 30}, 2.0f), std::bad_alloc);
#endif
}

}  // namespace
