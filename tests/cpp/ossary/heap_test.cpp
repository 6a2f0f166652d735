// Thread heaps: allocation and free of every class, page lists, remote frees,
// abandonment and adoption, reclaim, teardown, and the fail-fast checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include "ossary/arena/huge_pool.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/config/config.hpp"
#include "ossary/decay/decay.hpp"
#include "ossary/local/heap.hpp"
#include "ossary/local/stats.hpp"
#include "ossary/ossary.hpp"
#include "test_support.hpp"

namespace {

using namespace ossary_test;
using ossary::core::kMappingSize;
using ossary::core::u32;
using ossary::core::kPageSize;
using ossary::core::PageState;
using ossary::local::ThreadHeap;

struct Block {
  void* p;
  std::size_t size;
  std::size_t align;
};

bool is_huge_block(const void* p) {
  const u64 i = ossary::core::page_index_of(addr(p));
  return i == 0 || page_of(p)->block_size == 0;
}

TEST(ThreadHeap, EveryClassAndTheHugeBoundary) {
  on_new_thread([] {
    std::vector<std::size_t> sizes;
    for (std::uint32_t cls : ossary::core::SIZE_CLASS_BYTES) {
      sizes.push_back(cls);
      sizes.push_back(cls + 1);
      sizes.push_back(cls - 15);
    }
    for (std::size_t s = 1; s <= 20000; s += 331) sizes.push_back(s);
    for (std::size_t s : {16383u, 16384u, 16385u, 16448u, 65536u, 200000u}) sizes.push_back(s);

    std::vector<Block> live;
    u64 seed = 1;
    for (std::size_t align : {16u, 64u, 256u}) {
      for (std::size_t size : sizes) {
        void* p = ossary::ossary_alloc_aligned(size, align);
        ASSERT_NE(p, nullptr) << size;
        EXPECT_EQ(addr(p) % align, 0u);
        // At most 16 KiB after rounding comes from a page; anything larger is huge.
        const std::size_t rounded = (std::max(size, align) + align - 1) / align * align;
        EXPECT_EQ(is_huge_block(p), rounded > 16384) << size << " at " << align;
        if (!is_huge_block(p)) {
          EXPECT_GE(page_of(p)->block_size, rounded);
        }
        fill(p, size, seed++);
        live.push_back({p, size, align});
      }
    }
    // No two live blocks overlap, and every block kept its contents.
    std::vector<Block> sorted = live;
    std::sort(sorted.begin(), sorted.end(), [](const Block& a, const Block& b) { return a.p < b.p; });
    for (std::size_t i = 1; i < sorted.size(); ++i) {
      ASSERT_LE(addr(sorted[i - 1].p) + sorted[i - 1].size, addr(sorted[i].p));
    }
    seed = 1;
    for (const Block& b : live) EXPECT_TRUE(holds(b.p, b.size, seed++)) << b.size;
    for (const Block& b : live) ossary::ossary_deallocate(b.p, b.align, b.size);
  });
}

TEST(ThreadHeap, FirstBlockOfAThreadAndAFullPage) {
  on_new_thread([] {
    // The first allocation formats page 1 of a fresh segment and returns its first block.
    void* first = ossary::ossary_alloc_aligned(16, 16);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ossary::core::page_index_of(addr(first)), 1u);
    EXPECT_EQ(addr(first) % kPageSize, 0u);
    ThreadHeap* h = ossary::local::thread_heap_slot;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(segment_of(first)->owner_heap.load(), h);

    // 4096 blocks of 16 bytes fill the page exactly, without the slow path.
    std::vector<void*> blocks{first};
    for (int i = 1; i < 4096; ++i) blocks.push_back(ossary::ossary_alloc_aligned(16, 16));
    for (void* b : blocks) ASSERT_EQ(page_of(b), page_of(first));
    EXPECT_EQ(page_of(first)->used, 4096u);
    EXPECT_EQ(h->available[0], page_of(first));
    // The next one finds the page spent and moves it to the full list.
    void* next = ossary::ossary_alloc_aligned(16, 16);
    EXPECT_NE(page_of(next), page_of(first));
    EXPECT_EQ(h->full[0], page_of(first));
    EXPECT_EQ(page_of(first)->state, PageState::Full);
    // A free into the full page makes it available again.
    ossary::ossary_deallocate(blocks[10], 16, 16);
    EXPECT_EQ(page_of(first)->state, PageState::Available);
    EXPECT_EQ(h->available[0], page_of(first));
    blocks[10] = next;
    for (void* b : blocks) ossary::ossary_deallocate(b, 16, 16);
  });
}

