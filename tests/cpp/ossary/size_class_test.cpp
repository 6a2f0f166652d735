// Size classes, the class lookup, and the address arithmetic of segments and pages.
#include <gtest/gtest.h>

#include <optional>

#include "ossary/core/segment.hpp"
#include "ossary/core/size_class.hpp"

namespace {

using namespace ossary::core;

TEST(SizeClass, LookupTable) {
  struct Case {
    u64 size, align;
    std::optional<std::size_t> cls;
  };
  const Case cases[] = {
      {16384, 64, 51}, {16385, 64, std::nullopt}, {100, 64, 7},   {520, 64, 20},
      {1, 1, 0},       {48, 32, 3},               {700, 256, 21}, {100, 32768, std::nullopt},
      {16, 16, 0},     {17, 16, 1},               {129, 16, 8},   {2049, 64, 32},
      {130, 64, 9},    {8193, 16, 44},            {4096, 4096, 35}, {8192, 8192, 43},
      // Large alignments round the size up to a multiple of the alignment first.
      {3000, 1024, 33}, {1, 16384, 51}, {9000, 2048, 45},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_class_for(c.size, c.align), c.cls) << "size " << c.size << " align " << c.align;
  }
}

TEST(SizeClass, ClassesAndCapacities) {
  EXPECT_EQ(SIZE_CLASS_BYTES[0], 16u);
  EXPECT_EQ(SIZE_CLASS_BYTES[7], 128u);
  EXPECT_EQ(SIZE_CLASS_BYTES[8], 160u);
  EXPECT_EQ(SIZE_CLASS_BYTES[19], 512u);
  EXPECT_EQ(SIZE_CLASS_BYTES[20], 640u);
  EXPECT_EQ(SIZE_CLASS_BYTES[31], 2048u);
  EXPECT_EQ(SIZE_CLASS_BYTES[32], 2560u);
  EXPECT_EQ(SIZE_CLASS_BYTES[43], 8192u);
  EXPECT_EQ(SIZE_CLASS_BYTES[44], 9216u);
  EXPECT_EQ(SIZE_CLASS_BYTES[51], 16384u);
  const std::pair<u32, u32> capacity_by_size[] = {{16, 4096}, {48, 1365}, {160, 409}, {2560, 25},
                                                  {6656, 9},  {7168, 9},  {7680, 8},  {8192, 8},
                                                  {16384, 4}};
  for (auto [size, cap] : capacity_by_size) {
    const std::size_t c = class_of_block_size(size);
    ASSERT_EQ(SIZE_CLASS_BYTES[c], size);
    EXPECT_EQ(SIZE_CLASS_CAPACITY[c], cap) << size;
  }
  for (std::size_t c = 48; c < kSizeClassCount; ++c) EXPECT_EQ(SIZE_CLASS_CAPACITY[c], 4u);
  // Entry i of the index is the smallest class of at least 16 * i bytes.
  for (std::size_t i = 0; i < SIZE_CLASS_INDEX.size(); ++i) {
    const std::size_t c = SIZE_CLASS_INDEX[i];
    EXPECT_GE(SIZE_CLASS_BYTES[c], 16 * i);
    if (c > 0) {
      EXPECT_LT(SIZE_CLASS_BYTES[c - 1], 16 * i) << i;
    }
  }
  // Classes whose size is a multiple of 64 are the ones that can serve 64-aligned requests.
  for (std::size_t c = 0; c < kSizeClassCount; ++c) {
    EXPECT_EQ(((kClassesAligned64 >> c) & 1) != 0, SIZE_CLASS_BYTES[c] % 64 == 0) << c;
  }
}

TEST(SegmentGeometry, AddressArithmetic) {
  const u64 seg = u64{0x7f1234} << 21;
  EXPECT_EQ(segment_base_of(seg + kPageSize), seg);
  EXPECT_EQ(page_index_of(seg + kPageSize), 1u);  // page base + 0 of page 1 is page 1
  EXPECT_EQ(page_index_of(seg + kPageSize - 1), 0u);
  EXPECT_EQ(page_index_of(seg + 31 * kPageSize + 100), 31u);
  EXPECT_EQ(segment_base_of(seg + kSegmentSize - 1), seg);
}

