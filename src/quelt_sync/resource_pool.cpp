/*
 * Maps byte counts to size classes and threads to shards, and holds the slow path of the class
 * locks. A thread draws a number from a shared counter on first use, hashes it, and keeps the
 * resulting shard for its lifetime.
 */
#include "quelt_sync/resource_pool.hpp"

#include <bit>

#include "platform/futex.hpp"
#include "quelt_sync/pause.hpp"
#include "quelt_sync/siphash.hpp"

namespace quelt_sync {

std::optional<unsigned> pool_size_class(std::uint64_t n) {
  if (n <= 1) return 0u;
  // Subtracting 1 keeps exact powers of two in their own class: 8 gives 3, while 9 gives 4.
  const unsigned c = 64u - static_cast<unsigned>(std::countl_zero(n - 1));
  if (c >= kPoolClasses) return std::nullopt;
  return c;
}

unsigned pool_shard_of_thread_id(std::uint64_t thread_id) {
  SipHasher13 h(0, 0);
  hash_input(h, thread_id);
  return static_cast<unsigned>(h.finish() & (kPoolShards - 1));
}

namespace {

std::uint64_t current_thread_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order suffices because only uniqueness matters.
  thread_local const std::uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
  return id;
}

}  // namespace

unsigned pool_shard_of_current_thread() {
  thread_local const unsigned shard = pool_shard_of_thread_id(current_thread_id());
  return shard;
}

namespace detail {

// Pauses of 1, 2, 4, ... 64 between tries; once the pauses since the last yield
// would pass 999, give the processor away and start over.
void class_lock_contended(ClassLock& lock) {
  constexpr unsigned kMaxPause = 64, kPausesBeforeYield = 999;
  unsigned pause = 1, total = 0;
  while (!class_try_lock(lock)) {
    for (unsigned i = 0; i < pause; ++i) cpu_pause();
    total += pause;
    if (pause < kMaxPause) pause *= 2;
    // The total reaches 127 after seven rounds, then grows by 64 to 959; another 64 would pass
    // 999, so the thread yields.
    if (total + pause > kPausesBeforeYield) {
      platform::yield_thread();
      pause = 1;
      total = 0;
    }
  }
}

}  // namespace detail
}  // namespace quelt_sync