TEST(ThreadHeap, RemoteFreesWaitForTheOwner) {
  on_new_thread([] {
    ThreadHeap* h = nullptr;
    std::vector<void*> blocks;
    for (int i = 0; i < 1000; ++i) blocks.push_back(ossary::ossary_alloc_aligned(64, 64));
    h = ossary::local::thread_heap_slot;
    ossary::core::PageDescriptor* page = page_of(blocks[0]);
    const u64 collected_before = h->remote_frees_collected;

    // Another thread frees them all: they land on the page's remote stack.
    on_new_thread([&] {
      for (void* b : blocks) ossary::ossary_deallocate(b, 64, 64);
    });
    EXPECT_EQ(page->used, 1000u);
    EXPECT_EQ(page->remote_free.load() >> 48, 1000u);

    // The page's untouched tail (24 blocks) is used first...
    std::vector<void*> again;
    for (int i = 0; i < 24; ++i) {
      again.push_back(ossary::ossary_alloc_aligned(64, 64));
      EXPECT_EQ(std::find(blocks.begin(), blocks.end(), again.back()), blocks.end());
    }
    EXPECT_EQ(h->remote_frees_collected, collected_before);
    // ...then the owner collects the remote stack and reuses a freed block.
    void* reused = ossary::ossary_alloc_aligned(64, 64);
    EXPECT_NE(std::find(blocks.begin(), blocks.end(), reused), blocks.end());
    EXPECT_EQ(h->remote_frees_collected, collected_before + 1000);
    EXPECT_EQ(page->remote_free.load(), 0u);
    EXPECT_EQ(page->used, 25u);
    again.push_back(reused);
    for (void* b : again) ossary::ossary_deallocate(b, 64, 64);
  });
}

TEST(ThreadHeap, AbandonedSegmentIsAdopted) {
  void* kept = nullptr;
  on_new_thread([&] { kept = ossary::ossary_alloc_aligned(256, 64); });
  ossary::core::SegmentHeader* seg = segment_of(kept);
  // The thread exited with a live block: its segment has no owner and waits on a stack.
  EXPECT_EQ(seg->owner_heap.load(), nullptr);
  EXPECT_EQ(seg->owner_thread.load(), 0u);
  fill(kept, 256, 9);

  // Its free from here is a remote push onto the page.
  ossary::ossary_deallocate(kept, 64, 256);
  EXPECT_NE(page_of(kept)->remote_free.load(), 0u);

  // With nothing pooled, the next new heap adopts the segment and collects the push.
  ossary::decay::arena_release_pooled();
  on_new_thread([&] {
    void* p = ossary::ossary_alloc_aligned(256, 64);
    ThreadHeap* h = ossary::local::thread_heap_slot;
    EXPECT_EQ(segment_of(p), seg);
    EXPECT_EQ(seg->owner_heap.load(), h);
    EXPECT_EQ(h->remote_frees_collected, 1u);
    EXPECT_EQ(page_of(kept)->remote_free.load(), 0u);
    ossary::ossary_deallocate(p, 64, 256);
  });
}

