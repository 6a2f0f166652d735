#include "quelt_sync/segment_lock.hpp"

#include "base/stop.hpp"
#include "platform/futex.hpp"
#include "quelt_sync/pause.hpp"

namespace quelt_sync::detail {
namespace {

using L = SegmentLock;

constexpr int kSpinLimit = 100;

bool write_locked(std::uint32_t s) { return (s & L::kHolderMask) == L::kWriteLocked; }
bool unlocked(std::uint32_t s) { return (s & L::kHolderMask) == 0; }
bool readers_waiting(std::uint32_t s) { return (s & L::kReadersWaiting) != 0; }
bool writers_waiting(std::uint32_t s) { return (s & L::kWritersWaiting) != 0; }

// A reader may enter only when nobody waits: a waiting writer goes first, and
// readers that already sleep are woken together by the next unlock.
bool read_lockable(std::uint32_t s) {
  return (s & L::kHolderMask) < L::kMaxReaders && !readers_waiting(s) && !writers_waiting(s);
}

template <typename Done>
std::uint32_t spin_until(const L& lock, Done done) {
  std::uint32_t s = lock.state.load(std::memory_order_relaxed);
  for (int i = 0; i < kSpinLimit && !done(s); ++i) {
    cpu_pause();
    s = lock.state.load(std::memory_order_relaxed);
  }
  return s;
}

std::uint32_t spin_read(const L& lock) {
  return spin_until(lock, [](std::uint32_t s) {
    return !write_locked(s) || readers_waiting(s) || writers_waiting(s);
  });
}

std::uint32_t spin_write(const L& lock) {
  return spin_until(lock, [](std::uint32_t s) { return unlocked(s) || writers_waiting(s); });
}

// True when a sleeping writer was actually woken.
bool wake_writer(L& lock) {
  lock.writer_notify.fetch_add(1, std::memory_order_release);
  return platform::futex_wake_one(lock.writer_notify);
}

}  // namespace

void segment_read_lock_contended(L& lock) {
  std::uint32_t s = spin_read(lock);
  for (;;) {
    if (read_lockable(s)) {
      if (lock.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    if ((s & L::kHolderMask) == L::kMaxReaders) base::stop("invariant: segment reader count below its limit");
    if (!readers_waiting(s)) {
      if (!lock.state.compare_exchange_weak(s, s | L::kReadersWaiting, std::memory_order_relaxed))
        continue;
    }
    platform::futex_wait(lock.state, s | L::kReadersWaiting);
    s = spin_read(lock);
  }
}

void segment_write_lock_contended(L& lock) {
  std::uint32_t s = spin_write(lock);
  // Once this writer has slept, others may still sleep too; keep their bit when
  // taking the lock so the next unlock wakes one of them.
  std::uint32_t keep_waiting = 0;
  for (;;) {
    if (unlocked(s)) {
      if (lock.state.compare_exchange_weak(s, s | L::kWriteLocked | keep_waiting, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return;
      continue;
    }
    if (!writers_waiting(s)) {
      if (!lock.state.compare_exchange_weak(s, s | L::kWritersWaiting, std::memory_order_relaxed)) continue;
    }
    keep_waiting = L::kWritersWaiting;
    // Read the counter before re-checking the lock: an unlock after this point
    // changes the counter, and the wait below then returns at once.
    std::uint32_t seq = lock.writer_notify.load(std::memory_order_acquire);
    s = lock.state.load(std::memory_order_relaxed);
    if (unlocked(s) || !writers_waiting(s)) continue;
    platform::futex_wait(lock.writer_notify, seq);
    s = spin_write(lock);
  }
}

void segment_wake_writer_or_readers(L& lock, std::uint32_t s) {
  if (s == L::kWritersWaiting) {
    if (lock.state.compare_exchange_strong(s, 0, std::memory_order_relaxed)) {
      wake_writer(lock);
      return;
    }
    // A reader started waiting meanwhile (or somebody took the lock): look again.
  }
  if (s == (L::kReadersWaiting | L::kWritersWaiting)) {
    if (!lock.state.compare_exchange_strong(s, L::kReadersWaiting, std::memory_order_relaxed)) return;
    // The writer goes first; the readers stay asleep and are woken by its unlock.
    // Only when no writer was asleep to take the turn do the readers get it now.
    if (wake_writer(lock)) return;
    s = L::kReadersWaiting;
  }
  if (s == L::kReadersWaiting) {
    if (lock.state.compare_exchange_strong(s, 0, std::memory_order_relaxed))
      platform::futex_wake_all(lock.state);
  }
}

}  // namespace quelt_sync::detail
