// Per-class statistics and deallocation calls: batches of 64, entries shared by
// classes with the same low bits, the flush at thread exit, and exact totals when many
// threads allocate and free each other's blocks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "ossary/core/size_class.hpp"
#include "ossary/local/stats.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using ossary::core::kSizeClassCount;
using ossary::local::alloc_stats_totals;
using ossary::local::alloc_stats_record;
using ossary::local::deallocate_call_record;
using ossary::local::free_stats_record;
using ossary::local::kStatsEntryEmpty;
using ossary::local::thread_heap_stats_access;

u64 allocations(std::size_t c) { return alloc_stats_totals().allocations[c]; }
u64 frees(std::size_t c) { return alloc_stats_totals().frees[c]; }
u64 bytes(std::size_t c) { return alloc_stats_totals().bytes_allocated[c]; }
u64 deallocate_calls() { return alloc_stats_totals().deallocate_calls; }

TEST(AllocStats, BatchOfSixtyFour) {
  on_new_thread([] {
    const u64 before = allocations(5);
    const u64 bytes_before = bytes(5);
    const u64 calls_before = deallocate_calls();
    u64 sum = 0;
    for (u64 i = 0; i < 63; ++i) {
      alloc_stats_record(5, 81 + i % 16);
      sum += 81 + i % 16;
      deallocate_call_record();
    }
    EXPECT_EQ(allocations(5), before);
    EXPECT_EQ(bytes(5), bytes_before);  // the bytes travel with their batch
    EXPECT_EQ(deallocate_calls(), calls_before);
    alloc_stats_record(5, 96);
    deallocate_call_record();
    EXPECT_EQ(allocations(5), before + 64);
    EXPECT_EQ(bytes(5), bytes_before + sum + 96);
    EXPECT_EQ(deallocate_calls(), calls_before + 64);
    const auto* cache = thread_heap_stats_access();
    EXPECT_EQ(cache->entries[5].size_class, kStatsEntryEmpty);
    EXPECT_EQ(cache->entries[5].count, 0u);
    EXPECT_EQ(cache->entries[5].bytes, 0u);
    EXPECT_EQ(cache->deallocate_calls, 0u);
  });
}

TEST(AllocStats, ClassesSharingAnEntry) {
  on_new_thread([] {
    const u64 before3 = allocations(3);
    const u64 bytes_before3 = bytes(3);
    const u64 before11 = allocations(11);
    const u64 bytes_before11 = bytes(11);
    for (int i = 0; i < 5; ++i) alloc_stats_record(3, 64);
    alloc_stats_record(11, 256);  // both use entry 3: the pending count of class 3 goes now
    EXPECT_EQ(allocations(3), before3 + 5);
    EXPECT_EQ(bytes(3), bytes_before3 + 5 * 64);
    const auto& e = thread_heap_stats_access()->entries[3];
    EXPECT_EQ(e.size_class, 11u);
    EXPECT_EQ(e.count, 1u);
    EXPECT_EQ(e.bytes, 256u);
    EXPECT_EQ(allocations(11), before11);
    EXPECT_EQ(bytes(11), bytes_before11);
    // A free of class 51 counts in entry 8 + (51 & 7).
    free_stats_record(51);
    EXPECT_EQ(thread_heap_stats_access()->entries[11].size_class, 51u);
    EXPECT_EQ(thread_heap_stats_access()->entries[11].count, 1u);
  });
}

TEST(AllocStats, ThreadExitFlushesEveryEntry) {
  u64 alloc_before[16];
  u64 bytes_before[16];
  u64 free_before[16];
  for (std::size_t c = 0; c < 16; ++c) {
    alloc_before[c] = allocations(c);
    bytes_before[c] = bytes(c);
    free_before[c] = frees(c);
  }
  const u64 calls_before = deallocate_calls();
  on_new_thread([] {
    for (std::size_t c = 0; c < 8; ++c) {
      for (std::size_t k = 0; k <= c; ++k) alloc_stats_record(c, 16);
      for (std::size_t k = 0; k < 2; ++k) free_stats_record(c + 8);
    }
    for (int k = 0; k < 5; ++k) deallocate_call_record();
  });
  for (std::size_t c = 0; c < 8; ++c) {
    EXPECT_EQ(allocations(c) - alloc_before[c], c + 1) << c;
    EXPECT_EQ(bytes(c) - bytes_before[c], 16 * (c + 1)) << c;
    EXPECT_EQ(frees(c + 8) - free_before[c + 8], 2u) << c;
  }
  EXPECT_EQ(deallocate_calls() - calls_before, 5u);
}

