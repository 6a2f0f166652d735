/*
 * Checks reading a two-axis strided view in logical row-major order, and transposing a dense
 * matrix. Most iterator tests validate a layout with array_view_new, hand the view to
 * element_iter2_new, then drain it step by step or through a collecting helper. The iterator has a
 * contiguous mode and a strided mode that moves an index and an offset together, and both must
 * yield what a plain index loop yields. A view points into its vector, so the vector has to
 * outlive the iterator.
 */
#include "nusk/iter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stop_capture.hpp"
#include "view_reference.hpp"

using namespace nusk;
using nusk_test::iota_storage;
using nusk_test::naive_elements;
using nusk_test::stop_message;

namespace {

TEST(Contiguity, CAndFTests) {
  struct Case {
    Layout2 layout;
    bool c, f;
  };
  // The stride of an extent-1 axis is never stepped, so 99 and -7 do not spoil contiguity. Empty
  // shapes still follow the running product: for shape (4, 0) the row-major strides are 1 for the
  // inner axis and 1·0 = 0 for the outer, which makes {0, 1} C-contiguous, while column-major
  // order needs {1, 4}.
  const Case cases[] = {
      {{{2, 3}, {3, 1}, 0}, true, false},  {{{2, 3}, {1, 2}, 0}, false, true},
      {{{3, 1}, {1, 99}, 0}, true, true},  {{{1, 4}, {99, 1}, 0}, true, true},
      {{{1, 1}, {7, -7}, 0}, true, true},  {{{2, 3}, {-3, -1}, 5}, false, false},
      {{{2, 3}, {4, 1}, 0}, false, false}, {{{3, 2}, {0, 1}, 0}, false, false},
      {{{4, 0}, {0, 1}, 0}, true, false},  {{{4, 0}, {1, 4}, 0}, false, true},
      {{{2, 2}, {2, 1}, 0}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.layout.shape) + " " + testing::PrintToString(c.layout.strides));
    EXPECT_EQ(layout2_is_c_contiguous(c.layout), c.c);
    EXPECT_EQ(layout2_is_f_contiguous(c.layout), c.f);
  }
}

TEST(ElementIter, KnownViews) {
  const auto storage = iota_storage(10);
  struct Case {
    Layout2 layout;
    bool fast;
    std::vector<float> expect;
  };
  // Element (i, j) is read at offset + i·stride0 + j·stride1. In the second row that is 4 + i +
  // 3j, giving 4, 7, 5, 8, 6, 9; in the fifth the zero stride rereads the same pair for each of
  // the three rows.
  const Case cases[] = {
      {{{2, 3}, {3, 1}, 4}, true, {4, 5, 6, 7, 8, 9}},
      {{{3, 2}, {1, 3}, 4}, false, {4, 7, 5, 8, 6, 9}},
      {{{3, 1}, {1, 99}, 0}, true, {0, 1, 2}},
      {{{2, 3}, {-3, -1}, 5}, false, {5, 4, 3, 2, 1, 0}},
      {{{3, 2}, {0, 1}, 0}, false, {0, 1, 0, 1, 0, 1}},
      {{{0, 4}, {1, 1}, 3}, false, {}},
      {{{4, 0}, {5, -5}, 9}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.layout.shape) + " " + testing::PrintToString(c.layout.strides));
    auto view = array_view_new(storage, c.layout);
    ASSERT_TRUE(view);
    auto it = element_iter2_new(*view);
    // The mode is compared only when there are elements, so the fast value of the two empty rows
    // is not checked.
    if (!c.expect.empty()) {
      EXPECT_EQ(it.contiguous, c.fast);
    }
    EXPECT_EQ(element_iter_remaining(it), c.expect.size());
    std::vector<float> got;
    while (auto v = element_iter2_next(it)) got.push_back(*v);
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(element_iter_remaining(it), 0u);
    EXPECT_FALSE(element_iter2_next(it));  // stays exhausted
  }
  // Empty views compute no last offset.
  auto empty = element_iter2_new(*array_view_new(storage, {{0, 4}, {1, 1}, 3}));
  // Extent 0 has no last index, and 0 - 1 would wrap in unsigned arithmetic, so the index stays at
  // zero and the offset at the base, 3.
  EXPECT_EQ(empty.last_index, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(empty.last_offset, 3);
}

// Random strided views, negative strides and empty extents included, against a naive
// index loop; the odometer must also return to its origin after the last element.
TEST(ElementIter, MatchesNaiveLoopOnRandomViews) {
  // The fixed seed repeats the same sequence of views on every run, so a failure can be
  // reproduced.
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 3000; ++iter) {
    const auto [l, storage] = nusk_test::random_view(rng, 6, 7);
    auto view = array_view_new(storage, l);
    ASSERT_TRUE(view);
    const auto expect = naive_elements(storage, l);
    SCOPED_TRACE(testing::PrintToString(l.shape) + " " + testing::PrintToString(l.strides));
    EXPECT_EQ(collect_elements(element_iter2_new(*view)), expect);

    // A second, fresh iterator is stepped by hand to check that the remaining count falls by
    // exactly one per element.
    auto it = element_iter2_new(*view);
    std::size_t n = 0;
    while (element_iter2_next(it)) {
      ++n;
      ASSERT_EQ(element_iter_remaining(it), expect.size() - n);
    }
    EXPECT_EQ(n, expect.size());
    // A contiguous iterator is exempt: its index and offset after the last element are not
    // constrained here.
    if (!it.contiguous) {
      EXPECT_EQ(it.index, (std::array<std::uint64_t, 2>{0, 0}));
      EXPECT_EQ(it.offset, static_cast<std::int64_t>(l.offset));
    }
  }
}

