#include "ossary/arena/segment_pool.hpp"

#include "ossary/config/config.hpp"

namespace ossary::arena {

namespace {

// Zero-initialised and never destroyed: the decay thread may run during exit.
constinit SegmentShard g_pool[kShardCount];
constinit AbandonedStack g_abandoned[kShardCount];

}  // namespace

SegmentShard& pool_shard(unsigned shard) { return g_pool[core::checked_index(shard, kShardCount)]; }
AbandonedStack& abandoned_stack(unsigned shard) { return g_abandoned[core::checked_index(shard, kShardCount)]; }

SegmentHeader* segment_pool_pop() {
  SegmentHeader* s = search_shards([](unsigned i) { return locked_pop(g_pool[i].lock, g_pool[i].stack); });
  if (s != nullptr) core::segment_header_reset(s);
  return s;
}

SegmentHeader* abandoned_pop() {
  return search_shards([](unsigned i) { return locked_pop(g_abandoned[i].lock, g_abandoned[i].stack); });
}

Acquired segment_pool_acquire(bool encode) {
  if (SegmentHeader* s = segment_pool_pop()) return {AcquireKind::Fresh, s};
  // Segments of the other link mode are set aside and go back afterwards; with every
  // segment plain here, that chain stays empty.
  SegmentHeader* set_aside = nullptr;
  Acquired result{};
  for (;;) {
    SegmentHeader* s = abandoned_pop();
    if (s == nullptr) break;
    if ((s->encoded_links.load(std::memory_order_relaxed) != 0) == encode) {
      result = {AcquireKind::Adopted, s};
      break;
    }
    s->stack_link = reinterpret_cast<u64>(set_aside);
    set_aside = s;
    if (SegmentHeader* fresh = segment_pool_pop()) {
      result = {AcquireKind::Fresh, fresh};
      break;
    }
  }
  while (set_aside != nullptr) {
    SegmentHeader* next = chain_next(set_aside);
    abandoned_push_chain(shard_of(set_aside), set_aside, set_aside, 1);
    set_aside = next;
  }
  if (result.segment != nullptr) return result;
  if (SegmentHeader* s = core::segment_new()) return {AcquireKind::Fresh, s};
  return {};
}

void pool_push(SegmentHeader* s) {
  SegmentShard& shard = g_pool[shard_of(s)];
  locked_push(shard.lock, shard.stack, s);
}

void segment_pool_give_back(SegmentHeader* s) {
  // The cap is read without the lock; racing give-backs may overshoot it slightly.
  if (g_pool[shard_of(s)].stack.count.load(std::memory_order_relaxed) < config::max_retained_segments()) {
    pool_push(s);
    return;
  }
  if (core::unmap_counted(s->mapping_base, core::kMappingSize)) return;
  pool_push(s);
}

void abandoned_push_chain(unsigned shard, SegmentHeader* first, SegmentHeader* last, u64 len) {
  AbandonedStack& st = g_abandoned[core::checked_index(shard, kShardCount)];
  if (!spin_try_lock_bounded(st.lock)) spin_lock(st.lock);
  stack_push_chain(st.stack, first, last, len);
  spin_unlock(st.lock);
}

}  // namespace ossary::arena