// What a later thread-exit destructor meets once the cache is gone: counts of classes
// are skipped, as before, but bytes and deallocation calls still reach the totals.
TEST(AllocStats, AfterTheCacheIsGoneBytesAndCallsGoStraightThrough) {
  on_new_thread([] {
    auto* cache = thread_heap_stats_access();
    ossary::local::stats_cache_flush(*cache);
    cache->storage_state = 2;
    const u64 before = allocations(7);
    const u64 bytes_before = bytes(7);
    const u64 calls_before = deallocate_calls();
    alloc_stats_record(7, 120);
    deallocate_call_record();
    EXPECT_EQ(allocations(7), before);
    EXPECT_EQ(bytes(7), bytes_before + 120);
    EXPECT_EQ(deallocate_calls(), calls_before + 1);
  });
}

// Eight threads allocate blocks of many classes (so entries change hands often), free
// half themselves and pass the other half to the next thread, whose frees are remote.
// Once every thread has exited, the totals are exactly the events.
TEST(AllocStats, TotalsOfManyThreadsAreExact) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::array<u64, kSizeClassCount> alloc_before{}, bytes_before{}, free_before{};
  for (std::size_t c = 0; c < kSizeClassCount; ++c) {
    alloc_before[c] = allocations(c);
    bytes_before[c] = bytes(c);
    free_before[c] = frees(c);
  }
  const u64 calls_before = deallocate_calls();

  struct Handoff {
    std::vector<std::pair<void*, std::size_t>> blocks;
    std::atomic<bool> ready{false};
  };
  std::vector<Handoff> handoff(kThreads);
  std::array<std::array<u64, kSizeClassCount>, kThreads> want_allocs{}, want_bytes{};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      u64 x = 0x9E3779B97F4A7C15ull * static_cast<u64>(t + 1);
      for (int i = 0; i < kPerThread; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const std::size_t size = 1 + x % 16384;
        void* p = ossary::ossary_alloc_aligned(size, 64);
        if (p == nullptr) {
          ADD_FAILURE() << "allocation of " << size << " bytes failed";
          continue;
        }
        const std::size_t b = size > 64 ? size : 64;
        const std::size_t c = *ossary::core::size_class_for(b, 64);
        want_allocs[t][c] += 1;
        want_bytes[t][c] += b;
        if (i % 2 == 0) {
          ossary::ossary_deallocate(p, 64, size);
        } else {
          handoff[t].blocks.emplace_back(p, size);
        }
      }
      ossary::ossary_deallocate(nullptr, 64, 64);
      handoff[t].ready.store(true, std::memory_order_release);
      Handoff& next = handoff[(t + 1) % kThreads];
      while (!next.ready.load(std::memory_order_acquire)) std::this_thread::yield();
      for (auto [p, size] : next.blocks) ossary::ossary_deallocate(p, 64, size);
    });
  }
  for (auto& th : threads) th.join();

  for (std::size_t c = 0; c < kSizeClassCount; ++c) {
    u64 n = 0, sum = 0;
    for (int t = 0; t < kThreads; ++t) {
      n += want_allocs[t][c];
      sum += want_bytes[t][c];
    }
    EXPECT_EQ(allocations(c) - alloc_before[c], n) << c;
    EXPECT_EQ(frees(c) - free_before[c], n) << c;
    EXPECT_EQ(bytes(c) - bytes_before[c], sum) << c;
  }
  EXPECT_EQ(deallocate_calls() - calls_before, u64{kThreads} * (kPerThread + 1));  // the frees and one null each
}

}  // namespace
