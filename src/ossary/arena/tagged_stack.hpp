#pragma once
// Byte spin locks and tag-versioned stacks of segment headers, shared by the segment
// pool, the abandoned stacks and the huge pool.
#include <atomic>
#include <cstdint>

#include "ossary/core/segment.hpp"

namespace ossary::arena {

using core::SegmentHeader;
using core::u64;
using core::u8;

// Compare-and-swap 0 -> 1; between probes a pause, and a yield after every 64 pauses.
void spin_lock(std::atomic<u8>& lock);
// At most 64 attempts separated by pauses; false when they all failed.
bool spin_try_lock_bounded(std::atomic<u8>& lock);
inline void spin_unlock(std::atomic<u8>& lock) { lock.store(0, std::memory_order_release); }

// Bits 0-47 of the head: the top header, linked through `stack_link`; bits 48-63: a
// tag raised at every change. Every operation runs under the owning lock.
struct TaggedStack {
  std::atomic<u64> head{0};
  std::atomic<u64> count{0};
};

inline SegmentHeader* stack_top(u64 head) { return reinterpret_cast<SegmentHeader*>(head & core::kAddressMask48); }

void stack_push(TaggedStack& st, SegmentHeader* s);
// Puts first..last (linked through stack_link, `len` headers) on top, in that order.
void stack_push_chain(TaggedStack& st, SegmentHeader* first, SegmentHeader* last, u64 len);
SegmentHeader* stack_pop(TaggedStack& st);
// Takes the whole stack off (head and count to 0); returns the chain and its count.
SegmentHeader* stack_detach(TaggedStack& st, u64& count);

// Push and pop under the stack's lock.
void locked_push(std::atomic<u8>& lock, TaggedStack& st, SegmentHeader* s);
SegmentHeader* locked_pop(std::atomic<u8>& lock, TaggedStack& st);

// The next header of a detached chain; a link with any of its top 16 bits set is
// corrupted state.
SegmentHeader* chain_next(const SegmentHeader* s);

}  // namespace ossary::arena
