#include "ossary/ossary.hpp"

#include "ossary/arena/huge_pool.hpp"
#include "ossary/local/heap.hpp"
#include "ossary/local/stats.hpp"
#include "ossary/prof/sampler.hpp"
#include "platform/processor.hpp"

namespace ossary {

// The entries are split in two: a fast path that checks everything it needs first and
// changes nothing until all of it holds, and out-of-line paths that the fast path hands
// the whole request to otherwise (as tail calls). The fast paths thus make no call of
// their own, need no stack frame, and the slow paths repeat none of their work.

namespace {

void* hooked(void* block, std::uint64_t size) {
  if (block != nullptr) prof::prof_allocation_hook(reinterpret_cast<std::uint64_t>(block), size);
  return block;
}

[[gnu::noinline]] void* alloc_huge(std::uint64_t bytes, std::size_t align, std::size_t size) {
  return hooked(arena::huge_allocate_direct(bytes, align), size);
}

// A small request the current page of its class could not serve at once (no heap yet, a
// busy heap, an empty free list, or the profiler).
// One call of the profiler's hook for every way the block was found, so that two
// allocations from one site record one stack.
[[gnu::noinline]] void* alloc_small(std::size_t c, std::uint64_t bytes, std::size_t align, std::size_t size) {
  local::ThreadHeap* h = local::thread_heap_slot;
  std::uint64_t b = 0;
  if (h != nullptr && h->busy == 0) {
    if (core::PageDescriptor* p = h->available[c]) {
      b = local::page_take_block(p);
      if (b == 0 && local::remote_pending(p)) b = local::take_after_collect(h, p);
      if (b != 0) local::alloc_stats_record(c, bytes);
    }
  }
  void* block = b != 0 ? reinterpret_cast<void*>(b) : local::ossary_allocate(c, bytes, align, h);
  return hooked(block, size);
}

// The fast paths' block when its statistics entry must first be flushed or taken over
// (classes alternating on one entry, or a thread's first or last events).
[[gnu::noinline]] void* alloc_counted(std::uint64_t b, std::size_t c, std::uint64_t bytes) {
  local::stats_record_slow(c, c & 7, bytes);
  return reinterpret_cast<void*>(b);
}
[[gnu::noinline]] void free_counted(std::size_t c) {
  local::deallocate_call_record();
  local::free_stats_record(c);
}

}  // namespace

void* ossary_alloc_aligned(std::size_t size, std::size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) [[unlikely]] return nullptr;
  const std::uint64_t bytes = size > align ? size : align;
  const std::size_t c = core::size_class_index_for(bytes, align);
  if (c == core::kNoSizeClass) [[unlikely]] return alloc_huge(bytes, align, size);
  local::ThreadHeap* h = local::thread_heap_slot;
  local::StatsCache* cache = local::thread_stats_live;
  core::PageDescriptor* p = (h != nullptr && h->busy == 0) ? h->available[c] : nullptr;
  if (p == nullptr || p->free_head == 0 || prof::prof_any_hook_active()) [[unlikely]]
    return alloc_small(c, bytes, align, size);
  const std::uint64_t b = local::page_pop_free(p);
  if (!local::stats_entry_try_add(cache, c, c & 7, static_cast<core::u32>(bytes))) [[unlikely]]
    return alloc_counted(b, c, bytes);
  return reinterpret_cast<void*>(b);
}

void ossary_deallocate(void* ptr, std::size_t align, std::size_t size) {
  // The local free of a block into a page that stays on its list with live blocks, with
  // the free and the call counted in their pending batch; everything else, and every
  // failed check, goes the whole way.
  if (ptr == nullptr || prof::prof_any_hook_active()) [[unlikely]] return local::ossary_deallocate(ptr, align, size);
  const std::uint64_t b = reinterpret_cast<std::uint64_t>(ptr);
  core::SegmentHeader* s = core::segment_of(b);
  const core::u32 i = core::page_index_of(b);
  // Owner test first, before the page's descriptor is read: a free from another thread
  // then touches the descriptor's line only on its way to the remote push, which shares
  // that line with the owner's fields. Only the owner writes its id there, and always
  // together with the heap. An owner has asked for its id, so one not known yet means a
  // remote free; a huge mapping's header has no owner.
  if (i == 0 || s->owner_thread.load(std::memory_order_relaxed) != platform::current_thread_id_if_known()) [[unlikely]]
    return local::ossary_deallocate(ptr, align, size);
  core::PageDescriptor* d = &s->pages[i];
  // An unformatted page holds a huge block; a formatted page's block size is that of its
  // class, at most 16 KiB. A page with one live block or none (a last block, or a
  // fail-fast) and a full page change lists.
  if (d->block_size - 1 >= core::kMaxSmallSize || d->state == core::PageState::Full || d->used <= 1) [[unlikely]]
    return local::ossary_deallocate(ptr, align, size);
  const std::size_t c = d->size_class;  // an entry holds only a valid class, so a match checks it
  local::StatsCache* cache = local::thread_stats_live;
  if (b == d->free_head || s == nullptr) [[unlikely]] core::fail_fast();
  // Links are stored plain: a segment marked for encoded links is an integrity failure.
  if (s->encoded_links.load(std::memory_order_relaxed) != 0) [[unlikely]] core::fail_fast();
  *reinterpret_cast<std::uint64_t*>(b) = d->free_head;
  d->free_head = b;
  d->used -= 1;
  if (!local::stats_entry_try_add(cache, c, 8 + (c & 7), 1)) [[unlikely]] return free_counted(c);
}

}  // namespace ossary
