#include "ossary/local/stats.hpp"

namespace ossary::local {

// Never destroyed: threads may still free while the process exits.
constinit AllocStats alloc_stats_global;
constinit thread_local StatsCache thread_heap_stats_slot;

namespace {

AllocStats& g_stats = alloc_stats_global;

struct StatsCacheGuard {
  bool armed = false;
  ~StatsCacheGuard() {
    if (!armed) return;
    thread_heap_stats_slot.storage_state = 2;
    stats_cache_flush(thread_heap_stats_slot);
  }
};
thread_local StatsCacheGuard t_stats_guard;

void add_batch(std::atomic<u64>* counters, const StatsEntry& e) {
  if (e.size_class < core::kSizeClassCount && e.epoch == g_stats.stats_epoch.load(std::memory_order_relaxed)) {
    counters[e.size_class].fetch_add(e.count, std::memory_order_relaxed);
  }
}

}  // namespace

void stats_record_slow(std::size_t c, std::size_t entry_index, std::atomic<u64>* counters) {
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

StatsCache* thread_heap_stats_access() {
  if (thread_heap_stats_slot.storage_state == 2) return nullptr;
  if (thread_heap_stats_slot.storage_state == 0) {
    t_stats_guard.armed = true;  // first use of the guard registers its destructor
    thread_heap_stats_slot.storage_state = 1;
  }
  return &thread_heap_stats_slot;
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
