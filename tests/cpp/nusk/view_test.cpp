/*
 * Checks copies of strided 2-D views into row-major arrays, and writes through mutable views. Each
 * copy case passes a storage and a layout to expect_row_major_copy, which validates the view,
 * copies it and compares the result with a naive element loop. Failures come in two forms: an
 * error value to inspect, or a stop whose text stop_message returns.
 */
#include "nusk/view.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "nusk/layout_ops.hpp"
#include "stop_capture.hpp"
#include "view_reference.hpp"

using namespace nusk;
using nusk_test::iota_storage;
using nusk_test::naive_elements;
using nusk_test::stop_message;

namespace {

// The ASSERT returns from this helper alone, so a rejected layout does not keep the caller from
// trying the next one.
void expect_row_major_copy(const std::vector<float>& storage, const Layout2& l) {
  SCOPED_TRACE(testing::PrintToString(l.shape) + " " + testing::PrintToString(l.strides) + " @" +
               std::to_string(l.offset));
  auto view = array_view_new(storage, l);
  ASSERT_TRUE(view) << to_string(view.error());
  const auto owned = view_to_owned(*view);
  EXPECT_EQ(owned.layout, (Layout2{l.shape, {static_cast<std::int64_t>(l.shape[1]), 1}, 0}));
  EXPECT_EQ(owned.data, naive_elements(storage, l));
}

TEST(ViewToOwned, KnownViews) {
  const auto storage = iota_storage(10);
  // With offset 5 and strides (-3, -1) the rows read 5, 4, 3 and 2, 1, 0. An empty shape addresses
  // nothing, so even offset 1000 over ten elements is valid.
  const Layout2 layouts[] = {
      {{2, 3}, {3, 1}, 4},    // block copy of 4..9
      {{3, 2}, {1, 3}, 4},    // its transpose: rows (4, 7), (5, 8), (6, 9)
      {{2, 3}, {-3, -1}, 5},  // element walk, reversed
      {{3, 2}, {0, 1}, 0},    // broadcast row
      {{1, 4}, {99, 1}, 0},   // extent-1 axis ignored
      {{3, 1}, {1, 99}, 2},   // single column: both C- and F-contiguous
      {{0, 5}, {3, 1}, 0},   {{5, 0}, {1, 1}, 0}, {{0, 0}, {0, 0}, 1000},
  };
  for (const auto& l : layouts) expect_row_major_copy(storage, l);
  // Literal values keep this check independent of naive_elements.
  EXPECT_EQ(view_to_owned(*array_view_new(storage, {{3, 2}, {1, 3}, 4})).data, (std::vector<float>{4, 7, 5, 8, 6, 9}));
}

// Dense windows in both orders (the transpose path across its 64-wide tiles), their
// permuted and reversed forms, and arbitrary strides, all against the naive loop.
TEST(ViewToOwned, MatchesNaiveLoopOnRandomViews) {
  std::mt19937_64 rng(99);
  std::uniform_int_distribution<int> extent_d(0, 70);
  std::uniform_int_distribution<int> slack_d(0, 5);
  for (int iter = 0; iter < 300; ++iter) {
    const std::uint64_t e0 = extent_d(rng), e1 = extent_d(rng), off = slack_d(rng);
    // When the second slack draw is 0, the window ends exactly at the last stored element.
    const auto storage = iota_storage(off + e0 * e1 + slack_d(rng));
    const Layout2 c{{e0, e1}, {static_cast<std::int64_t>(e1), 1}, off};
    const Layout2 f{{e0, e1}, {1, static_cast<std::int64_t>(e0)}, off};
    expect_row_major_copy(storage, c);
    expect_row_major_copy(storage, f);
    expect_row_major_copy(storage, *layout2_permute_axes(c, {1, 0}));
    // With an empty extent and off = 0, the unsigned offset below would wrap around.
    if (e0 > 0 && e1 > 0) {
      // Starts at the window's last element: 2 × 3 at off 0 gives offset 5 and walks down to 0.
      const Layout2 reversed{{e0, e1}, {-static_cast<std::int64_t>(e1), -1}, off + e0 * e1 - 1};
      expect_row_major_copy(storage, reversed);
    }
  }
  for (int iter = 0; iter < 2000; ++iter) {
    const auto [l, storage] = nusk_test::random_view(rng, 6, 7);
    expect_row_major_copy(storage, l);
  }
}

TEST(ViewToOwned, StopsOnImpossibleViews) {
  // 2^32 · 2^32 is 2^64, which would wrap to 0 in 64 bits if multiplied unchecked.
  const std::vector<float> one{1.0f};
  // Skipped validation: the element count does not fit.
  EXPECT_EQ(stop_message([&] { view_to_owned(ArrayView{one.data(), 1, {{1ull << 32, 1ull << 32}, {0, 0}, 0}}); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
  // A valid broadcast view whose copy could never be allocated.
  auto huge = array_view_new(one, {{1ull << 62, 1}, {0, 0}, 0});
  // Zero strides keep every index at element 0, so one float suffices, while a copy needs 2^62 · 4
  // = 2^64 bytes.
  ASSERT_TRUE(huge);
  EXPECT_EQ(stop_message([&] { view_to_owned(*huge); }), "capacity overflow");
}

TEST(ArrayViewMut, WholeWindowAndElementWrites) {
  std::vector<float> storage(10, 0.0f);
  auto own = array_view_mut_new(storage, {{2, 2}, {1, 2}, 3}, false);
  ASSERT_TRUE(own);
  auto run = array_view_mut_window(*own);
  EXPECT_EQ(run.data(), storage.data() + 3);
  // The window runs from offset 3 to the end of the storage (10 − 3), past the layout's last
  // element at 6.
  EXPECT_EQ(run.size(), 7u);

  auto shared = array_view_mut_new(storage, {{2, 2}, {1, 2}, 3}, true);
  ASSERT_TRUE(shared);
  EXPECT_EQ(stop_message([&] { array_view_mut_window(*shared); }),
            "window is shared with sibling lane/axis views; a whole-window slice would alias their elements (use "
            "per-element access instead)");
  // Element writes through the layout stay allowed on a shared window.
  ASSERT_TRUE(array_view_mut_set(*shared, 0, 1, 5.0f));
  ASSERT_TRUE(array_view_mut_set(*shared, 1, 1, 6.0f));
  // (0, 1) lands at 3 + 2 = 5 and (1, 1) at 3 + 1 + 2 = 6.
  EXPECT_EQ(storage, (std::vector<float>{0, 0, 0, 0, 0, 5, 6, 0, 0, 0}));
  EXPECT_EQ(*array_view_get(array_view_of(*shared), 1, 1), 6.0f);

  // Index (2, 0) would land at 5, inside the storage but owned by (0, 1), so the check must use
  // the shape.
  auto bad = array_view_mut_set(*own, 2, 0, 1.0f);
  ASSERT_FALSE(bad);
  EXPECT_EQ(to_string(bad.error()), "Index out of bounds: index [2, 0], shape [2, 2]");
  EXPECT_EQ(storage, (std::vector<float>{0, 0, 0, 0, 0, 5, 6, 0, 0, 0}));

  // The farthest element is 7 + 1 + 2 = 10, one past the last index.
  auto past = array_view_mut_new(storage, {{2, 2}, {1, 2}, 7}, false);
  ASSERT_FALSE(past);
  EXPECT_EQ(to_string(past.error()), "Storage error: storage length 10 does not cover layout physical offsets 7..=10");

  OwnedArray2 a = array2_zeros({2, 3});
  auto whole = array2_view_mut(a);
  EXPECT_FALSE(whole.shared_window);
  EXPECT_EQ(array_view_mut_window(whole).size(), 6u);
}

}  // namespace
