#pragma once
// Per-class allocation statistics, batched per thread and added to process-wide
// counters 64 at a time. Nothing in the system reads them; they are for inspection.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ossary/core/size_class.hpp"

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
AllocStats& alloc_stats();

// The calling thread's cache, or null once it was destroyed at thread exit. The first
// use registers the thread-exit flush.
StatsCache* thread_heap_stats_access();

void alloc_stats_record(std::size_t size_class, u64 bytes);
void free_stats_record(std::size_t size_class);
void stats_cache_flush(StatsCache& cache);

}  // namespace ossary::local
