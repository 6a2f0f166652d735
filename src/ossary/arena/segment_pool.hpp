#pragma once
// The segment pool (free segments retained per NUMA shard) and the abandoned stacks
// (segments of exited threads that still hold live blocks).
#include <atomic>
#include <cstdint>

#include "ossary/arena/tagged_stack.hpp"

namespace ossary::arena {

inline constexpr unsigned kShardCount = 16;

struct alignas(64) SegmentShard {
  std::atomic<u8> lock{0};
  TaggedStack stack;
  std::atomic<u64> purge_released_segments{0};
  std::atomic<u64> purge_runs{0};
  std::atomic<u64> oom_retries{0};
  std::atomic<u64> oom_retry_successes{0};
};

struct alignas(64) AbandonedStack {
  std::atomic<u8> lock{0};
  TaggedStack stack;
};

SegmentShard& pool_shard(unsigned shard);
AbandonedStack& abandoned_stack(unsigned shard);
inline unsigned shard_of(const SegmentHeader* s) { return s->numa_node & (kShardCount - 1); }

// Tries shard_pop on the thread's shard, then (every 32nd local miss) on the shard of
// a freshly read node, then on the other shards in increasing order, modulo 16.
template <typename ShardPop>
SegmentHeader* search_shards(ShardPop&& shard_pop);

// A pooled free segment with its header reset, or null.
SegmentHeader* segment_pool_pop();
// One abandoned segment, or null.
SegmentHeader* abandoned_pop();

enum class AcquireKind { Fresh, Adopted };
struct Acquired {
  AcquireKind kind = AcquireKind::Fresh;
  SegmentHeader* segment = nullptr;  // null when the acquisition failed
};
// Pool, then abandoned stacks, then the OS. `encode` is the link mode wanted.
Acquired segment_pool_acquire(bool encode);

// Pushes S on its own pool shard under the shard's lock, above the cap if need be.
void pool_push(SegmentHeader* s);
// A free segment that no heap owns: pooled below the cap, else released, else pooled.
void segment_pool_give_back(SegmentHeader* s);
// Pushes a chain (first..last, len segments) onto the abandoned stack of `shard`:
// bounded attempts first, then the blocking lock.
void abandoned_push_chain(unsigned shard, SegmentHeader* first, SegmentHeader* last, u64 len);

// Template body, kept here so callers in other files can use other stacks.
template <typename ShardPop>
SegmentHeader* search_shards(ShardPop&& shard_pop) {
  unsigned s = core::thread_numa_node() & (kShardCount - 1);
  if (SegmentHeader* hit = shard_pop(s)) return hit;
  core::u32& misses = core::numa_miss_counter_slot();
  if (misses <= 30) {
    ++misses;
  } else {
    misses = 0;
    const unsigned fresh = core::refresh_thread_numa_node() & (kShardCount - 1);
    if (fresh != s) {
      if (SegmentHeader* hit = shard_pop(fresh)) return hit;
      s = fresh;
    }
  }
  for (unsigned k = 1; k < kShardCount; ++k) {
    if (SegmentHeader* hit = shard_pop((s + k) & (kShardCount - 1))) return hit;
  }
  return nullptr;
}

}  // namespace ossary::arena
