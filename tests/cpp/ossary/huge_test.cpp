// Huge mappings: layout, invalid requests, the bins of the huge pool, reuse, the
// retention limits and the drain.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "ossary/arena/huge_pool.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using namespace ossary::arena;
using ossary::core::kSegmentSize;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * KiB;

// The request size whose mapping is exactly m bytes at alignment 64.
u64 size_for_mapping(u64 m) { return m - 64 * KiB - 2 * MiB; }

SegmentHeader* header_of(void* user) { return reinterpret_cast<SegmentHeader*>(static_cast<u64*>(user)[-1]); }

class HugePool : public ::testing::Test {
 protected:
  void SetUp() override {
    huge_pool_drain();
    shard_ = &huge_shard(ossary::core::thread_numa_node() & 15);
  }
  void TearDown() override { huge_pool_drain(); }
  HugeShard* shard_ = nullptr;
};

TEST_F(HugePool, Layout) {
  struct Case {
    u64 size, align, gap;
  };
  for (const Case& c : {Case{1, 64, 64 * KiB}, Case{5000, 1 * MiB, 1 * MiB}, Case{70000, 128 * KiB, 128 * KiB},
                        Case{100, 2 * MiB, 2 * MiB}}) {
    const u64 before = ossary::core::os_counters_snapshot().mapped_bytes;
    void* p = huge_allocate(c.size, c.align);
    ASSERT_NE(p, nullptr);
    SegmentHeader* h = header_of(p);
    const u64 hb = reinterpret_cast<u64>(h);
    const u64 m = h->pages[0].block_size;
    EXPECT_EQ(hb % kSegmentSize, 0u);
    EXPECT_EQ(addr(p), hb + c.gap) << c.align;
    EXPECT_EQ(m, c.size + c.gap + 2 * MiB);
    EXPECT_EQ(h->pages[0].used, c.size);
    EXPECT_EQ(h->mapping_base % (64 * KiB), 0u);
    EXPECT_LE(h->mapping_base, hb);
    EXPECT_LT(hb - h->mapping_base, kSegmentSize);
    // At least 64 KiB of the mapping lies beyond the block.
    EXPECT_GE(h->mapping_base + m - (addr(p) + c.size), 64 * KiB);
    EXPECT_EQ(huge_usable_size(addr(p), hb), h->mapping_base + m - addr(p));
    EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, before + m);
    fill(p, c.size, 3);
    EXPECT_TRUE(holds(p, c.size, 3));
    EXPECT_TRUE(mapping_release(addr(p), std::nullopt));
    huge_pool_drain();  // so the next case gets a mapping of its own size
  }
  EXPECT_EQ(huge_start_bin(1 + 64 * KiB + 2 * MiB), 8u);
}

TEST_F(HugePool, RequestOfFourGiBOrMore) {
  // The mapping size stays exact past 32 bits (release and the pool use it); the request
  // size, which nothing reads, saturates. Only the header's pages are touched.
  const u64 size = (u64{4} << 30) + 5000;
  void* p = huge_allocate(size, 64);
  if (p == nullptr) GTEST_SKIP() << "the system refused a 4 GiB reservation";
  SegmentHeader* h = header_of(p);
  EXPECT_EQ(h->pages[0].block_size, size + 64 * KiB + 2 * MiB);
  EXPECT_EQ(h->pages[0].used, 0xFFFFFFFFu);
  const u64 before = ossary::core::os_counters_snapshot().mapped_bytes;
  EXPECT_TRUE(mapping_release(addr(p), std::nullopt));
  EXPECT_EQ(before - ossary::core::os_counters_snapshot().mapped_bytes, size + 64 * KiB + 2 * MiB);
}

TEST_F(HugePool, InvalidRequestsGiveNull) {
  for (auto [size, align] : std::vector<std::pair<u64, u64>>{
           {1, 3}, {1, 0}, {1, 4 * MiB}, {0, 64}, {u64{1} << 63, 64}, {(u64{1} << 63) - 1, 64}}) {
    EXPECT_EQ(huge_allocate(size, align), nullptr) << size << " at " << align;
  }
  EXPECT_FALSE(mapping_release(0, std::nullopt));
}

