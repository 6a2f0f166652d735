#include "ossary/local/stats.hpp"

#include "ossary/arena/tagged_stack.hpp"

namespace ossary::local {

// Never destroyed: threads may still free while the process exits.
constinit AllocStats alloc_stats_global;
constinit thread_local StatsCache thread_heap_stats_slot;
constinit StatsCache stats_cache_idle;
constinit thread_local StatsCache* thread_stats_live = &stats_cache_idle;

namespace {

AllocStats& g_stats = alloc_stats_global;

// The shards of the threads whose caches are live. Taken when a thread starts or ends
// counting and by readers, never on an allocation or free.
constinit std::atomic<u8> g_shards_lock{0};
constinit StatsShard* g_shards = nullptr;

// Only the owning thread writes its shard, so an add needs no read-modify-write.
void shard_add(std::atomic<u64>& counter, u64 n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void shard_register(StatsShard& s) {
  arena::spin_lock(g_shards_lock);
  s.prev = nullptr;
  s.next = g_shards;
  if (g_shards != nullptr) g_shards->prev = &s;
  g_shards = &s;
  arena::spin_unlock(g_shards_lock);
}

// Moves an exiting thread's totals to the process-wide counters and drops its shard,
// in one step as far as readers can tell.
void shard_retire(StatsShard& s) {
  arena::spin_lock(g_shards_lock);
  for (std::size_t c = 0; c < core::kSizeClassCount; ++c) {
    g_stats.bytes_allocated[c].add(s.bytes_allocated[c].load(std::memory_order_relaxed));
    g_stats.allocations[c].add(s.allocations[c].load(std::memory_order_relaxed));
    g_stats.frees[c].add(s.frees[c].load(std::memory_order_relaxed));
  }
  g_stats.deallocate_calls.add(s.deallocate_calls.load(std::memory_order_relaxed));
  if (s.prev != nullptr) {
    s.prev->next = s.next;
  } else {
    g_shards = s.next;
  }
  if (s.next != nullptr) s.next->prev = s.prev;
  s.next = nullptr;
  s.prev = nullptr;
  arena::spin_unlock(g_shards_lock);
}

struct StatsCacheGuard {
  bool armed = false;
  ~StatsCacheGuard() {
    if (!armed) return;
    thread_stats_live = &stats_cache_idle;
    thread_heap_stats_slot.storage_state = 2;
    stats_cache_flush(thread_heap_stats_slot);
    shard_retire(thread_heap_stats_slot.shard);
  }
};
thread_local StatsCacheGuard t_stats_guard;

// The entry's pending counts go to the thread's shard, to the class counters of its
// kind (allocations for entries 0-7, frees for 8-15). Bytes count whatever the epoch,
// as they would if each allocation added them itself.
void add_batch(StatsShard& shard, std::size_t entry_index, const StatsEntry& e) {
  const bool frees = entry_index >= 8;
  if (frees && e.calls != 0) shard_add(shard.deallocate_calls, e.calls);
  if (e.size_class >= core::kSizeClassCount) return;
  if (!frees && e.bytes != 0) shard_add(shard.bytes_allocated[e.size_class], e.bytes);
  if (e.epoch == g_stats.stats_epoch.load(std::memory_order_relaxed)) {
    shard_add((frees ? shard.frees : shard.allocations)[e.size_class], e.count);
  }
}

void clear(StatsEntry& e) {
  e.count = 0;
  e.bytes = 0;  // and so the calls
}

}  // namespace

void stats_record_slow(std::size_t c, std::size_t entry_index, u64 bytes) {
  StatsCache* cache = thread_heap_stats_access();
  if (cache == nullptr) {
    // Only a later thread-exit destructor gets here: its counts are skipped, its bytes
    // still reach the total.
    if (bytes != 0) g_stats.bytes_allocated[c].add(bytes);
    return;
  }
  StatsEntry& e = cache->entries[entry_index];
  if (e.size_class == c) {
    e.bytes += static_cast<u32>(bytes);
    if (++e.count == kStatsBatch) {
      add_batch(cache->shard, entry_index, e);
      clear(e);
      e.size_class = kStatsEntryEmpty;
    }
    return;
  }
  if (e.count != 0) {
    add_batch(cache->shard, entry_index, e);
    clear(e);
  }
  e.size_class = c;
  e.epoch = g_stats.stats_epoch.load(std::memory_order_relaxed);
  e.count = 1;
  e.bytes = static_cast<u32>(bytes);
}

void deallocate_call_record_slow() {
  StatsCache* cache = thread_heap_stats_access();
  if (cache == nullptr) {
    g_stats.deallocate_calls.add(1);
    return;
  }
  if (++cache->deallocate_calls == kStatsBatch) {
    shard_add(cache->shard.deallocate_calls, kStatsBatch);
    cache->deallocate_calls = 0;
  }
}

StatsCache* thread_heap_stats_access() {
  if (thread_heap_stats_slot.storage_state == 2) return nullptr;
  if (thread_heap_stats_slot.storage_state == 0) {
    t_stats_guard.armed = true;  // first use of the guard registers its destructor
    shard_register(thread_heap_stats_slot.shard);
    thread_heap_stats_slot.storage_state = 1;
    thread_stats_live = &thread_heap_stats_slot;
  }
  return &thread_heap_stats_slot;
}

void stats_cache_flush(StatsCache& cache) {
  for (std::size_t i = 0; i < 16; ++i) {
    StatsEntry& e = cache.entries[i];
    if (e.count != 0) add_batch(cache.shard, i, e);
    clear(e);
    e.size_class = kStatsEntryEmpty;
  }
  if (cache.deallocate_calls != 0) shard_add(cache.shard.deallocate_calls, cache.deallocate_calls);
  cache.deallocate_calls = 0;
}

AllocStatsTotals alloc_stats_totals() {
  AllocStatsTotals t;
  arena::spin_lock(g_shards_lock);
  for (std::size_t c = 0; c < core::kSizeClassCount; ++c) {
    t.bytes_allocated[c] = g_stats.bytes_allocated[c].load();
    t.allocations[c] = g_stats.allocations[c].load();
    t.frees[c] = g_stats.frees[c].load();
  }
  t.deallocate_calls = g_stats.deallocate_calls.load();
  for (const StatsShard* s = g_shards; s != nullptr; s = s->next) {
    for (std::size_t c = 0; c < core::kSizeClassCount; ++c) {
      t.bytes_allocated[c] += s->bytes_allocated[c].load(std::memory_order_relaxed);
      t.allocations[c] += s->allocations[c].load(std::memory_order_relaxed);
      t.frees[c] += s->frees[c].load(std::memory_order_relaxed);
    }
    t.deallocate_calls += s->deallocate_calls.load(std::memory_order_relaxed);
  }
  arena::spin_unlock(g_shards_lock);
  t.remote_frees_collected_total = g_stats.remote_frees_collected_total.load();
  return t;
}

}  // namespace ossary::local