TEST(ThreadHeap, FreeIntoAbandonedSegmentFromAThreadThatNeverAllocated) {
  // The segment has no owner (0), and the freeing thread has never asked for its id: the
  // two must not count as equal, or the free would change the page's lists unowned while
  // another heap may be adopting the segment.
  const auto [a, b] = blocks_of_exited_thread(256);
  ossary::core::PageDescriptor* d = page_of(a);
  ASSERT_EQ(d, page_of(b));
  ASSERT_EQ(segment_of(a)->owner_thread.load(), 0u);
  const u64 head = d->free_head;
  on_new_thread([&] { ossary::ossary_deallocate(a, 64, 256); });
  EXPECT_EQ(d->remote_free.load() & ossary::core::kAddressMask48, reinterpret_cast<u64>(a));
  EXPECT_EQ(d->free_head, head);
  EXPECT_EQ(d->used, 2u);
  on_new_thread([&] { ossary::ossary_deallocate(b, 64, 256); });
  ossary::decay::arena_release_pooled();
  on_new_thread([&] { ossary::ossary_deallocate(ossary::ossary_alloc_aligned(256, 64), 64, 256); });  // adopts
}

TEST(ThreadHeap, AdoptionRebuildsThePageLists) {
  std::vector<void*> blocks;
  on_new_thread([&] {
    // Three pages of one class: page 1 full with four blocks, page 2 with one, page 3 with one.
    for (int i = 0; i < 9; ++i) blocks.push_back(ossary::ossary_alloc_aligned(16384, 64));
  });
  ossary::core::SegmentHeader* seg = segment_of(blocks[0]);
  // Leave page 1 full, page 2 partly used, page 3 empty (its block freed remotely).
  ossary::ossary_deallocate(blocks[8], 64, 16384);
  for (int i = 5; i < 8; ++i) ossary::ossary_deallocate(blocks[i], 64, 16384);
  ossary::decay::arena_release_pooled();
  on_new_thread([&] {
    // Page 3 is the first free page and serves the request; the rest go on lists.
    void* p = ossary::ossary_alloc_aligned(64, 64);
    ThreadHeap* h = ossary::local::thread_heap_slot;
    ASSERT_EQ(segment_of(p), seg);
    EXPECT_EQ(page_of(p), &seg->pages[3]);
    EXPECT_EQ(seg->pages[1].state, PageState::Full);
    EXPECT_EQ(h->full[51], &seg->pages[1]);
    EXPECT_EQ(seg->pages[2].state, PageState::Available);
    EXPECT_EQ(seg->pages[2].used, 1u);
    EXPECT_EQ(seg->pages[4].state, PageState::Empty);
    EXPECT_EQ(h->next_fresh_page, 32u);
    // The adopted available page serves its class again.
    void* q = ossary::ossary_alloc_aligned(16384, 64);
    EXPECT_EQ(page_of(q), &seg->pages[2]);
    ossary::ossary_deallocate(q, 64, 16384);
    ossary::ossary_deallocate(p, 64, 64);
    for (int i = 0; i < 5; ++i) ossary::ossary_deallocate(blocks[i], 64, 16384);
  });
}

TEST(ThreadHeap, ReclaimKeepsThreeSegments) {
  on_new_thread([] {
    // 124 blocks of 16 KiB fill one segment; 373 spread over four.
    std::vector<void*> blocks;
    for (int i = 0; i < 3 * 124 + 1; ++i) blocks.push_back(ossary::ossary_alloc_aligned(16384, 64));
    ThreadHeap* h = ossary::local::thread_heap_slot;
    ASSERT_EQ(h->segment_count, 4u);
    ossary::core::SegmentHeader* first = segment_of(blocks[0]);
    ossary::core::SegmentHeader* second = segment_of(blocks[124]);
    ASSERT_NE(first, second);
    ASSERT_NE(first, h->current_segment);
    ASSERT_NE(second, h->current_segment);
    // Empty the first two segments, then reclaim: exactly one goes back.
    for (int i = 0; i < 2 * 124; ++i) ossary::ossary_deallocate(blocks[i], 64, 16384);
    ossary::local::segment_reclaim(h);
    EXPECT_EQ(h->segment_count, 3u);
    ossary::local::segment_reclaim(h);
    EXPECT_EQ(h->segment_count, 3u);
    for (int i = 2 * 124; i < static_cast<int>(blocks.size()); ++i) ossary::ossary_deallocate(blocks[i], 64, 16384);
  });
}