TEST_F(HugePool, BinsAndSubBins) {
  EXPECT_EQ(huge_bin_of(16 * KiB), 0u);
  EXPECT_EQ(huge_bin_of(2 * MiB + 1), 8u);
  EXPECT_EQ(huge_bin_of(4 * MiB), 8u);
  EXPECT_EQ(huge_bin_of(4 * MiB + 1), 9u);
  EXPECT_EQ(huge_bin_of(16 * MiB), 10u);
  EXPECT_EQ(huge_start_bin(16 * MiB + 1), 10u);
  // Exactly 1.5 x base goes to the lower sub-bin.
  EXPECT_TRUE(huge_in_lower_sub_bin(3 * MiB, 8));
  EXPECT_FALSE(huge_in_lower_sub_bin(3 * MiB + 1, 8));
  EXPECT_TRUE(huge_in_lower_sub_bin(6 * MiB, 9));
}

TEST_F(HugePool, ReuseFitsBySize) {
  // A freed 3 MiB mapping serves a 2.5 MiB request on the same node...
  void* three = huge_allocate(size_for_mapping(3 * MiB), 64);
  SegmentHeader* h3 = header_of(three);
  EXPECT_TRUE(mapping_release(addr(three), std::nullopt));
  EXPECT_EQ(shard_->bins[8].lower.stack.count.load(), 1u);
  EXPECT_EQ(shard_->bins[8].lower.bytes.load(), 3 * MiB);
  const u64 created = ossary::core::os_counters_snapshot().mappings_created;
  void* smaller = huge_allocate(size_for_mapping(5 * MiB / 2), 64);
  EXPECT_EQ(header_of(smaller), h3);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mappings_created, created);
  EXPECT_EQ(shard_->mapping_count.load(), 0u);
  EXPECT_EQ(shard_->byte_total.load(), 0u);
  // ...and keeps its own size when it goes back.
  EXPECT_TRUE(mapping_release(addr(smaller), std::nullopt));
  EXPECT_EQ(shard_->byte_total.load(), 3 * MiB);

  // A 3.5 MiB request passes it over but takes any mapping of bin 9.
  void* six = huge_allocate(size_for_mapping(6 * MiB), 64);
  SegmentHeader* h6 = header_of(six);
  EXPECT_TRUE(mapping_release(addr(six), std::nullopt));
  void* bigger = huge_allocate(size_for_mapping(7 * MiB / 2), 64);
  EXPECT_EQ(header_of(bigger), h6);
  void* again = huge_allocate(size_for_mapping(7 * MiB / 2), 64);
  EXPECT_NE(header_of(again), h3);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mappings_created, created + 2);
  mapping_release(addr(bigger), std::nullopt);
  mapping_release(addr(again), std::nullopt);
}

TEST_F(HugePool, PassedOverMappingsKeepTheirOrder) {
  // Lower sub-bin of bin 8 (2 MiB, 3 MiB]: a fitting mapping below two smaller ones.
  void* fit = huge_allocate(size_for_mapping(29 * MiB / 10), 64);
  void* a = huge_allocate(size_for_mapping(22 * MiB / 10), 64);
  void* b = huge_allocate(size_for_mapping(23 * MiB / 10), 64);
  SegmentHeader* hf = header_of(fit);
  SegmentHeader* ha = header_of(a);
  SegmentHeader* hb = header_of(b);
  mapping_release(addr(fit), std::nullopt);
  mapping_release(addr(a), std::nullopt);
  mapping_release(addr(b), std::nullopt);
  HugeSubBin& lower = shard_->bins[8].lower;
  ASSERT_EQ(stack_top(lower.stack.head.load()), hb);

  void* got = huge_allocate(size_for_mapping(28 * MiB / 10), 64);
  EXPECT_EQ(header_of(got), hf);
  EXPECT_EQ(stack_top(lower.stack.head.load()), hb);
  EXPECT_EQ(hb->stack_link, reinterpret_cast<u64>(ha));
  EXPECT_EQ(lower.stack.count.load(), 2u);
  EXPECT_EQ(lower.bytes.load(), hb->pages[0].block_size + ha->pages[0].block_size);
  mapping_release(addr(got), std::nullopt);
}

