#pragma once
// Segments and pages: address space from the OS, the layout of a 2 MiB segment and
// its header, how a pointer finds its segment and page, page formatting, and the
// OS-level counters.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "ossary/core/size_class.hpp"
#include "platform/processor.hpp"

namespace ossary::local {
struct ThreadHeap;
}

namespace ossary::core {

inline constexpr u64 kSegmentSize = u64{2} << 20;
inline constexpr u64 kMappingSize = u64{4} << 20;
inline constexpr u32 kPagesPerSegment = 32;
inline constexpr u64 kAddressMask48 = (u64{1} << 48) - 1;

// Corrupted allocator state ends the process at once: no message, no unwinding.
[[noreturn]] inline void fail_fast() { std::abort(); }

enum class PageState : u8 { Detached = 0, Available = 1, Full = 2, Empty = 3 };

// One cache line, so that the 32 descriptors leave the header within its first 4 KiB page
// (a second page would be resident for every segment). The remote-free word that other
// threads write shares the line with the owner's fields.
struct alignas(64) PageDescriptor {
  u64 free_head = 0;
  u64 alt_free_head = 0;  // second list of the shuffled carve, which stays off
  // Bits 0-47: newest block of the remote-free stack; bits 48-63: push count mod 2^16.
  std::atomic<u64> remote_free{0};
  PageDescriptor* next_page = nullptr;
  PageDescriptor* prev_page = nullptr;
  // 64 bits wide so a huge mapping (whose first descriptor holds the mapping size)
  // can be 4 GiB or more.
  u64 block_size = 0;
  u32 used = 0;  // a huge mapping stores its request size here, saturated at 2^32 - 1
  u32 carved = 0;
  u8 size_class = 0;
  PageState state = PageState::Detached;
  u8 page_index = 0;
  // (page size - block_size) / 16: the largest offset of a block in the page, in 16-byte
  // units; set when the page is formatted.
  u32 block_limit = 0;
};
static_assert(sizeof(PageDescriptor) == 64, "one cache line");

struct SegmentHeader {
  u64 page_keys[kPagesPerSegment] = {};  // keys of the encoded-link option, which stays off
  PageDescriptor pages[kPagesPerSegment];
  // Read by freeing threads without synchronisation; only a thread's own writes can
  // show its own id here, so a stale value only sends a free down the remote path.
  std::atomic<u64> owner_thread{0};
  std::atomic<local::ThreadHeap*> owner_heap{nullptr};
  u64 mapping_base = 0;
  SegmentHeader* next_segment = nullptr;
  SegmentHeader* prev_segment = nullptr;
  u64 stack_link = 0;
  u32 numa_node = 0;
  u32 in_use_pages = 0;
  u32 listed_pages = 0;
  u8 is_current = 0;
  std::atomic<u8> encoded_links{0};
};
static_assert(sizeof(SegmentHeader) <= 4096, "the header must lie within the first 4 KiB of page 0");

// Pure address arithmetic: 2 MiB segments of 64 KiB pages.
inline u64 segment_base_of(u64 p) { return p & ~(kSegmentSize - 1); }
inline u32 page_index_of(u64 p) { return static_cast<u32>((p >> 16) & (kPagesPerSegment - 1)); }
inline SegmentHeader* segment_of(u64 p) { return reinterpret_cast<SegmentHeader*>(segment_base_of(p)); }
inline SegmentHeader* segment_of(const PageDescriptor* d) { return segment_of(reinterpret_cast<u64>(d)); }
inline u64 page_base(const SegmentHeader* s, u32 i) { return reinterpret_cast<u64>(s) + u64{i} * kPageSize; }

// The page of a descriptor, from its place in the header: the descriptor's offset from
// the first one is index × 64, which scaled by 1024 is the page's offset in the segment.
inline constexpr u64 kDescriptorsOffset = offsetof(SegmentHeader, pages);
static_assert(kDescriptorsOffset % sizeof(PageDescriptor) == 0 && kPageSize % sizeof(PageDescriptor) == 0);
inline u64 page_base(const PageDescriptor* d) {
  const u64 a = reinterpret_cast<u64>(d);
  const u64 index_bytes = (a - kDescriptorsOffset) & ((kPagesPerSegment - 1) * sizeof(PageDescriptor));
  return segment_base_of(a) + index_bytes * (kPageSize / sizeof(PageDescriptor));
}

// Whether b is a 16-aligned block or link lying wholly inside the page: one subtraction,
// one rotation and one compare. A misaligned offset rotates its low bits to the top and
// an address below the page wraps, so both exceed the limit.
inline bool offset_in_page(const PageDescriptor* p, u64 offset) { return std::rotr(offset, 4) <= p->block_limit; }
inline bool block_in_page(const PageDescriptor* p, u64 b) { return offset_in_page(p, b - page_base(p)); }
// The same for a link stored in `block`, a block already found inside the page, whose
// own address gives the page's first byte.
inline bool link_in_page(const PageDescriptor* p, u64 block, u64 link) {
  return offset_in_page(p, link - (block & ~(kPageSize - 1)));
}

// A page index, shard or class read from stored state and used as a table index; one
// out of range is a broken invariant.
[[noreturn]] void index_out_of_bounds(std::size_t index, std::size_t len);
inline std::size_t checked_index(std::size_t index, std::size_t len) {
  if (index >= len) [[unlikely]] index_out_of_bounds(index, len);
  return index;
}

// Process-wide counters of the OS mappings of segments and huge mappings.
struct OsCounters {
  std::atomic<u64> mapped_bytes{0};
  std::atomic<u64> peak_mapped_bytes{0};
  std::atomic<u64> mappings_created{0};
  std::atomic<u64> release_attempts{0};
  std::atomic<u64> decommits{0};
  std::atomic<u64> decommitted_bytes{0};
};
OsCounters& os_counters();

struct OsCounterSnapshot {
  u64 mapped_bytes = 0;
  u64 peak_mapped_bytes = 0;
  u64 mappings_created = 0;
  u64 release_attempts = 0;
  u64 unused0[4] = {};  // nothing in this system counts into these
  u64 decommits = 0;
  u64 decommitted_bytes = 0;
  u64 unused1[2] = {};
};
OsCounterSnapshot os_counters_snapshot();

// Raw OS calls. os_release and os_decommit give false without a call for null input.
void* os_reserve_commit(u64 size);
bool os_release(u64 base, u64 size);
bool os_decommit(u64 addr, u64 len);

// os_reserve_commit plus the counters of a new mapping; null when the system refuses.
u64 map_new(u64 size);
// os_release of a whole mapping plus its counters: the attempt always, and the bytes on
// success.
bool unmap_counted(u64 base, u64 size);

// The processor and NUMA node of the calling thread, asked of the OS; valid only when
// the query succeeds, processor < 32768 and node < 1024.
platform::ProcessorNode current_numa_node();

// The calling thread's NUMA node, cached per thread; `refresh_thread_numa_node`
// queries it again and caches the answer.
u32 thread_numa_node();
u32 refresh_thread_numa_node();
// Local-shard misses of the pools on this thread.
u32& numa_miss_counter_slot();

struct SegmentLayout {
  u64 segment = 0;
  u64 segment_end = 0;
  u64 mapping_end = 0;
};

// Lays out a fresh header at the first 2 MiB boundary of the mapping at `mapping_start`.
std::optional<SegmentLayout> segment_header_init(u64 mapping_start, u32 node);

// The ranges of a 4 MiB mapping around its segment: [first, second) before and
// [third, fourth) after; either may be empty.
struct SegmentSlack {
  u64 before_start, before_end, after_start, after_end;
};
SegmentSlack segment_slack(u64 mapping_start);

// A fresh segment from the OS (all pages committed and unformatted), or null.
SegmentHeader* segment_new();

// Restores a pooled segment's header to the state segment_header_init leaves,
// keeping `mapping_base` and `numa_node`.
void segment_header_reset(SegmentHeader* s);

// Prepares page i for the class whose size the caller has stored. Links are plain and
// the carve lazy, always: encode and shuffle must be off.
void page_format(SegmentHeader* s, u32 i, u64 seed, bool encode, bool shuffle);

}  // namespace ossary::core
