/*
 * Checks the arithmetic that decides whether a strided layout is valid: the element count, the
 * lowest and highest offset it reaches, whether a storage length covers them, and the offset of a
 * single index. One table drives both the storage check and the constructors for ranks 1 to 3,
 * which must report the same errors except for storage length, which constructors do not receive.
 * Many cases sit right at the signed 64-bit limit, and some hold two faults to fix which is
 * reported first.
 */
#include "nusk/layout.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "base/stop.hpp"

using namespace nusk;

namespace {

constexpr std::uint64_t P63 = 1ull << 63;
// As a storage length it is large enough that the length check cannot be the one that fails; as an
// offset it shows that an empty layout is accepted wherever it starts.
constexpr std::uint64_t U64MAX = ~0ull;

// A row passes if the storage covers the highest offset reached and the lowest is not negative.
// Shape {3} with stride -1 and offset 2 reaches 0 to 2, so it needs 3 elements; from offset 1 it
// would reach -1. Axes of extent 1 add nothing, whatever their stride.
struct StorageCase {
  std::vector<std::uint64_t> shape;
  std::vector<std::int64_t> strides;
  std::uint64_t offset;
  std::uint64_t storage_len;
  const char* error;  // display text, or nullptr for success
};

// One table for every rank: the storage check and the validated construction must
// agree on rank-N and rank-specific forms.
const StorageCase kStorageCases[] = {
    {{0, 5}, {7, -3}, U64MAX, 0, nullptr},
    {{3}, {-1}, 2, 3, nullptr},
    {{3}, {-1}, 2, 2, "Storage error: storage length 2 does not cover layout physical offsets 0..=2"},
    {{3}, {-1}, 1, 10, "Storage error: layout accesses negative physical offset -1"},
    {{4, 4}, {0, 0}, 9, 10, nullptr},
    {{4, 4}, {0, 0}, 9, 9, "Storage error: storage length 9 does not cover layout physical offsets 9..=9"},
    {{1, 1}, {123, -77}, 40, 40, "Storage error: storage length 40 does not cover layout physical offsets 40..=40"},
    {{P63 + 1, 1}, {1, 1}, 0, U64MAX, "Arithmetic overflow in layout calculations: layout dimension bound conversion"},
    {{1ull << 32, 1ull << 32}, {1, 1}, 0, U64MAX, "Arithmetic overflow in layout calculations: layout shape product"},
    {{3, 3}, {1ll << 62, 1}, 0, U64MAX,
     "Arithmetic overflow in layout calculations: layout dimension bound multiplication"},
    {{2, 2}, {1ll << 62, 1ll << 62}, 0, U64MAX,
     "Arithmetic overflow in layout calculations: layout maximum offset accumulation"},
    {{2, 2}, {-(1ll << 62), -(1ll << 62) - 1}, 0, U64MAX,
     "Arithmetic overflow in layout calculations: layout minimum offset accumulation"},
    // The offset reports before a failing axis.
    {{3, 3}, {1ll << 62, 1}, P63, U64MAX, "Arithmetic overflow in layout calculations: layout base offset conversion"},
    // A lower axis reports before a higher one.
    {{2, 1ull << 62}, {1, 4}, P63 - 1, U64MAX,
     "Arithmetic overflow in layout calculations: layout maximum offset accumulation"},
    {{2, 3, 4}, {12, 4, 1}, 0, 24, nullptr},
    {{2, 3, 4}, {12, 4, 1}, 0, 23, "Storage error: storage length 23 does not cover layout physical offsets 0..=23"},
};

// Builds the same layout through the constructor for its rank and returns the error text, or
// nullopt on success.
std::optional<std::string> via_rank_specific_new(const StorageCase& c) {
  auto text = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return to_string(r.error());
  };
  switch (c.shape.size()) {
    case 1:
      return text(layout1_new({c.shape[0]}, {c.strides[0]}, c.offset));
    case 2:
      return text(layout2_new({c.shape[0], c.shape[1]}, {c.strides[0], c.strides[1]}, c.offset));
    // Reads three axes, so a table row must have rank 1, 2 or 3; any other rank would index past
    // the end of its vectors or drop axes.
    default:
      return text(layout3_new({c.shape[0], c.shape[1], c.shape[2]}, {c.strides[0], c.strides[1], c.strides[2]},
                              c.offset));
  }
}