TEST(ThreadHeap, ExitPoolsFreeSegmentsUpToTheCap) {
  ossary::decay::arena_release_pooled();
  const u64 mapped = ossary::core::os_counters_snapshot().mapped_bytes;
  ossary::core::SegmentHeader* seg = nullptr;
  on_new_thread([&] {
    void* p = ossary::ossary_alloc_aligned(64, 64);
    seg = segment_of(p);
    ossary::ossary_deallocate(p, 64, 64);
  });
  // A free segment of an exited thread is pooled on its node's shard.
  const unsigned shard = ossary::arena::shard_of(seg);
  EXPECT_EQ(ossary::arena::pool_shard(shard).stack.count.load(), 1u);
  EXPECT_EQ(ossary::arena::stack_top(ossary::arena::pool_shard(shard).stack.head.load()), seg);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped + kMappingSize);

  // With a cap of 0 the same exit releases it to the OS instead.
  set_retained_cap("0");
  on_new_thread([&] {
    void* p = ossary::ossary_alloc_aligned(64, 64);  // takes the pooled one
    EXPECT_EQ(segment_of(p), seg);
    ossary::ossary_deallocate(p, 64, 64);
  });
  set_retained_cap("1024");
  EXPECT_EQ(ossary::arena::pool_shard(shard).stack.count.load(), 0u);
  EXPECT_EQ(ossary::core::os_counters_snapshot().mapped_bytes, mapped);
}

TEST(ThreadHeap, BusyHeapServesFromTheHugePath) {
  on_new_thread([] {
    void* warm = ossary::ossary_alloc_aligned(64, 64);
    ThreadHeap* h = ossary::local::thread_heap_slot;
    h->busy = 1;
    void* p = ossary::ossary_alloc_aligned(64, 64);
    h->busy = 0;
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(is_huge_block(p));
    EXPECT_EQ(addr(p) % 64, 0u);
    const u64 retained = ossary::arena::huge_shard(segment_of(p)->numa_node & 15).mapping_count.load();
    ossary::ossary_deallocate(p, 64, 64);  // through mapping_release: retained for reuse
    EXPECT_EQ(ossary::arena::huge_shard(segment_of(p)->numa_node & 15).mapping_count.load(), retained + 1);
    ossary::ossary_deallocate(warm, 64, 64);
  });
  ossary::arena::huge_pool_drain();
}

TEST(ThreadHeap, NullFreeOnlyCounts) {
  const u64 calls = ossary::local::alloc_stats_totals().deallocate_calls;
  on_new_thread([] { ossary::ossary_deallocate(nullptr, 64, 64); });  // counted at the thread's exit
  EXPECT_EQ(ossary::local::alloc_stats_totals().deallocate_calls, calls + 1);
}

TEST(ThreadHeap, AllocationAfterTeardownTakesTheHugePath) {
  on_new_thread([] {
    void* p = ossary::ossary_alloc_aligned(64, 64);
    ThreadHeap* h = ossary::local::thread_heap_slot;
    ossary::ossary_deallocate(p, 64, 64);
    // What a later thread-exit destructor would meet: a torn-down heap.
    h->storage_state = 2;
    ossary::local::heap_teardown(h);
    ossary::local::thread_heap_slot = nullptr;
    void* late = ossary::ossary_alloc_aligned(64, 64);
    EXPECT_TRUE(is_huge_block(late));
    ossary::ossary_deallocate(late, 64, 64);
  });
  ossary::arena::huge_pool_drain();
}

