/*
 * Packs a 48-bit header address and a 16-bit change tag into one head word, and links the rest of
 * a stack through the headers themselves. The byte lock's acquire and release order the data, so
 * the stack operations are relaxed and must run while it is held. locked_push and locked_pop take
 * the lock themselves; callers of the bare stack functions must already hold it.
 */
#include "ossary/arena/tagged_stack.hpp"

#include "platform/futex.hpp"
#include "platform/processor.hpp"

namespace ossary::arena {

namespace {

// The shift drops a carry out of the tag, so 0xFFFF wraps to 0; addr needs clear top bits or it
// would alter the tag.
u64 retag(u64 old_head, u64 addr) { return (((old_head >> 48) + 1) << 48) | addr; }

void check_pushable(const SegmentHeader* s) {
  if ((reinterpret_cast<u64>(s) & ~core::kAddressMask48) != 0) core::fail_fast();
}

}  // namespace

void spin_lock(std::atomic<u8>& lock) {
  for (;;) {
    u8 expected = 0;
    if (lock.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    unsigned pauses = 0;
    // Waiting only reads, so the lock's cache line can stay shared until the holder stores 0.
    while (lock.load(std::memory_order_relaxed) == 1) {
      platform::cpu_pause();
      if (++pauses == 64) {
        platform::yield_thread();
        pauses = 0;
      }
    }
  }
}

bool spin_try_lock_bounded(std::atomic<u8>& lock) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    u8 expected = 0;
    if (lock.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    platform::cpu_pause();
  }
  return false;
}

void stack_push(TaggedStack& st, SegmentHeader* s) { stack_push_chain(st, s, s, 1); }

void stack_push_chain(TaggedStack& st, SegmentHeader* first, SegmentHeader* last, u64 len) {
  check_pushable(first);
  u64 head = st.head.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads head, so the link is rewritten on each try.
    last->stack_link = head & core::kAddressMask48;
  } while (!st.head.compare_exchange_weak(head, retag(head, reinterpret_cast<u64>(first)),
                                          std::memory_order_relaxed));
  st.count.fetch_add(len, std::memory_order_relaxed);
}

SegmentHeader* stack_pop(TaggedStack& st) {
  u64 head = st.head.load(std::memory_order_relaxed);
  for (;;) {
    if (st.count.load(std::memory_order_relaxed) == 0 || (head & core::kAddressMask48) == 0) return nullptr;
    SegmentHeader* top = stack_top(head);
    const u64 link = top->stack_link;
    // Checked before the exchange, so a damaged link never becomes the head.
    if ((link & ~core::kAddressMask48) != 0) core::fail_fast();
    if (st.head.compare_exchange_weak(head, retag(head, link), std::memory_order_relaxed)) {
      st.count.fetch_sub(1, std::memory_order_relaxed);
      top->stack_link = 0;
      return top;
    }
  }
}

// The chain stays linked through stack_link, to be walked with chain_next. The tag is raised, not
// cleared, when the stack empties.
SegmentHeader* stack_detach(TaggedStack& st, u64& count) {
  u64 head = st.head.load(std::memory_order_relaxed);
  while (!st.head.compare_exchange_weak(head, retag(head, 0), std::memory_order_relaxed)) {
  }
  count = st.count.exchange(0, std::memory_order_relaxed);
  return stack_top(head);
}

void locked_push(std::atomic<u8>& lock, TaggedStack& st, SegmentHeader* s) {
  spin_lock(lock);
  stack_push(st, s);
  spin_unlock(lock);
}

SegmentHeader* locked_pop(std::atomic<u8>& lock, TaggedStack& st) {
  spin_lock(lock);
  SegmentHeader* s = stack_pop(st);
  spin_unlock(lock);
  return s;
}

SegmentHeader* chain_next(const SegmentHeader* s) {
  const u64 link = s->stack_link;
  if ((link & ~core::kAddressMask48) != 0) core::fail_fast();
  return reinterpret_cast<SegmentHeader*>(link);
}

}  // namespace ossary::arena
