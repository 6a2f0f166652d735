/*
 * Walks the calling thread's stack while holding one process-wide mutex, so only one thread walks
 * at a time.
 */
#include "ossary/prof/capture.hpp"

#include <mutex>

#include "ossary/prof/no_destroy.hpp"
#include "platform/stack_capture.hpp"

namespace ossary::prof {

namespace {

std::mutex& stack_walk_lock() {
  static NoDestroy<std::mutex> lock;
  return lock.get();
}

constinit thread_local bool t_walk_lock_held = false;

}  // namespace

std::size_t capture_stack_frames(std::uint64_t (&frames)[kMaxFrames]) {
  // Locking again on the same thread would deadlock, so a nested call walks under the lock already
  // held.
  if (t_walk_lock_held) return platform::capture_stack(frames, kMaxFrames);
  std::lock_guard<std::mutex> guard(stack_walk_lock());
  t_walk_lock_held = true;
  const std::size_t n = platform::capture_stack(frames, kMaxFrames);
  t_walk_lock_held = false;
  return n;
}

}  // namespace ossary::prof
