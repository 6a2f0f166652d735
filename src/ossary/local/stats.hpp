#pragma once
// Per-class allocation statistics and the count of deallocation calls. Each thread
// batches them in a small cache and moves a batch to its own shard of the totals 64
// events at a time, when another class takes over a cache entry, and at thread exit,
// when the shard joins the process-wide counters. No allocation or free writes a
// shared cache line. Nothing in the system reads them; they are for inspection, and a
// reader sees every event once the threads' caches are flushed.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ossary/core/segment.hpp"

namespace ossary::local {

using core::u32;
using core::u64;
using core::u8;

inline constexpr u64 kStatsEntryEmpty = ~u64{0};
inline constexpr u32 kStatsBatch = 64;

struct StatsEntry {
  u64 size_class = kStatsEntryEmpty;
  // The pending count and the entry's second count share one 64-bit word, so that the
  // fast paths add to both with one instruction (stats_entry_add).
  u32 count = 0;
  union {
    // Allocation entries: the bytes of the pending allocations, at most 63 of 16 KiB.
    u32 bytes = 0;
    // Free entries: the deallocation calls among the pending frees, which the free's
    // fast path counts with the free instead of in the cache's own pending count.
    u32 calls;
  };
  u32 epoch = 0;
};
static_assert(offsetof(StatsEntry, bytes) == offsetof(StatsEntry, count) + 4 && std::endian::native == std::endian::little,
              "one word of counts, the count in its low half");

// The totals one thread has flushed so far. Only that thread writes them, by plain
// loads and stores of atomics, so flushes never contend; readers add them up.
struct alignas(64) StatsShard {
  std::atomic<u64> bytes_allocated[core::kSizeClassCount] = {};
  std::atomic<u64> allocations[core::kSizeClassCount] = {};
  std::atomic<u64> frees[core::kSizeClassCount] = {};
  std::atomic<u64> deallocate_calls{0};
  StatsShard* next = nullptr;  // the list of live threads' shards, under its lock
  StatsShard* prev = nullptr;
};

// Entries 0-7 count allocations of class c in entry c & 7; entries 8-15 count frees
// in entry 8 + (c & 7).
struct StatsCache {
  StatsEntry entries[16];
  u32 deallocate_calls = 0;  // pending, below kStatsBatch
  u8 storage_state = 0;      // 0 fresh, 1 live, 2 destroyed
  StatsShard shard;
};

// A process-wide counter alone on its cache line.
struct alignas(64) LineCounter {
  std::atomic<u64> value{0};
  u64 load() const { return value.load(std::memory_order_relaxed); }
  void add(u64 n) { value.fetch_add(n, std::memory_order_relaxed); }
};

// What threads that have exited flushed, plus the few events recorded after a thread's
// cache was gone. The live threads' totals are in their shards.
struct AllocStats {
  LineCounter bytes_allocated[core::kSizeClassCount];
  LineCounter allocations[core::kSizeClassCount];
  LineCounter frees[core::kSizeClassCount];
  alignas(64) std::atomic<u32> stats_epoch{0};
  LineCounter deallocate_calls;
  LineCounter remote_frees_collected_total;
};
extern constinit AllocStats alloc_stats_global;
inline AllocStats& alloc_stats() { return alloc_stats_global; }

// The process-wide statistics as a reader sees them: every thread's flushed counts.
struct AllocStatsTotals {
  u64 bytes_allocated[core::kSizeClassCount] = {};
  u64 allocations[core::kSizeClassCount] = {};
  u64 frees[core::kSizeClassCount] = {};
  u64 deallocate_calls = 0;
  u64 remote_frees_collected_total = 0;
};
AllocStatsTotals alloc_stats_totals();

// The thread's cache. Trivially destructible, so a later thread-exit destructor can
// still see that it is gone; the flush runs from a separate guard.
extern constinit thread_local StatsCache thread_heap_stats_slot;

// A cache that no thread owns, whose entries stay empty, so no event matches them and
// nothing is ever written to it.
extern constinit StatsCache stats_cache_idle;

// The thread's cache while it is live, and the idle cache before the thread's first
// event and from its thread-exit flush on: a fast path loads it and tests an entry,
// with no test of its own.
extern constinit thread_local StatsCache* thread_stats_live;

// The calling thread's cache, or null once it was destroyed at thread exit. The first
// use registers the thread-exit flush.
StatsCache* thread_heap_stats_access();

// Every case other than one more event of the class an entry already counts.
void stats_record_slow(std::size_t size_class, std::size_t entry_index, u64 bytes);
// The 64th pending deallocation call, the first on the thread, or one after its cache is gone.
void deallocate_call_record_slow();

// Counts one more event of class c in its entry's pending batch, with `second` more of
// the entry's second count (the bytes of an allocation, or 1 for the deallocation call of
// a free), when the entry counts c and the batch stays below 64; false, with nothing
// changed, otherwise. Both counts are read and written as one word, and neither can carry
// into the other. An entry holds a class only while the cache is live (it starts empty,
// and the flush at thread exit empties it after marking it destroyed), so a match also
// says it is live.
inline bool stats_entry_try_add(StatsCache* cache, std::size_t c, std::size_t entry_index, u32 second) {
  StatsEntry& e = cache->entries[entry_index];
  if (e.size_class != c) return false;
  char* counts = reinterpret_cast<char*>(&e) + offsetof(StatsEntry, count);
  u64 word;
  std::memcpy(&word, counts, sizeof word);
  if (static_cast<u32>(word) + 1 >= kStatsBatch) return false;
  word += 1 + (u64{second} << 32);
  std::memcpy(counts, &word, sizeof word);
  return true;
}

// Counts an event of class c in entry `entry_index`, with the allocation's bytes.
inline void stats_record(std::size_t c, std::size_t entry_index, u64 bytes) {
  if (stats_entry_try_add(thread_stats_live, c, entry_index, static_cast<u32>(bytes))) [[likely]] return;
  stats_record_slow(c, entry_index, bytes);
}

inline void alloc_stats_record(std::size_t c, u64 bytes) {
  c = core::checked_index(c, core::kSizeClassCount);
  stats_record(c, c & 7, bytes);
}

inline void free_stats_record(std::size_t c) {
  c = core::checked_index(c, core::kSizeClassCount);
  stats_record(c, 8 + (c & 7), 0);
}

// Whether one more deallocation call joins the cache's pending count without a flush.
inline bool deallocate_call_ready(const StatsCache* cache) {
  return cache->storage_state == 1 && cache->deallocate_calls + 1 < kStatsBatch;
}

inline void deallocate_call_record() {
  StatsCache* cache = thread_stats_live;
  if (deallocate_call_ready(cache)) [[likely]] {
    cache->deallocate_calls += 1;
    return;
  }
  deallocate_call_record_slow();
}

// Adds every pending count of the cache to the process-wide counters and empties it.
void stats_cache_flush(StatsCache& cache);

}  // namespace ossary::local