TEST_F(HugePool, RetentionLimits) {
  // 3 MiB mappings all go to one sub-bin, which holds at most 128 MiB: 42 of them.
  std::vector<void*> blocks;
  for (int i = 0; i < 43; ++i) blocks.push_back(huge_allocate(size_for_mapping(3 * MiB), 64));
  const auto before = ossary::core::os_counters_snapshot();
  for (void* p : blocks) EXPECT_TRUE(mapping_release(addr(p), std::nullopt));
  const auto after = ossary::core::os_counters_snapshot();
  EXPECT_EQ(shard_->bins[8].lower.stack.count.load(), 42u);
  EXPECT_EQ(shard_->bins[8].lower.bytes.load(), 42 * 3 * MiB);
  EXPECT_EQ(after.release_attempts - before.release_attempts, 1u);
  EXPECT_EQ(before.mapped_bytes - after.mapped_bytes, 3 * MiB);

  // Larger than 16 MiB: never retained.
  void* big = huge_allocate(15 * MiB, 64);
  const u64 mapped = ossary::core::os_counters_snapshot().mapped_bytes;
  EXPECT_TRUE(mapping_release(addr(big), std::nullopt));
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped - (15 * MiB + 64 * KiB + 2 * MiB));
}

TEST_F(HugePool, DrainReleasesEverything) {
  void* p = huge_allocate(size_for_mapping(3 * MiB), 64);
  void* q = huge_allocate(size_for_mapping(5 * MiB), 64);
  mapping_release(addr(p), std::nullopt);
  mapping_release(addr(q), std::nullopt);
  EXPECT_EQ(shard_->mapping_count.load(), 2u);
  const auto before = ossary::core::os_counters_snapshot();
  huge_pool_drain();
  const auto after = ossary::core::os_counters_snapshot();
  EXPECT_EQ(shard_->mapping_count.load(), 0u);
  EXPECT_EQ(shard_->byte_total.load(), 0u);
  EXPECT_EQ(after.release_attempts - before.release_attempts, 2u);
  EXPECT_EQ(before.mapped_bytes - after.mapped_bytes, 8 * MiB);
  // The next request reserves a new mapping.
  void* r = huge_allocate(size_for_mapping(3 * MiB), 64);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mappings_created, after.mappings_created + 1);
  mapping_release(addr(r), std::nullopt);
}

TEST_F(HugePool, AlignedVectorSizesAboveSixteenKiB) {
  // The aligned entry sends anything above 16 KiB (after rounding) to a mapping of its own.
  void* p = ossary::ossary_alloc_aligned(4 * 4097, 64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 64, 0u);
  EXPECT_EQ(header_of(p)->pages[0].used, 4u * 4097);
  ossary::ossary_deallocate(p, 64, 4 * 4097);
  EXPECT_EQ(shard_->mapping_count.load(), 1u);
}

using HugePoolDeathTest = HugePool;

TEST_F(HugePoolDeathTest, HeadersAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* p = huge_allocate(100, 64);
  SegmentHeader* h = header_of(p);
  EXPECT_EXIT(mapping_release(addr(p), reinterpret_cast<u64>(h) + 4096), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(mapping_release(addr(p), u64{0}), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        h->mapping_base = reinterpret_cast<u64>(h) + 4096;  // above its own header
        mapping_release(addr(p), std::nullopt);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  mapping_release(addr(p), std::nullopt);
}

}  // namespace
