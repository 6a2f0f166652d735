/*
 * Picks allocations to profile and remembers the live ones by address, each with its size and
 * interned stack. An allocation passes a per-thread byte countdown, or skips it when the leak
 * detector is on, then has its stack captured and its entry stored in one of 64 locked shards. A
 * free erases the entry and releases the stack. A per-thread busy flag makes allocations and frees
 * raised by this work return early.
 */
#include "ossary/prof/sampler.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "ossary/prof/capture.hpp"
#include "ossary/prof/no_destroy.hpp"
#include "platform/clock.hpp"

namespace ossary::prof {

constinit ProfilerControl prof_control;

namespace {

constexpr unsigned kLiveShards = 64;
constexpr u64 kSeedPattern = 0x0123456789ABCDEFull;
constexpr i64 kI64Max = std::numeric_limits<i64>::max();
constexpr i64 kI64Min = std::numeric_limits<i64>::min();

constinit thread_local ProfThreadState t_prof_state;

std::mutex& control_mutex() {
  static NoDestroy<std::mutex> m;
  return m.get();
}

// Callers hold the control mutex, so two concurrent enables cannot store a stale combination.
void recompute_any_hook_active() {
  prof_control.any_hook_active.store(prof_control.sampler_enabled.load(std::memory_order_relaxed) ||
                                         prof_control.leak_detector_enabled.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
}

struct AddressHash {
  std::size_t operator()(u64 a) const { return splitmix64_mix(a) * 0x9E3779B97F4A7C15ull; }
};

struct LiveShard {
  std::mutex mutex;
  std::unordered_map<u64, LiveEntry, AddressHash> map;
};

// The flags live apart from the maps so the free path can test them without
// building the table.
constinit std::atomic<bool> g_live_nonempty[kLiveShards] = {};

std::array<LiveShard, kLiveShards>& live_table() {
  static NoDestroy<std::array<LiveShard, kLiveShards>> table;
  return table.get();
}

// Addresses within one 64-byte line share a shard: 0x1040 >> 6 is 65, which gives shard 1.
unsigned live_shard_of(u64 address) { return static_cast<unsigned>((address >> 6) % kLiveShards); }

// An unclamped huge size would turn negative and raise the countdown.
i64 clamp_size(u64 size) { return size > static_cast<u64>(kI64Max) ? kI64Max : static_cast<i64>(size); }

i64 saturating_sub(i64 a, i64 b) {
  i64 r = 0;
  // Overflow with a positive b means the true result lies below the range, otherwise above it.
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? kI64Min : kI64Max;
  return r;
}

// The destructor clears the flag unconditionally, so build one only after seeing busy false.
struct BusyFlag {
  ProfThreadState& st;
  explicit BusyFlag(ProfThreadState& s) : st(s) { st.busy = true; }
  ~BusyFlag() { st.busy = false; }
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
};

}  // namespace

ProfThreadState& prof_thread_state_slot() { return t_prof_state; }

void prof_enable_sampler(u64 interval) {
  std::lock_guard<std::mutex> lock(control_mutex());
  prof_control.sample_interval.store(interval, std::memory_order_relaxed);
  prof_control.sampler_enabled.store(true, std::memory_order_relaxed);
  recompute_any_hook_active();
}

void prof_enable_leak_detector() {
  std::lock_guard<std::mutex> lock(control_mutex());
  prof_control.leak_detector_enabled.store(true, std::memory_order_relaxed);
  recompute_any_hook_active();
}

// A zero state stays zero forever, so the caller seeds it first.
u64 xorshift64_next(u64& state) {
  u64 x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

i64 sample_gap(u64& rng_state, u64 interval) {
  if (rng_state == 0) {
    const std::optional<u64> ns = platform::epoch_nanoseconds();
    rng_state = ns ? (*ns ^ kSeedPattern) : kSeedPattern;
  }
  const u64 x = xorshift64_next(rng_state);
  const double u = static_cast<double>(x) * 0x1p-64;
  // Exponentially distributed gap with a mean near the interval: for interval 1000, u = 0.5 gives
  // 693. The floor on u avoids log(0) and caps the gap at about 20.7 intervals.
  const double gap = -std::log(std::max(u, 1e-9)) * static_cast<double>(interval);
  // The countdown is signed: a gap beyond its range waits as long as it can instead
  // of wrapping to a negative countdown.
  if (!(gap > 0.0)) return 0;
  if (gap >= 0x1p63) return kI64Max;
  return static_cast<i64>(gap);
}

void prof_allocation_hook_slow(u64 address, u64 size) {
  ProfThreadState& st = t_prof_state;
  if (st.busy) return;
  if (!prof_control.leak_detector_enabled.load(std::memory_order_relaxed)) {
    i64 rest = 0;
    // When the countdown runs out it is left unchanged, because prof_sample_allocation repeats the
    // comparison and draws the next gap.
    if (!__builtin_sub_overflow(st.countdown, clamp_size(size), &rest) && rest > 0) {
      st.countdown = rest;
      return;
    }
  }
  prof_sample_allocation(address, size);
}

void prof_sample_allocation(u64 address, u64 size) {
  if (address == 0) return;
  const bool leak = prof_control.leak_detector_enabled.load(std::memory_order_relaxed);
  if (!leak && !prof_control.sampler_enabled.load(std::memory_order_relaxed)) return;
  ProfThreadState& st = t_prof_state;
  if (st.busy) return;
  BusyFlag busy(st);
  const i64 c = clamp_size(size);
  if (!leak) {
    // A countdown of 100 drops to 70 after 30 bytes, while an allocation of 100 is sampled.
    if (st.countdown > c) {
      st.countdown -= c;
      return;
    }
    st.countdown = sample_gap(st.rng_state, prof_control.sample_interval.load(std::memory_order_relaxed));
  }
  u64 frames[kMaxFrames];
  const std::size_t count = capture_stack_frames(frames);
  const StackId id = stack_intern(frames, count);
  std::optional<StackId> replaced;
  {
    const unsigned s = live_shard_of(address);
    LiveShard& shard = live_table()[s];
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto [it, inserted] = shard.map.try_emplace(address, LiveEntry{size, id});
    if (inserted) {
      g_live_nonempty[s].store(true, std::memory_order_relaxed);
    } else {
      // A free skipped while its thread was busy leaves its entry behind, so a reused address may
      // still be present. The old stack is released after the shard lock is dropped.
      replaced = it->second.stack;
      it->second = LiveEntry{size, id};
    }
  }
  if (replaced) stack_release(*replaced);
  // The sampled size is charged to the new gap: 693 less 1000 leaves -307, so the next allocation
  // is sampled too.
  if (!leak) st.countdown = saturating_sub(st.countdown, c);
}

void prof_record_free(u64 address, u64 /*size*/) {
  // Testing the flag first spares most frees of unrecorded blocks the lock and the table's
  // construction.
  if (address == 0 || !live_shard_nonempty(address)) return;
  ProfThreadState& st = t_prof_state;
  if (st.busy) return;
  BusyFlag busy(st);
  std::optional<StackId> removed;
  {
    const unsigned s = live_shard_of(address);
    LiveShard& shard = live_table()[s];
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.map.find(address);
    if (it != shard.map.end()) {
      removed = it->second.stack;
      shard.map.erase(it);
      // The flag changes only under the shard's lock, which keeps it in step with the map.
      if (shard.map.empty()) g_live_nonempty[s].store(false, std::memory_order_relaxed);
    }
  }
  if (removed) stack_release(*removed);
}

bool live_shard_nonempty(u64 address) {
  return g_live_nonempty[live_shard_of(address)].load(std::memory_order_relaxed);
}

std::optional<LiveEntry> live_entry(u64 address) {
  LiveShard& shard = live_table()[live_shard_of(address)];
  std::lock_guard<std::mutex> lock(shard.mutex);
  const auto it = shard.map.find(address);
  if (it == shard.map.end()) return std::nullopt;
  // Returns a copy, which stays valid once the lock is gone and the entry erased.
  return it->second;
}

}  // namespace ossary::prof
