/*
 * Gives the memory of abandoned and pooled segments back to the OS, from a detached background
 * thread or on a direct call. A pass first collects the remote frees of abandoned segments and
 * gives back those without live blocks, then unmaps what is pooled, so a segment found empty can
 * go in the same pass. The thread picks its next sleep from how far the decommitted-byte counter
 * moved.
 */
#include "ossary/decay/decay.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "base/stop.hpp"
#include "ossary/arena/huge_pool.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/config/config.hpp"
#include "ossary/local/heap.hpp"
#include "platform/clock.hpp"
#include "platform/named_thread.hpp"

namespace ossary::decay {

namespace {

constinit std::atomic<bool> g_started{false};

constexpr u64 kIdleCapMs = 5000;
constexpr u64 kSmallActivityBytes = u64{1} << 20;

// Clamps to the largest u64 on overflow, so a huge cadence cannot wrap round to a short sleep.
u64 sat_mul(u64 a, u64 b) {
  u64 r = 0;
  return __builtin_mul_overflow(a, b, &r) ? ~u64{0} : r;
}

[[noreturn]] void decay_loop(u64 cadence) {
  u64 interval = cadence;
  for (;;) {
    platform::sleep_ms_monotonic(interval);
    const u64 before = core::os_counters_snapshot().decommitted_bytes;
    purge_pass();
    const u64 after = core::os_counters_snapshot().decommitted_bytes;
    interval = next_interval(interval, config::purge_cadence_ms(), before, after);
  }
}

}  // namespace

// Idle passes back off and busy ones speed up. With interval and cadence both 1000 ms, idle passes
// give 2000, 4000, then the 5000 cap; passes above 1 MiB give 500, then stay at 250, a quarter of
// the cadence. The floor of 1 keeps a cadence below 4 ms from producing a zero sleep.
u64 next_interval(u64 interval, u64 cadence, u64 before, u64 after) {
  const u64 delta = after - before;
  if (delta == 0) return std::min({sat_mul(interval, 2), sat_mul(cadence, 10), kIdleCapMs});
  if (delta <= kSmallActivityBytes) return cadence;
  const u64 v = std::max(interval / 2, cadence / 4);
  return v == 0 ? 1 : v;
}

void decay_thread_start() {
  const u64 cadence = config::purge_cadence_ms();
  // The zero test comes first, so a call without a cadence leaves g_started false and a later call
  // can still start the thread.
  if (cadence == 0 || g_started.exchange(true, std::memory_order_acq_rel)) return;
  auto started = platform::spawn_named_detached("ossary-decay", [cadence] { decay_loop(cadence); });
  if (!started) base::stop("Failed to spawn ossary-decay thread: " + started.error());
}

bool decay_thread_started() { return g_started.load(std::memory_order_acquire); }

void purge_pass() {
  using core::SegmentHeader;
  SegmentHeader* keep = nullptr;
  while (SegmentHeader* s = arena::abandoned_pop()) {
    u64 collected = 0;
    const bool encode = s->encoded_links.load(std::memory_order_relaxed) != 0;
    if (local::segment_collect_live(s, encode, collected) != 0) {
      // Kept segments go back after the loop, so each is examined once per pass.
      s->stack_link = reinterpret_cast<u64>(keep);
      keep = s;
      continue;
    }
    s->owner_thread.store(0, std::memory_order_relaxed);
    s->owner_heap.store(nullptr, std::memory_order_relaxed);
    s->next_segment = nullptr;
    s->prev_segment = nullptr;
    arena::segment_pool_give_back(s);
  }
  while (keep != nullptr) {
    SegmentHeader* next = arena::chain_next(keep);
    arena::abandoned_push_chain(arena::shard_of(keep), keep, keep, 1);
    keep = next;
  }
  arena_release_pooled();
}

void arena_release_pooled() {
  using core::SegmentHeader;
  u64 released = 0;
  for (unsigned i = 0; i < arena::kShardCount; ++i) {
    arena::SegmentShard& shard = arena::pool_shard(i);
    u64 count = 0;
    arena::spin_lock(shard.lock);
    // The whole stack is detached under the lock, so the unmapping below runs without holding it.
    SegmentHeader* chain = arena::stack_detach(shard.stack, count);
    arena::spin_unlock(shard.lock);
    while (chain != nullptr) {
      // The link lives in the segment's own header, so it is read before the unmap.
      SegmentHeader* next = arena::chain_next(chain);
      if (chain->mapping_base == 0 || !core::unmap_counted(chain->mapping_base, core::kMappingSize)) {
        // This one and the rest stay pooled.
        while (chain != nullptr) {
          SegmentHeader* after = arena::chain_next(chain);
          arena::pool_push(chain);
          chain = after;
        }
        break;
      }
      released += 1;
      chain = next;
    }
  }
  arena::SegmentShard& own = arena::pool_shard(core::thread_numa_node() & (arena::kShardCount - 1));
  own.purge_runs.fetch_add(1, std::memory_order_relaxed);
  own.purge_released_segments.fetch_add(released, std::memory_order_relaxed);
  arena::huge_pool_drain();
}

}  // namespace ossary::decay
