// Per-class statistics: batches of 64, entries shared by classes with the same low
// bits, and the flush at thread exit.
#include <gtest/gtest.h>

#include "ossary/local/stats.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using ossary::local::alloc_stats;
using ossary::local::alloc_stats_record;
using ossary::local::free_stats_record;
using ossary::local::kStatsEntryEmpty;
using ossary::local::thread_heap_stats_access;

u64 allocations(std::size_t c) { return alloc_stats().allocations[c].load(); }
u64 frees(std::size_t c) { return alloc_stats().frees[c].load(); }

TEST(AllocStats, BatchOfSixtyFour) {
  on_new_thread([] {
    const u64 before = allocations(5);
    const u64 bytes_before = alloc_stats().bytes_allocated[5].load();
    for (int i = 0; i < 63; ++i) alloc_stats_record(5, 96);
    EXPECT_EQ(allocations(5), before);
    EXPECT_EQ(alloc_stats().bytes_allocated[5].load(), bytes_before + 63 * 96);  // bytes go at once
    alloc_stats_record(5, 96);
    EXPECT_EQ(allocations(5), before + 64);
    const auto& e = thread_heap_stats_access()->entries[5];
    EXPECT_EQ(e.size_class, kStatsEntryEmpty);
    EXPECT_EQ(e.count, 0u);
  });
}

TEST(AllocStats, ClassesSharingAnEntry) {
  on_new_thread([] {
    const u64 before3 = allocations(3);
    const u64 before11 = allocations(11);
    for (int i = 0; i < 5; ++i) alloc_stats_record(3, 64);
    alloc_stats_record(11, 256);  // both use entry 3: the pending count of class 3 goes now
    EXPECT_EQ(allocations(3), before3 + 5);
    const auto& e = thread_heap_stats_access()->entries[3];
    EXPECT_EQ(e.size_class, 11u);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(allocations(11), before11);
    // A free of class 51 counts in entry 8 + (51 & 7).
    free_stats_record(51);
    EXPECT_EQ(thread_heap_stats_access()->entries[11].size_class, 51u);
    EXPECT_EQ(thread_heap_stats_access()->entries[11].count, 1u);
  });
}

TEST(AllocStats, ThreadExitFlushesEveryEntry) {
  u64 alloc_before[16];
  u64 free_before[16];
  for (std::size_t c = 0; c < 16; ++c) {
    alloc_before[c] = allocations(c);
    free_before[c] = frees(c);
  }
  on_new_thread([] {
    for (std::size_t c = 0; c < 8; ++c) {
      for (std::size_t k = 0; k <= c; ++k) alloc_stats_record(c, 16);
      for (std::size_t k = 0; k < 2; ++k) free_stats_record(c + 8);
    }
  });
  for (std::size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(allocations(c) - alloc_before[c], c + 1) << c;
    EXPECT_EQ(frees(c + 8) - free_before[c + 8], 2u) << c;
  }
}

}  // namespace
