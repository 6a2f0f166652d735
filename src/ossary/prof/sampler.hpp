#pragma once
// The sampling profiler and leak detector: a sample of live blocks (or every block)
// recorded with the call stack that allocated it, until the block is freed.
#include <atomic>
#include <cstdint>
#include <optional>

#include "ossary/prof/stack_interner.hpp"

namespace ossary::prof {

using i64 = std::int64_t;

// Settings are written under one mutex; the flags and the interval are read without it.
struct ProfilerControl {
  std::atomic<bool> sampler_enabled{false};
  std::atomic<bool> leak_detector_enabled{false};
  std::atomic<bool> any_hook_active{false};
  std::atomic<u64> sample_interval{0};
};
extern constinit ProfilerControl prof_control;

inline bool prof_any_hook_active() { return prof_control.any_hook_active.load(std::memory_order_relaxed); }

struct ProfThreadState {
  i64 countdown = 0;  // bytes left before the next sample; 0 samples the first allocation
  bool busy = false;  // inside a hook on this thread
  u64 rng_state = 0;  // 0 until seeded
};
ProfThreadState& prof_thread_state_slot();

void prof_enable_sampler(u64 interval);
void prof_enable_leak_detector();

// What every allocation path does after a successful allocation of `size` requested
// bytes: nothing when no hook is active; in sampling mode, a countdown step with no call
// until the countdown is used up.
void prof_allocation_hook_slow(u64 address, u64 size);
inline void prof_allocation_hook(u64 address, u64 size) {
  if (prof_any_hook_active()) prof_allocation_hook_slow(address, size);
}

void prof_sample_allocation(u64 address, u64 size);
void prof_record_free(u64 address, u64 size);

// Whether the live-table shard of `address` holds anything (read without its lock).
bool live_shard_nonempty(u64 address);

struct LiveEntry {
  u64 size = 0;  // the size the allocation requested
  StackId stack;
};
// The record of a live sampled block, for inspection.
std::optional<LiveEntry> live_entry(u64 address);

// One xorshift64 step (13, 7, 17), stored back into `state`.
u64 xorshift64_next(u64& state);
// The next gap in bytes: -ln(max(u, 1e-9)) * interval with u uniform in [0, 1) from the
// thread's generator (seeded from the clock when 0), truncated and clamped to i64.
i64 sample_gap(u64& rng_state, u64 interval);

}  // namespace ossary::prof
