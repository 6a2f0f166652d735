#pragma once
// Per-class allocation statistics, batched per thread and added to process-wide
// counters 64 at a time. Nothing in the system reads them; they are for inspection.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ossary/core/segment.hpp"

namespace ossary::local {

using core::u32;
using core::u64;
using core::u8;

inline constexpr u64 kStatsEntryEmpty = ~u64{0};
inline constexpr u32 kStatsBatch = 64;

struct StatsEntry {
  u64 size_class = kStatsEntryEmpty;
  u32 count = 0;
  u32 epoch = 0;
};

// Entries 0-7 count allocations of class c in entry c & 7; entries 8-15 count frees
// in entry 8 + (c & 7).
struct StatsCache {
  StatsEntry entries[16];
  u8 storage_state = 0;  // 0 fresh, 1 live, 2 destroyed
};

struct AllocStats {
  std::atomic<u64> bytes_allocated[core::kSizeClassCount] = {};
  std::atomic<u64> allocations[core::kSizeClassCount] = {};
  std::atomic<u64> frees[core::kSizeClassCount] = {};
  std::atomic<u32> stats_epoch{0};
  std::atomic<u64> deallocate_calls{0};
  std::atomic<u64> remote_frees_collected_total{0};
};
extern constinit AllocStats alloc_stats_global;
inline AllocStats& alloc_stats() { return alloc_stats_global; }

// The thread's cache. Trivially destructible, so a later thread-exit destructor can
// still see that it is gone; the flush runs from a separate guard.
extern constinit thread_local StatsCache thread_heap_stats_slot;

// The calling thread's cache, or null once it was destroyed at thread exit. The first
// use registers the thread-exit flush.
StatsCache* thread_heap_stats_access();

// Every case other than one more event of the class an entry already counts.
void stats_record_slow(std::size_t size_class, std::size_t entry_index, std::atomic<u64>* counters);

// Counts an event in entry `entry_index`; batches reach `counters` 64 at a time.
inline void stats_record(std::size_t c, std::size_t entry_index, std::atomic<u64>* counters) {
  StatsEntry& e = thread_heap_stats_slot.entries[entry_index];
  if (thread_heap_stats_slot.storage_state == 1 && e.size_class == c && e.count + 1 < kStatsBatch) {
    e.count += 1;
    return;
  }
  stats_record_slow(c, entry_index, counters);
}

inline void alloc_stats_record(std::size_t c, u64 bytes) {
  c = core::checked_index(c, core::kSizeClassCount);
  stats_record(c, c & 7, alloc_stats().allocations);
  alloc_stats().bytes_allocated[c].fetch_add(bytes, std::memory_order_relaxed);
}

inline void free_stats_record(std::size_t c) {
  c = core::checked_index(c, core::kSizeClassCount);
  stats_record(c, 8 + (c & 7), alloc_stats().frees);
}

void stats_cache_flush(StatsCache& cache);

}  // namespace ossary::local
