#include "ossary/local/stats.hpp"

#include "ossary/core/segment.hpp"

namespace ossary::local {

namespace {

constinit AllocStats g_stats;

// Trivially destructible, so a later thread-exit destructor can still see that it is
// gone; the flush runs from the separate guard below.
constinit thread_local StatsCache t_stats_cache;

struct StatsCacheGuard {
  bool armed = false;
  ~StatsCacheGuard() {
    if (!armed) return;
    t_stats_cache.storage_state = 2;
    stats_cache_flush(t_stats_cache);
  }
};
thread_local StatsCacheGuard t_stats_guard;

void add_batch(std::atomic<u64>* counters, const StatsEntry& e) {
  if (e.size_class < core::kSizeClassCount && e.epoch == g_stats.stats_epoch.load(std::memory_order_relaxed)) {
    counters[e.size_class].fetch_add(e.count, std::memory_order_relaxed);
  }
}

void record(std::size_t c, std::size_t entry_index, std::atomic<u64>* counters) {
  StatsCache* cache = thread_heap_stats_access();
  if (cache == nullptr) return;  // only a later thread-exit destructor gets here: skip it
  StatsEntry& e = cache->entries[entry_index];
  if (e.size_class == c) {
    if (++e.count == kStatsBatch) {
      add_batch(counters, e);
      e.count = 0;
      e.size_class = kStatsEntryEmpty;
    }
    return;
  }
  if (e.count != 0) {
    add_batch(counters, e);
    e.count = 0;
  }
  e.size_class = c;
  e.epoch = g_stats.stats_epoch.load(std::memory_order_relaxed);
  e.count = 1;
}

}  // namespace

AllocStats& alloc_stats() { return g_stats; }

StatsCache* thread_heap_stats_access() {
  if (t_stats_cache.storage_state == 2) return nullptr;
  if (t_stats_cache.storage_state == 0) {
    t_stats_guard.armed = true;  // first use of the guard registers its destructor
    t_stats_cache.storage_state = 1;
  }
  return &t_stats_cache;
}

void alloc_stats_record(std::size_t c, u64 bytes) {
  core::checked_index(c, core::kSizeClassCount);
  record(c, c & 7, g_stats.allocations);
  g_stats.bytes_allocated[c].fetch_add(bytes, std::memory_order_relaxed);
}

void free_stats_record(std::size_t c) {
  core::checked_index(c, core::kSizeClassCount);
  record(c, 8 + (c & 7), g_stats.frees);
}

void stats_cache_flush(StatsCache& cache) {
  for (std::size_t i = 0; i < 16; ++i) {
    StatsEntry& e = cache.entries[i];
    if (e.count != 0) add_batch(i < 8 ? g_stats.allocations : g_stats.frees, e);
    e.count = 0;
    e.size_class = kStatsEntryEmpty;
  }
}

}  // namespace ossary::local
