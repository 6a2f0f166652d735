#pragma once
// The per-thread heap: segments owned by one thread, their pages formatted for size
// classes, blocks handed out and taken back without locks, and frees from other
// threads pushed onto each page's lock-free remote stack.
#include <cstddef>
#include <cstdint>

#include "ossary/core/segment.hpp"

namespace ossary::local {

using core::PageDescriptor;
using core::PageState;
using core::SegmentHeader;
using core::u32;
using core::u64;
using core::u8;

// Event counters of the heap; nothing reads them.
struct HeapEvents {
  u64 pages_started = 0;
  u64 pages_reformatted = 0;  // from the empty list or an adopted segment
  u64 pages_fresh = 0;        // never-used pages of the current segment
  u64 fresh_segments = 0;
  u64 adopted_segments = 0;
  u64 empty_list_uses = 0;
};

struct ThreadHeap {
  PageDescriptor* available[core::kSizeClassCount] = {};  // head = the current page of the class
  PageDescriptor* full[core::kSizeClassCount] = {};
  PageDescriptor* empty_pages = nullptr;
  SegmentHeader* current_segment = nullptr;
  u32 next_fresh_page = core::kPagesPerSegment;
  SegmentHeader* segments = nullptr;
  u64 segment_count = 0;
  HeapEvents events;
  u64 remote_frees_collected = 0;
  u64 shuffle_state = 0;  // state of the shuffled carve, which stays off
  u64 op_count = 0;
  u8 busy = 0;            // re-entry detection on the owning thread, not a lock
  u8 storage_state = 0;   // 0 fresh, 1 live, 2 destroyed
};

inline constexpr u64 kReclaimPeriod = 64;
inline constexpr unsigned kFullScanLimit = 128;
inline constexpr unsigned kEmptyScanLimit = 16;
inline constexpr u64 kKeptSegments = 3;

// The thread's heap, null until its first allocation and again after teardown.
extern constinit thread_local ThreadHeap* thread_heap_slot;

// A block or link must be 16-aligned and lie wholly inside its page.
inline void check_block(const PageDescriptor* p, u64 b) {
  if (!core::block_in_page(p, b)) [[unlikely]] core::fail_fast();
}
inline void check_link(const PageDescriptor* p, u64 block, u64 link) {
  if (!core::link_in_page(p, block, link)) [[unlikely]] core::fail_fast();
}

// Counts a block handed out of the page.
inline void count_taken(PageDescriptor* p) {
  const u64 used = p->used;
  // One compare for both rare cases: the page's first live block, and a count at its limit.
  if (used - 1 >= 0xFFFFFFFEu) [[unlikely]] {
    if (used != 0) core::fail_fast();
    core::segment_of(p)->in_use_pages |= u32{1} << p->page_index;
  }
  p->used = static_cast<u32>(used + 1);
}

// The head of the page's free list, unlinked with both it and its link checked; the
// caller has seen that the list is not empty.
inline u64 page_pop_free(PageDescriptor* p) {
  const u64 b = p->free_head;
  check_block(p, b);
  const u64 next = *reinterpret_cast<const u64*>(b);
  if (next != 0) check_link(p, b, next);
  p->free_head = next;
  count_taken(p);
  return b;
}

// A block from the page's free list or untouched tail, or 0 when it has none.
inline u64 page_take_block(PageDescriptor* p) {
  if (p->free_head != 0) return page_pop_free(p);
  if (p->carved >= core::SIZE_CLASS_CAPACITY[core::checked_index(p->size_class, core::kSizeClassCount)]) return 0;
  const u64 b = core::page_base(p) + p->block_size * p->carved;
  p->carved += 1;
  count_taken(p);
  return b;
}
inline bool remote_pending(const PageDescriptor* p) {
  return (p->remote_free.load(std::memory_order_relaxed) & core::kAddressMask48) != 0;
}
// Collects the page's remote stack and takes a block, which must then exist; 0 when
// nothing was collected. The count goes to the heap's total.
u64 take_after_collect(ThreadHeap* h, PageDescriptor* p);

// The out-of-line allocation entry: makes the thread's heap on first use, runs the slow
// path, and falls back to the huge path. Null when memory is exhausted.
void* ossary_allocate(std::size_t size_class, u64 bytes, u64 align, ThreadHeap* heap);
void ossary_deallocate(void* ptr, std::size_t align, std::size_t size);

void* heap_alloc_slow(ThreadHeap* h, std::size_t size_class, bool encode, bool shuffle);
void remote_free_push(PageDescriptor* d, u64 block);
u64 page_collect_remote_frees(SegmentHeader* s, u32 page_index, bool encode);
// Collects the remote stacks of the pages with live blocks (page 0 aside) and returns
// the sum of their `used`; `collected` gains the number of blocks collected.
u64 segment_collect_live(SegmentHeader* s, bool encode, u64& collected);
void segment_reclaim(ThreadHeap* h);
void segment_detach_pages(ThreadHeap* h, SegmentHeader* s);
void prof_free_hook(u64 ptr, const PageDescriptor* d, u32 page_index);
// Gives up every segment of an exiting thread's heap: free ones to the pool or the OS,
// ones with live blocks to the abandoned stacks.
void heap_teardown(ThreadHeap* h);

}  // namespace ossary::local