TEST(ElementIter, CollectingHelpers) {
  const std::vector<float> a_store{1, 2, 3, 4};
  const std::vector<float> b_store{10, 20, 30, 40, 50, 60};
  const auto a = *array_view_new(a_store, {{2, 2}, {2, 1}, 0});
  const auto b_t = *array_view_new(b_store, {{2, 2}, {1, 2}, 1});  // [[20, 40], [30, 50]]
  // Elements pair by logical index, not by position in memory: the second pair is 2 and 40, giving
  // -38, although 30 is what follows 20 in b_store.
  EXPECT_EQ(collect_zip_sub(element_iter2_new(a), element_iter2_new(b_t)), (std::vector<float>{-19, -38, -27, -46}));
  EXPECT_EQ(collect_zip_add(element_iter2_new(a), element_iter2_new(b_t)), (std::vector<float>{21, 42, 33, 54}));
  EXPECT_EQ(collect_view_mapped(element_iter2_new(b_t), 0.5f), (std::vector<float>{10, 20, 15, 25}));

  // Lockstep ends with the shorter input, whichever side it is on.
  const auto row = *array_view_new(b_store, {{1, 3}, {3, 1}, 0});
  EXPECT_EQ(collect_zip_add(element_iter2_new(row), element_iter2_new(a)), (std::vector<float>{11, 22, 33}));
  EXPECT_EQ(collect_zip_sub(element_iter2_new(a), element_iter2_new(row)), (std::vector<float>{-9, -18, -27}));

  const auto empty = *array_view_new(a_store, {{0, 2}, {2, 1}, 0});
  EXPECT_TRUE(collect_elements(element_iter2_new(empty)).empty());
  EXPECT_TRUE(collect_zip_add(element_iter2_new(empty), element_iter2_new(a)).empty());
  EXPECT_TRUE(collect_view_mapped(element_iter2_new(empty), 3.0f).empty());

  // The fold appends after what the vector already holds.
  std::vector<float> acc{-1};
  auto it = element_iter2_new(b_t);
  // Takes 20 out first, so the fold has to continue from 40 instead of starting the view again.
  element_iter2_next(it);
  element_iter_fold(it, acc);
  EXPECT_EQ(acc, (std::vector<float>{-1, 40, 30, 50}));
}

TEST(ElementIter, StopsOnViewsThatSkippedValidation) {
  const std::vector<float> storage(8);
  // Filling in ArrayView directly bypasses array_view_new, so element_iter2_new is the first to
  // meet the bad layout. Here 2^32 · 2^32 = 2^64 does not fit in 64 bits.
  EXPECT_EQ(stop_message([&] { element_iter2_new(ArrayView{storage.data(), 8, {{1ull << 32, 1ull << 32}, {0, 0}, 0}}); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
  // The last index (1, 1) lands at 2 - 4 + 1 = -1.
  EXPECT_EQ(stop_message([&] { element_iter2_new(ArrayView{storage.data(), 8, {{2, 2}, {-4, 1}, 2}}); }),
            "invariant: last index is valid: StorageError { reason: \"layout index accesses negative physical offset "
            "-1\" }");
}

TEST(DenseTranspose, MatchesNaiveAcrossTileBoundaries) {
  // The extents lie just below, at and just above 64, and 130 leaves 2 over after two blocks of
  // 64. Pairing each with each covers square, wide and tall shapes.
  const std::uint64_t sizes[] = {1, 2, 63, 64, 65, 130};
  for (auto r : sizes) {
    for (auto c : sizes) {
      const auto src = iota_storage(r * c);
      // No source element is -1, so a cell that was never written fails the comparison.
      std::vector<float> dst(r * c, -1.0f);
      ASSERT_TRUE(dense_transpose(src, dst, r, c));
      for (std::uint64_t i = 0; i < r; ++i)
        for (std::uint64_t j = 0; j < c; ++j) ASSERT_EQ(dst[j * r + i], src[i * c + j]) << r << "x" << c;
    }
  }
  const std::vector<float> src{1, 2, 3, 4, 5, 6};
  std::vector<float> dst(6);
  ASSERT_TRUE(dense_transpose(src, dst, 2, 3));
  EXPECT_EQ(dst, (std::vector<float>{1, 4, 2, 5, 3, 6}));
}

TEST(DenseTranspose, Errors) {
  std::vector<float> five(5), six(6), seven(7);
  auto text = [](const Result<void>& r) { return r ? std::string("ok") : to_string(r.error()); };
  EXPECT_EQ(text(dense_transpose(five, six, 2, 3)), "Storage error: dense transpose source length 5 does not match expected 6");
  EXPECT_EQ(text(dense_transpose(six, seven, 2, 3)),
            "Storage error: dense transpose destination length 7 does not match expected 6");
  // Both spans are empty, yet the overflow is what gets reported: the element count must be
  // computed before the lengths can be compared with it.
  EXPECT_EQ(text(dense_transpose({}, {}, 1ull << 32, 1ull << 32)),
            "Arithmetic overflow in layout calculations: dense transpose element count");
  EXPECT_EQ(text(dense_transpose({}, {}, 0, 5)), "ok");
}

}  // namespace