TEST(ShardSearch, OwnShardFirstThenTheOthersInOrder) {
  on_new_thread([] {
    const unsigned own = ossary::core::thread_numa_node() & 15;
    std::vector<unsigned> tried;
    auto miss = [&](unsigned shard) -> ossary::core::SegmentHeader* {
      tried.push_back(shard);
      return nullptr;
    };
    u32& misses = ossary::core::numa_miss_counter_slot();
    for (u32 call = 1; call <= 32; ++call) {
      tried.clear();
      EXPECT_EQ(ossary::arena::search_shards(miss), nullptr);
      ASSERT_EQ(tried.size(), 16u);  // the node does not change here, so no extra try
      for (unsigned k = 0; k < 16; ++k) EXPECT_EQ(tried[k], (own + k) % 16);
      // Every 32nd local miss resets the counter and reads the node again.
      EXPECT_EQ(misses, call % 32);
    }
    // A hit on the own shard ends the search without counting a miss.
    const u32 before = misses;
    auto hit = [](unsigned) { return reinterpret_cast<ossary::core::SegmentHeader*>(u64{1} << 21); };
    EXPECT_NE(ossary::arena::search_shards(hit), nullptr);
    EXPECT_EQ(misses, before);
  });
}

using ThreadHeapDeathTest = ::testing::Test;

TEST_F(ThreadHeapDeathTest, CorruptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Freeing the same block twice in a row on its owner thread.
  EXPECT_EXIT(
      {
        void* p = ossary::ossary_alloc_aligned(64, 64);
        void* q = ossary::ossary_alloc_aligned(64, 64);
        ossary::ossary_deallocate(p, 64, 64);
        ossary::ossary_deallocate(p, 64, 64);
        (void)q;
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // A free into a segment marked for encoded links, which this allocator never writes.
  EXPECT_EXIT(
      {
        void* p = ossary::ossary_alloc_aligned(64, 64);
        void* q = ossary::ossary_alloc_aligned(64, 64);
        segment_of(p)->encoded_links.store(1);
        ossary::ossary_deallocate(p, 64, 64);
        (void)q;
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // Pushing the same block twice in a row from another thread.
  EXPECT_EXIT(
      {
        void* p = nullptr;
        on_new_thread([&] { p = ossary::ossary_alloc_aligned(64, 64); });
        on_new_thread([&] {
          ossary::ossary_deallocate(p, 64, 64);
          ossary::ossary_deallocate(p, 64, 64);
        });
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // A remote stack whose count disagrees with its chain is rejected at collection.
  EXPECT_EXIT(
      {
        void* p = ossary::ossary_alloc_aligned(64, 64);
        void* q = ossary::ossary_alloc_aligned(64, 64);
        on_new_thread([&] { ossary::ossary_deallocate(p, 64, 64); });
        ossary::core::PageDescriptor* d = page_of(p);
        d->remote_free.store(d->remote_free.load() + (u64{1} << 48));  // claims two blocks
        ossary::local::page_collect_remote_frees(segment_of(p), d->page_index, false);
        (void)q;
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // A free block whose link leaves the page, or is not 16-aligned, is caught when the
  // block is taken.
  for (const u64 link : {u64{64} << 10, u64{8}}) {
    EXPECT_EXIT(
        {
          void* p = ossary::ossary_alloc_aligned(64, 64);
          void* q = ossary::ossary_alloc_aligned(64, 64);
          void* keep = ossary::ossary_alloc_aligned(64, 64);  // the page stays in use
          ossary::ossary_deallocate(p, 64, 64);
          ossary::ossary_deallocate(q, 64, 64);  // the list is q, p
          *static_cast<u64*>(q) = ossary::core::page_base(page_of(q)) + link;
          (void)ossary::ossary_alloc_aligned(64, 64);
          (void)keep;
        },
        ::testing::KilledBySignal(SIGABRT), "");
  }
  // A huge block whose header word was overwritten.
  EXPECT_EXIT(
      {
        void* p = ossary::ossary_alloc_aligned(100000, 64);
        static_cast<u64*>(p)[-1] += 64;
        ossary::ossary_deallocate(p, 64, 100000);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