TEST(StridedLayout, StorageCheckAndConstructionTable) {
  for (const auto& c : kStorageCases) {
    SCOPED_TRACE(testing::PrintToString(c.shape));
    auto r = check_layout_in_storage(c.shape, c.strides, c.offset, c.storage_len);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(to_string(r.error()), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << to_string(r.error());
    }
    // Construction fails exactly when the check fails for a reason other than length.
    auto built = via_rank_specific_new(c);
    // The kind of failure is recognised by its wording, so changing the phrase "does not cover" in
    // the error text means changing it here too.
    bool length_failure = c.error && std::string(c.error).find("does not cover") != std::string::npos;
    if (c.error && !length_failure) {
      ASSERT_TRUE(built.has_value());
      EXPECT_EQ(*built, c.error);
    } else {
      EXPECT_FALSE(built.has_value()) << *built;
    }
  }
}

using Range = std::pair<std::int64_t, std::int64_t>;

TEST(StridedLayout, OffsetRange) {
  EXPECT_EQ(layout_offset_range(std::vector<std::uint64_t>{3}, std::vector<std::int64_t>{-1}, 2).value(),
            Range(0, 2));
  // Both ends are inclusive. The negative stride lowers the minimum to 7 - 5 = 2, and the positive
  // one raises the maximum to 7 + 2·2 = 11.
  EXPECT_EQ(layout_offset_range(std::vector<std::uint64_t>{2, 3}, std::vector<std::int64_t>{-5, 2}, 7).value(),
            Range(2, 11));
  // Empty layouts come back unchecked.
  EXPECT_EQ(layout_offset_range(std::vector<std::uint64_t>{0}, std::vector<std::int64_t>{-1}, 5).value(),
            Range(5, 5));
}

TEST(StridedLayout, ShapeProduct) {
  EXPECT_EQ(checked_shape_product(std::vector<std::uint64_t>{2, 3, 4}).value(), 24u);
  // The zero makes the product 0, although the other two extents alone would give 2^80.
  EXPECT_EQ(checked_shape_product(std::vector<std::uint64_t>{1ull << 40, 0, 1ull << 40}).value(), 0u);
  EXPECT_EQ(to_string(checked_shape_product(std::vector<std::uint64_t>{1ull << 32, 1ull << 32}).error()),
            "Arithmetic overflow in layout calculations: layout shape product");
  try {
    // The same overflow that checked_shape_product returns as an error becomes a stop here.
    shape_element_count(std::vector<std::uint64_t>{1ull << 32, 1ull << 32});
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
  }
}

TEST(StridedLayout, PhysicalOffset) {
  // Index (1, 0) gives 2 - 4 = -2. With offset 5, as in the next check, (1, 1) gives 5 - 4 + 1 =
  // 2.
  const Layout2 l{{2, 2}, {-4, 1}, 2};
  EXPECT_EQ(to_string(layout_physical_offset(l, {1, 0}).error()),
            "Storage error: layout index accesses negative physical offset -2");
  EXPECT_EQ(layout_physical_offset(Layout2{{2, 2}, {-4, 1}, 5}, {1, 1}).value(), 2u);
  // Position 2·2 = 4 could be computed, but 2 is not below the extent 2, so the index is rejected.
  EXPECT_EQ(to_string(layout_physical_offset(Layout2{{2, 2}, {2, 1}, 0}, {2, 0}).error()),
            "Index out of bounds: index [2, 0], shape [2, 2]");
  // Rank-N form compares the index length with the rank.
  EXPECT_EQ(to_string(layout_physical_offset(std::vector<std::uint64_t>{2, 2}, std::vector<std::int64_t>{2, 1}, 0,
                                             std::vector<std::uint64_t>{1})
                          .error()),
            "Index out of bounds: index [1], shape [2, 2]");
  // Axis 0 overflows before axis 1 is bounds-checked.
  EXPECT_EQ(to_string(layout2_physical_offset({4, 2}, {1ll << 62, 1}, 0, {2, 5}).error()),
            "Arithmetic overflow in layout calculations: layout offset multiplication");
  // The product 2·2^61 = 2^62 still fits; adding it to the base of 2^62 gives 2^63, so the sum is
  // what fails.
  EXPECT_EQ(to_string(layout2_physical_offset({4, 2}, {1ll << 61, 1}, 1ull << 62, {2, 0}).error()),
            "Arithmetic overflow in layout calculations: layout offset accumulation");
  // The base is converted even for index (0, 0), where no axis adds anything.
  EXPECT_EQ(to_string(layout2_physical_offset({2, 2}, {1, 1}, P63, {0, 0}).error()),
            "Arithmetic overflow in layout calculations: layout base offset conversion");
  // 1 + 2·4 + 3·1 = 12.
  EXPECT_EQ(layout2_physical_offset({3, 4}, {4, 1}, 1, {2, 3}).value(), 12u);
}

}  // namespace
