#pragma once
// The reader-writer lock of a map segment, with a poison flag. Writers are
// preferred: once a writer waits, new readers queue behind it, so a steady stream
// of cache hits cannot starve an insert.
#include <atomic>
#include <cstdint>
#include <exception>

namespace quelt_sync {

struct SegmentLock {
  // Bits 0-29: read holders, or kWriteLocked. Bit 30: readers wait. Bit 31: writers wait.
  std::atomic<std::uint32_t> state{0};
  // Waiting writers sleep on this counter; an unlocker bumps it before waking one.
  std::atomic<std::uint32_t> writer_notify{0};
  // Set when a writer failed while holding the lock; never cleared.
  std::atomic<bool> poisoned{false};

  static constexpr std::uint32_t kHolderMask = 0x3FFFFFFF;
  static constexpr std::uint32_t kWriteLocked = kHolderMask;
  static constexpr std::uint32_t kMaxReaders = kHolderMask - 1;
  static constexpr std::uint32_t kReadersWaiting = 1u << 30;
  static constexpr std::uint32_t kWritersWaiting = 1u << 31;
};

namespace detail {
void segment_read_lock_contended(SegmentLock& lock);
void segment_write_lock_contended(SegmentLock& lock);
void segment_wake_writer_or_readers(SegmentLock& lock, std::uint32_t state);
}  // namespace detail

inline void segment_read_lock(SegmentLock& lock) {
  std::uint32_t s = lock.state.load(std::memory_order_relaxed);
  // No waiter bits, not write-locked, room for one more reader.
  if (s <= SegmentLock::kMaxReaders - 1 &&
      lock.state.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
    return;
  detail::segment_read_lock_contended(lock);
}

inline void segment_read_unlock(SegmentLock& lock) {
  std::uint32_t s = lock.state.fetch_sub(1, std::memory_order_release) - 1;
  // The last reader out hands over to a waiting writer. Readers only wait while a
  // writer holds or waits, so readers-only waiting cannot follow a read unlock.
  if ((s & SegmentLock::kHolderMask) == 0 && (s & SegmentLock::kWritersWaiting) != 0)
    detail::segment_wake_writer_or_readers(lock, s);
}

inline void segment_write_lock(SegmentLock& lock) {
  std::uint32_t expected = 0;
  if (lock.state.compare_exchange_strong(expected, SegmentLock::kWriteLocked, std::memory_order_acquire,
                                         std::memory_order_relaxed))
    return;
  detail::segment_write_lock_contended(lock);
}

// `failed`: a failure began while the lock was held, so the guarded data may be
// half-changed; every later locker sees the segment poisoned.
inline void segment_write_unlock(SegmentLock& lock, bool failed) {
  if (failed) lock.poisoned.store(true, std::memory_order_relaxed);
  std::uint32_t s = lock.state.fetch_sub(SegmentLock::kWriteLocked, std::memory_order_release) -
                    SegmentLock::kWriteLocked;
  if ((s & (SegmentLock::kReadersWaiting | SegmentLock::kWritersWaiting)) != 0)
    detail::segment_wake_writer_or_readers(lock, s);
}

inline bool segment_poisoned(const SegmentLock& lock) {
  return lock.poisoned.load(std::memory_order_relaxed);
}

class SegmentReadGuard {
 public:
  explicit SegmentReadGuard(SegmentLock& lock) : lock_(lock) { segment_read_lock(lock_); }
  ~SegmentReadGuard() { segment_read_unlock(lock_); }
  SegmentReadGuard(const SegmentReadGuard&) = delete;
  SegmentReadGuard& operator=(const SegmentReadGuard&) = delete;

 private:
  SegmentLock& lock_;
};

// Poisons the segment when the section is left by an exception that began inside
// it: the count of unwinding exceptions is noted at lock time, so a writer that
// locks while the thread is already unwinding does not poison on a clean exit.
class SegmentWriteGuard {
 public:
  explicit SegmentWriteGuard(SegmentLock& lock) : lock_(lock), unwinding_(std::uncaught_exceptions()) {
    segment_write_lock(lock_);
  }
  ~SegmentWriteGuard() { segment_write_unlock(lock_, std::uncaught_exceptions() > unwinding_); }
  SegmentWriteGuard(const SegmentWriteGuard&) = delete;
  SegmentWriteGuard& operator=(const SegmentWriteGuard&) = delete;

 private:
  SegmentLock& lock_;
  int unwinding_;
};

}  // namespace quelt_sync
