/*
 * Serves small allocations and frees from a per-thread heap. The slow allocation path tries
 * available pages, then full pages with remote frees pending, then an empty, fresh or newly
 * acquired page. A free derives segment and page from the address: the owning thread pushes onto
 * the page's own list, other threads onto its remote stack, which is collected later. While the
 * heap's busy flag is set, nested allocations take the huge path and frees that would relist a
 * page go remote. At thread exit, segments with live blocks are abandoned for another heap to
 * adopt.
 */
#include "ossary/local/heap.hpp"

#include "base/stop.hpp"
#include "ossary/arena/huge_pool.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/config/config.hpp"
#include "ossary/local/stats.hpp"
#include "ossary/prof/sampler.hpp"
#include "platform/processor.hpp"

namespace ossary::local {

using core::fail_fast;
using core::kPagesPerSegment;
using core::SIZE_CLASS_BYTES;
using core::SIZE_CLASS_CAPACITY;

constinit thread_local ThreadHeap* thread_heap_slot = nullptr;

namespace {

// Trivially destructible: a later thread-exit destructor may still look at its state.
constinit thread_local ThreadHeap thread_heap_storage;

struct HeapTeardownGuard {
  bool armed = false;
  ~HeapTeardownGuard() {
    if (!armed) return;
    thread_heap_storage.storage_state = 2;
    heap_teardown(&thread_heap_storage);
    // Anything after this on the thread takes the huge path or frees remotely.
    thread_heap_slot = nullptr;
  }
};
thread_local HeapTeardownGuard t_heap_guard;

constexpr u64 kHead48 = core::kAddressMask48;

u32 page_bit(u32 i) { return u32{1} << i; }

void check_segment(const SegmentHeader* s, bool encode) {
  if (s == nullptr || (reinterpret_cast<u64>(s) & 7) != 0) fail_fast();
  if ((s->encoded_links.load(std::memory_order_relaxed) != 0) != encode) fail_fast();
}

std::size_t class_of(const PageDescriptor* p) { return core::checked_index(p->size_class, core::kSizeClassCount); }

// p must be off every list, since its old links are overwritten. The listed_pages bit lets
// segment_detach_pages find the page later without walking the lists.
void list_push(PageDescriptor*& head, PageDescriptor* p, PageState state) {
  p->prev_page = nullptr;
  p->next_page = head;
  if (head != nullptr) head->prev_page = p;
  head = p;
  p->state = state;
  core::segment_of(p)->listed_pages |= page_bit(p->page_index);
}

PageDescriptor*& list_of(ThreadHeap* h, const PageDescriptor* p) {
  switch (p->state) {
    case PageState::Available: return h->available[class_of(p)];
    case PageState::Full: return h->full[class_of(p)];
    default: return h->empty_pages;
  }
}

// Unlinks a page from the list its state names; a detached page is left alone.
void list_unlink(ThreadHeap* h, PageDescriptor* p) {
  if (p->state == PageState::Detached) return;
  PageDescriptor*& head = list_of(h, p);
  if (p->prev_page != nullptr) {
    p->prev_page->next_page = p->next_page;
  } else {
    head = p->next_page;
  }
  if (p->next_page != nullptr) p->next_page->prev_page = p->prev_page;
  p->next_page = nullptr;
  p->prev_page = nullptr;
  p->state = PageState::Detached;
  core::segment_of(p)->listed_pages &= ~page_bit(p->page_index);
}

void list_move(ThreadHeap* h, PageDescriptor* p, PageDescriptor*& to, PageState state) {
  list_unlink(h, p);
  list_push(to, p, state);
}

// Such a page stays listed when its last block is freed, so the class's next allocation can reuse
// it without formatting a page.
bool only_available_page(const ThreadHeap* h, const PageDescriptor* p) {
  return p->state == PageState::Available && h->available[p->size_class] == p && p->next_page == nullptr;
}

// Clears the in-use bit of every page without live blocks, once the segment stops
// being current (its bitmap is kept lazily while it is).
void refresh_in_use(SegmentHeader* s) {
  for (u32 i = 1; i < kPagesPerSegment; ++i) {
    if (s->pages[i].used == 0) s->in_use_pages &= ~page_bit(i);
  }
}

// The page must already be detached. Size and class are stored first because page_format prepares
// the page for the size it finds in the descriptor.
PageDescriptor* format_page(ThreadHeap* h, SegmentHeader* s, u32 i, std::size_t c) {
  PageDescriptor* p = &s->pages[i];
  p->block_size = SIZE_CLASS_BYTES[c];
  p->size_class = static_cast<u8>(c);
  core::page_format(s, i, h->shuffle_state, false, false);
  list_push(h->available[c], p, PageState::Available);
  h->events.pages_started += 1;
  return p;
}

void take_over(ThreadHeap* h, SegmentHeader* s) {
  s->owner_heap.store(h, std::memory_order_relaxed);
  s->owner_thread.store(platform::current_thread_id(), std::memory_order_relaxed);
  s->prev_segment = nullptr;
  s->next_segment = h->segments;
  if (h->segments != nullptr) h->segments->prev_segment = s;
  h->segments = s;
  h->segment_count += 1;
  // Frees in the current segment leave the in-use bits set, so the outgoing one has its bitmap
  // brought up to date before reclaim relies on it.
  if (SegmentHeader* old = h->current_segment) {
    old->is_current = 0;
    refresh_in_use(old);
  }
  s->is_current = 1;
  h->current_segment = s;
}

// Rebuilds the heap's lists from an adopted segment's pages; returns the first free
// page, or kPagesPerSegment when every page holds live blocks.
u32 adopt_pages(ThreadHeap* h, SegmentHeader* s) {
  // An adopted segment is not carved in index order; its free pages are reached through the
  // returned candidate and the empty list.
  h->next_fresh_page = kPagesPerSegment;
  s->listed_pages = 0;
  u32 candidate = kPagesPerSegment;
  for (u32 i = 1; i < kPagesPerSegment; ++i) {
    PageDescriptor* p = &s->pages[i];
    // Blocks freed remotely while the segment was abandoned are collected before used is tested,
    // so a page they emptied counts as free.
    if (p->block_size != 0 && remote_pending(p)) {
      h->remote_frees_collected += page_collect_remote_frees(s, i, false);
    }
    p->next_page = nullptr;
    p->prev_page = nullptr;
    p->state = PageState::Detached;
    if (p->block_size == 0 || p->used == 0) {
      if (candidate == kPagesPerSegment) {
        candidate = i;
      } else {
        list_push(h->empty_pages, p, PageState::Empty);
      }
    } else if (p->used >= SIZE_CLASS_CAPACITY[class_of(p)]) {
      list_push(h->full[p->size_class], p, PageState::Full);
    } else {
      list_push(h->available[p->size_class], p, PageState::Available);
    }
  }
  return candidate;
}

// Gives a free segment back: pooled below the cap, else released, else pooled anyway.
// At thread exit the pool lock is only tried a bounded number of times; false means the
// segment could be neither pooled nor released.
bool give_back_bounded(SegmentHeader* s) {
  auto try_pool = [s] {
    arena::SegmentShard& shard = arena::pool_shard(arena::shard_of(s));
    if (shard.stack.count.load(std::memory_order_relaxed) >= config::max_retained_segments()) return false;
    if (!arena::spin_try_lock_bounded(shard.lock)) return false;
    arena::stack_push(shard.stack, s);
    arena::spin_unlock(shard.lock);
    return true;
  };
  if (try_pool()) return true;
  if (core::unmap_counted(s->mapping_base, core::kMappingSize)) return true;
  return try_pool();
}

void clear_ownership(SegmentHeader* s) {
  s->owner_heap.store(nullptr, std::memory_order_relaxed);
  s->owner_thread.store(0, std::memory_order_relaxed);
  s->is_current = 0;
  s->next_segment = nullptr;
  s->prev_segment = nullptr;
}

// storage_state is 0 before first use, 1 while the heap is live and 2 once teardown has begun.
// With the slot cleared, state 2 gives null, so a late destructor cannot revive the heap.
ThreadHeap* thread_heap_for_allocation() {
  if (ThreadHeap* h = thread_heap_slot) return h;
  if (thread_heap_storage.storage_state == 2) return nullptr;
  if (thread_heap_storage.storage_state == 0) {
    t_heap_guard.armed = true;  // first use of the guard registers the teardown
    thread_heap_storage.storage_state = 1;
  }
  thread_heap_slot = &thread_heap_storage;
  return thread_heap_slot;
}

// Marks the heap as being changed. The destructor writes 0 outright, so scopes must not nest:
// callers test busy before opening one.
struct BusyScope {
  ThreadHeap* h;
  explicit BusyScope(ThreadHeap* heap) : h(heap) { h->busy = 1; }
  ~BusyScope() { h->busy = 0; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

}  // namespace

u64 take_after_collect(ThreadHeap* h, PageDescriptor* p) {
  const u64 n = page_collect_remote_frees(core::segment_of(p), p->page_index, false);
  h->remote_frees_collected += n;
  if (n == 0) return 0;
  const u64 b = page_take_block(p);
  if (b == 0) base::stop("invariant: reclaimed remote frees populate the page-local free list");
  return b;
}

void* ossary_allocate(std::size_t c, u64 bytes, u64 align, ThreadHeap* heap) {
  core::checked_index(c, core::kSizeClassCount);
  if (heap == nullptr) {
    if (!config::allocator_config().config_started.load(std::memory_order_acquire)) config::ossary_config_init();
    heap = thread_heap_for_allocation();
    // After the thread's teardown (a later thread-exit destructor), serve from the huge path.
    if (heap == nullptr) return arena::huge_allocate(bytes, align);
  }
  if (heap->busy) return arena::huge_allocate(bytes, align);
  u64 b = 0;
  {
    BusyScope busy(heap);
    b = reinterpret_cast<u64>(heap_alloc_slow(heap, c, false, false));
  }
  if (b == 0) return arena::huge_allocate(bytes, align);
  alloc_stats_record(c, bytes);
  return reinterpret_cast<void*>(b);
}

void* heap_alloc_slow(ThreadHeap* h, std::size_t c, bool encode, bool shuffle) {
  // Reclaim runs before a page is chosen because it can move pages between lists and give whole
  // segments away.
  if (++h->op_count >= kReclaimPeriod) segment_reclaim(h);

  if (PageDescriptor* p = h->available[c]) {
    // Called without the inline attempt (a heap's first use), the page may still serve.
    if (u64 b = page_take_block(p)) return reinterpret_cast<void*>(b);
    if (remote_pending(p)) {
      if (u64 b = take_after_collect(h, p)) return reinterpret_cast<void*>(b);
    }
    // p has neither free nor pending blocks, so it leaves the available list and the next page
    // becomes the head; one more page is tried.
    list_move(h, p, h->full[c], PageState::Full);
    if (PageDescriptor* q = h->available[c]) {
      if (u64 b = page_take_block(q)) return reinterpret_cast<void*>(b);
      if (remote_pending(q)) {
        if (u64 b = take_after_collect(h, q)) return reinterpret_cast<void*>(b);
      }
    }
  }

  unsigned scanned = 0;
  for (PageDescriptor* f = h->full[c]; f != nullptr && scanned < kFullScanLimit; f = f->next_page, ++scanned) {
    if (!remote_pending(f)) continue;
    const u64 b = take_after_collect(h, f);
    if (b == 0) continue;
    // used below capacity means blocks remain. For 1024-byte blocks the capacity is 64: if three
    // are collected from a full page and one is taken, used is 62 and the page is available again.
    if (f->used < SIZE_CLASS_CAPACITY[c] && f->state == PageState::Full) {
      list_move(h, f, h->available[c], PageState::Available);
    }
    return reinterpret_cast<void*>(b);
  }

  PageDescriptor* page = nullptr;
  while (page == nullptr) {
    if (h->empty_pages != nullptr) {
      // Prefer pages of segments still in use, so wholly free segments can go back.
      PageDescriptor* pick = h->empty_pages;
      unsigned looked = 0;
      for (PageDescriptor* e = h->empty_pages; e != nullptr && looked < kEmptyScanLimit; e = e->next_page, ++looked) {
        if (core::segment_of(e)->in_use_pages != 0) {
          pick = e;
          break;
        }
      }
      list_unlink(h, pick);
      h->events.empty_list_uses += 1;
      h->events.pages_reformatted += 1;
      page = format_page(h, core::segment_of(pick), pick->page_index, c);
      break;
    }
    if (h->current_segment != nullptr && h->next_fresh_page < kPagesPerSegment) {
      const u32 i = h->next_fresh_page++;
      h->events.pages_fresh += 1;
      page = format_page(h, h->current_segment, i, c);
      break;
    }
    const arena::Acquired got = arena::segment_pool_acquire(encode);
    if (got.segment == nullptr) return nullptr;
    take_over(h, got.segment);
    if (got.kind == arena::AcquireKind::Fresh) {
      h->events.fresh_segments += 1;
      h->next_fresh_page = 2;
      page = format_page(h, got.segment, 1, c);
    } else {
      h->events.adopted_segments += 1;
      // Without a free page in the adopted segment, page stays null and the loop acquires a
      // further segment.
      const u32 candidate = adopt_pages(h, got.segment);
      if (candidate < kPagesPerSegment) {
        h->events.pages_reformatted += 1;
        page = format_page(h, got.segment, candidate, c);
      }
      // Otherwise the adopted pages serve later requests; look again.
    }
  }
  (void)shuffle;
  const u64 b = page_take_block(page);
  if (b == 0) fail_fast();
  return reinterpret_cast<void*>(b);
}

// Runs before the free, while the word ahead of a huge pointer can still be read. Small blocks are
// reported at their class size, not the size requested.
void prof_free_hook(u64 ptr, const PageDescriptor* d, u32 i) {
  if (!prof::live_shard_nonempty(ptr)) return;  // nothing tracked there: skip the work
  const u64 size = (i > 0 && d->block_size > 0) ? d->block_size
                                                 : arena::huge_usable_size(ptr, *reinterpret_cast<const u64*>(ptr - 8));
  prof::prof_record_free(ptr, size);
}

// The caller's size and alignment are not used. An address 0x54000 bytes into its segment, for
// instance, lies in page 5, as 0x54000 >> 16 is 5.
void ossary_deallocate(void* raw, std::size_t /*align*/, std::size_t /*size*/) {
  deallocate_call_record();
  if (raw == nullptr) return;
  const u64 ptr = reinterpret_cast<u64>(raw);
  SegmentHeader* s = core::segment_of(ptr);
  const u32 i = core::page_index_of(ptr);
  PageDescriptor* d = &s->pages[i];
  if (prof::prof_any_hook_active()) prof_free_hook(ptr, d, i);
  // Small blocks never lie in page 0, which holds the header, or in an unformatted page, so such a
  // pointer belongs to a huge mapping, and the word just below it is passed along for the release.
  if (i == 0 || d->block_size == 0) {
    arena::mapping_release(ptr, *reinterpret_cast<const u64*>(ptr - 8));
    return;
  }
  // A formatted page's class is the class of its block size.
  if (d->block_size <= core::kMaxSmallSize) free_stats_record(d->size_class);

  const bool encode = s->encoded_links.load(std::memory_order_relaxed) != 0;
  ThreadHeap* h = s->owner_heap.load(std::memory_order_relaxed);
  if (h == nullptr || s->owner_thread.load(std::memory_order_relaxed) != platform::current_thread_id()) {
    remote_free_push(d, ptr);
    return;
  }
  // No live blocks, or a pointer equal to the list head, means the block is already free.
  auto local_checks = [&] {
    if (d->used == 0 || ptr == d->free_head) fail_fast();
    check_segment(s, encode);
  };
  auto push_local = [&] {
    *reinterpret_cast<u64*>(ptr) = d->free_head;
    d->free_head = ptr;
  };
  local_checks();
  const std::size_t c = class_of(d);

  // Freeing into a full page changes its list, so with the heap busy the block goes onto the
  // remote stack instead, where heap_alloc_slow's scan can find it.
  if (d->state == PageState::Full) {
    if (h->busy) {
      remote_free_push(d, ptr);
      return;
    }
    push_local();
    // used can reach zero here although the page is listed Full, because segment_reclaim collects
    // remote frees without relisting pages that keep live blocks.
    d->used -= 1;
    if (d->used > 0) {
      list_move(h, d, h->available[c], PageState::Available);
    } else {
      if (!s->is_current) s->in_use_pages &= ~page_bit(i);
      if (s == h->current_segment) {
        list_move(h, d, h->available[c], PageState::Available);
      } else {
        list_move(h, d, h->empty_pages, PageState::Empty);
      }
    }
    return;
  }

  // Freeing the last block outside the current segment empties the page, which can relist it and
  // bring on a reclaim. In the current segment the same free takes the plain path below and leaves
  // list and in-use bit alone.
  if (d->used == 1 && !s->is_current) {
    if (h->busy) {
      remote_free_push(d, ptr);
      return;
    }
    BusyScope busy(h);
    local_checks();
    push_local();
    d->used = 0;
    s->in_use_pages &= ~page_bit(i);
    if (!only_available_page(h, d)) list_move(h, d, h->empty_pages, PageState::Empty);
    // This can give away the segment that held the block, so s and d are not touched afterwards.
    if (++h->op_count >= kReclaimPeriod) segment_reclaim(h);
    return;
  }

  push_local();
  d->used -= 1;
}

// Lock-free push onto the page's remote stack. Each try links the block to the head it last saw,
// since a failed exchange reloads w; release order publishes that link to the collector's acquire.
// With two blocks pushed already, the new word is (3 << 48) | b. A page has at most 65536 / 16 =
// 4096 blocks, so the 16-bit count has room for them.
void remote_free_push(PageDescriptor* d, u64 b) {
  const SegmentHeader* s = core::segment_of(b);
  if (s == nullptr || s != core::segment_of(d)) fail_fast();
  if (s->encoded_links.load(std::memory_order_relaxed) != 0) fail_fast();
  if ((b & ~kHead48) != 0) fail_fast();
  u64 w = d->remote_free.load(std::memory_order_relaxed);
  for (;;) {
    if ((w & kHead48) == b) fail_fast();  // the same block pushed twice in a row
    *reinterpret_cast<u64*>(b) = w & kHead48;
    const u64 next = ((((w >> 48) + 1) & 0xFFFF) << 48) | b;
    if (d->remote_free.compare_exchange_weak(w, next, std::memory_order_release, std::memory_order_relaxed)) return;
  }
}

// Takes the whole remote stack in one exchange, which also resets its count, and splices it ahead
// of the local list. After pushes of A, B and C the word holds count 3 and head C; used falls
// from, say, 10 to 7, the walk visits C, B, A, then A is linked to the old free_head and C becomes
// the new one.
u64 page_collect_remote_frees(SegmentHeader* s, u32 i, bool encode) {
  core::checked_index(i, kPagesPerSegment);
  check_segment(s, encode);
  PageDescriptor* d = &s->pages[i];
  const u64 w = d->remote_free.exchange(0, std::memory_order_acquire);
  const u64 head = w & kHead48;
  if (w != 0 && head == 0) fail_fast();
  if (head == 0) return 0;
  const u64 n = w >> 48;
  if (d->used < n) fail_fast();
  d->used -= static_cast<u32>(n);
  if (d->used == 0 && !s->is_current) s->in_use_pages &= ~page_bit(i);

  // The chain must hold exactly n blocks, each inside this page.
  const u64 bound = n == 0 ? 1 : n;
  u64 walked = 0;
  u64 last = 0;
  for (u64 b = head; b != 0; b = *reinterpret_cast<const u64*>(b)) {
    check_block(d, b);
    // Stopping past the count also ends the walk on a chain that loops back on itself.
    if (++walked > bound) fail_fast();
    last = b;
  }
  if (walked != bound) fail_fast();
  *reinterpret_cast<u64*>(last) = d->free_head;
  d->free_head = head;
  return n;
}

// Returns the live blocks left after collecting, so 0 means the segment is free. Only pages marked
// in use are visited; the walk uses a copy of the bitmap because a collection may clear bits in
// the original.
u64 segment_collect_live(SegmentHeader* s, bool encode, u64& collected) {
  u64 sum = 0;
  for (u32 bits = s->in_use_pages & ~u32{1}; bits != 0; bits &= bits - 1) {
    const u32 i = static_cast<u32>(__builtin_ctz(bits));
    check_segment(s, encode);
    if (remote_pending(&s->pages[i])) collected += page_collect_remote_frees(s, i, encode);
    sum += s->pages[i].used;
  }
  return sum;
}

// Must run before a segment leaves a heap that stays in use, or the heap's lists would keep
// pointing into memory that may be unmapped or owned elsewhere.
void segment_detach_pages(ThreadHeap* h, SegmentHeader* s) {
  u32 listed = s->listed_pages & ~u32{1};
  while (listed != 0) {
    const u32 i = static_cast<u32>(__builtin_ctz(listed));
    listed &= listed - 1;
    PageDescriptor* p = &s->pages[i];
    if (p->state != PageState::Detached) list_unlink(h, p);
    s->listed_pages &= ~page_bit(i);
  }
}

// Sweeps the non-current segments: collects remote frees, moves emptied pages to the empty list
// and gives back segments without live blocks while the heap has more than kKeptSegments.
void segment_reclaim(ThreadHeap* h) {
  h->op_count = 0;
  SegmentHeader* s = h->segments;
  while (s != nullptr) {
    // Read first, because giving s back clears its links and may unmap it.
    SegmentHeader* next = s->next_segment;
    if (s == h->current_segment) {
      s = next;
      continue;
    }
    const u32 live = s->in_use_pages & ~u32{1};
    u64 sum = 0;
    for (u32 bits = live; bits != 0; bits &= bits - 1) {
      const u32 i = static_cast<u32>(__builtin_ctz(bits));
      PageDescriptor* p = &s->pages[i];
      if (remote_pending(p)) h->remote_frees_collected += page_collect_remote_frees(s, i, false);
      if (p->used == 0 && (p->state == PageState::Available || p->state == PageState::Full) &&
          !only_available_page(h, p)) {
        list_move(h, p, h->empty_pages, PageState::Empty);
      }
      sum += p->used;
    }
    if ((live == 0 || sum == 0) && h->segment_count > kKeptSegments) {
      segment_detach_pages(h, s);
      if (s->prev_segment != nullptr) {
        s->prev_segment->next_segment = s->next_segment;
      } else {
        h->segments = s->next_segment;
      }
      if (s->next_segment != nullptr) s->next_segment->prev_segment = s->prev_segment;
      h->segment_count -= 1;
      clear_ownership(s);
      arena::segment_pool_give_back(s);
    }
    s = next;
  }
}

void heap_teardown(ThreadHeap* h) {
  // Retiring the current segment first brings its bitmap up to date and lets the collections below
  // clear in-use bits as pages empty.
  if (SegmentHeader* cur = h->current_segment) {
    cur->is_current = 0;
    refresh_in_use(cur);
    h->current_segment = nullptr;
  }
  SegmentHeader* chain_first = nullptr;
  SegmentHeader* chain_last = nullptr;
  u64 chain_len = 0;
  SegmentHeader* s = h->segments;
  while (s != nullptr) {
    SegmentHeader* next = s->next_segment;
    const u32 live = s->in_use_pages & ~u32{1};
    const u64 sum = segment_collect_live(s, false, h->remote_frees_collected);
    clear_ownership(s);
    const bool free_segment = live == 0 || sum == 0;
    if (!free_segment || !give_back_bounded(s)) {
      // Live blocks stay valid: their frees become remote pushes until a heap adopts it.
      s->stack_link = reinterpret_cast<u64>(chain_first);
      // Segments are added at the front, so the first one kept stays the tail: keeping A, B, C
      // gives the chain C, B, A with chain_last at A.
      chain_first = s;
      if (chain_last == nullptr) chain_last = s;
      chain_len += 1;
    }
    s = next;
  }
  if (chain_first != nullptr) arena::abandoned_push_chain(arena::shard_of(chain_first), chain_first, chain_last, chain_len);
  // The heads are simply dropped; adopt_pages clears the page links when another heap takes an
  // abandoned segment over.
  for (auto& head : h->available) head = nullptr;
  for (auto& head : h->full) head = nullptr;
  h->empty_pages = nullptr;
  h->next_fresh_page = kPagesPerSegment;
  h->segments = nullptr;
  h->segment_count = 0;
  alloc_stats().remote_frees_collected_total.add(h->remote_frees_collected);
  h->remote_frees_collected = 0;
}

}  // namespace ossary::local