TEST(SegmentGeometry, SlackAroundTheSegment) {
  // Already on a 2 MiB boundary: nothing before, 2 MiB after.
  const u64 aligned = u64{0x40} << 21;
  SegmentSlack s = segment_slack(aligned);
  EXPECT_EQ(s.before_end - s.before_start, 0u);
  EXPECT_EQ(s.after_end - s.after_start, kSegmentSize);
  // 64 KiB past a boundary: the slack splits, 2 MiB in all.
  s = segment_slack(aligned + kPageSize);
  EXPECT_EQ(s.before_end, aligned + kSegmentSize);
  EXPECT_EQ((s.before_end - s.before_start) + (s.after_end - s.after_start), kSegmentSize);
}

// A block or link must be 16-aligned and lie wholly inside its page, whatever the class.
TEST(SegmentGeometry, BlockAndLinkBounds) {
  SegmentHeader* s = segment_new();
  ASSERT_NE(s, nullptr);
  const u64 base = reinterpret_cast<u64>(s);
  struct Case {
    u32 page;
    std::size_t cls;
    u64 offset;  // from the page's first byte; wraps below it
    bool inside;
  };
  const Case cases[] = {
      {1, 51, 0, true},
      {1, 51, 3 * 16384, true},       // the last block ends exactly at the page's end
      {1, 51, 3 * 16384 + 16, false},  // 16 bytes further it would not
      {1, 51, 16, true},               // 16-aligned inside the page: a link may be
      {1, 51, 8, false},
      {2, 3, 65536 - 64, true},
      {2, 3, 65536 - 48, false},
      {2, 3, 65536, false},  // the next page's first byte
      {2, 3, 100, false},
      {2, 3, ~u64{15}, false},  // 16 bytes below the page
      {31, 0, 65536 - 16, true},
      {31, 0, 65536, false},
  };
  for (const Case& c : cases) {
    PageDescriptor& d = s->pages[c.page];
    d.block_size = SIZE_CLASS_BYTES[c.cls];
    d.size_class = static_cast<u8>(c.cls);
    page_format(s, c.page, 0, false, false);
    EXPECT_EQ(page_base(&d), base + c.page * kPageSize);
    EXPECT_EQ(block_in_page(&d, page_base(&d) + c.offset), c.inside) << "page " << c.page << " offset " << c.offset;
  }
  EXPECT_TRUE(unmap_counted(s->mapping_base, kMappingSize));
}

TEST(SegmentGeometry, NewSegmentLayout) {
  const OsCounterSnapshot before = os_counters_snapshot();
  SegmentHeader* s = segment_new();
  ASSERT_NE(s, nullptr);
  const u64 base = reinterpret_cast<u64>(s);
  EXPECT_EQ(base % kSegmentSize, 0u);
  EXPECT_LE(s->mapping_base, base);
  EXPECT_LT(base - s->mapping_base, kSegmentSize);
  for (u32 i = 0; i < kPagesPerSegment; ++i) {
    EXPECT_EQ(s->pages[i].page_index, i);
    EXPECT_EQ(s->pages[i].block_size, 0u);
  }
  const OsCounterSnapshot after = os_counters_snapshot();
  EXPECT_EQ(after.mappings_created - before.mappings_created, 1u);
  EXPECT_EQ(after.decommitted_bytes - before.decommitted_bytes, kSegmentSize);
  EXPECT_GE(after.peak_mapped_bytes, after.mapped_bytes);
  // The segment's pages are usable memory.
  auto* last = reinterpret_cast<unsigned char*>(base + kSegmentSize - 1);
  *last = 7;
  EXPECT_EQ(*last, 7);
  EXPECT_TRUE(unmap_counted(s->mapping_base, kMappingSize));
  EXPECT_EQ(os_counters_snapshot().mapped_bytes, before.mapped_bytes);
}

}  // namespace
