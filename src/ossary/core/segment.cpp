/*
 * Obtains segments from the OS and keeps count of mapped memory. segment_new maps kMappingSize
 * bytes, writes a header at the first aligned address inside, decommits the slack on both sides
 * and returns the header. Mapping and release go through map_new and unmap_counted, which update
 * the shared counters. Each thread also caches its NUMA node, which segment_new records in the
 * header and search_shards uses to pick its starting shard.
 */
#include "ossary/core/segment.hpp"

#include <new>

#include "base/stop.hpp"
#include "ossary/arena/segment_pool.hpp"
#include "ossary/decay/decay.hpp"
#include "platform/processor.hpp"
#include "platform/vmem.hpp"

namespace ossary::core {

namespace {

// Never destroyed: the decay thread may still run while the process exits.
constinit OsCounters g_os_counters;

struct ThreadNumaSlot {
  u32 cached = 0;
  u32 node = 0;
};
constinit thread_local ThreadNumaSlot thread_numa_slot;
constinit thread_local u32 numa_miss_counter = 0;

void raise_peak(u64 mapped) {
  u64 peak = g_os_counters.peak_mapped_bytes.load(std::memory_order_relaxed);
  while (mapped > peak &&
         !g_os_counters.peak_mapped_bytes.compare_exchange_weak(peak, mapped, std::memory_order_relaxed)) {
  }
}

bool decommit_counted(u64 addr, u64 len) {
  if (!os_decommit(addr, len)) return false;
  g_os_counters.decommits.fetch_add(1, std::memory_order_relaxed);
  g_os_counters.decommitted_bytes.fetch_add(len, std::memory_order_relaxed);
  return true;
}

// Does not touch mapping_base and numa_node, which a reused segment still needs for its release
// and its shard. The writes are not synchronised, so the caller must be the segment's only user.
void header_fields_reset(SegmentHeader* s) {
  for (u32 i = 0; i < kPagesPerSegment; ++i) {
    PageDescriptor& d = s->pages[i];
    d.free_head = 0;
    d.alt_free_head = 0;
    d.remote_free.store(0, std::memory_order_relaxed);
    d.next_page = nullptr;
    d.prev_page = nullptr;
    d.block_size = 0;
    d.used = 0;
    d.carved = 0;
    d.size_class = 0;
    d.state = PageState::Detached;
    d.page_index = static_cast<u8>(i);
    d.block_limit = 0;
    s->page_keys[i] = 0;
  }
  s->owner_thread.store(0, std::memory_order_relaxed);
  s->owner_heap.store(nullptr, std::memory_order_relaxed);
  s->next_segment = nullptr;
  s->prev_segment = nullptr;
  s->stack_link = 0;
  s->in_use_pages = 0;
  s->listed_pages = 0;
  s->is_current = 0;
  s->encoded_links.store(0, std::memory_order_relaxed);
}

}  // namespace

void index_out_of_bounds(std::size_t index, std::size_t len) {
  base::stopf("index out of bounds: the len is {} but the index is {}", len, index);
}

OsCounters& os_counters() { return g_os_counters; }

// Each counter is read separately, so the values may not match while other threads map memory;
// mapped_bytes can even exceed the peak, as map_new raises the peak second.
OsCounterSnapshot os_counters_snapshot() {
  OsCounterSnapshot s;
  s.mapped_bytes = g_os_counters.mapped_bytes.load(std::memory_order_relaxed);
  s.peak_mapped_bytes = g_os_counters.peak_mapped_bytes.load(std::memory_order_relaxed);
  s.mappings_created = g_os_counters.mappings_created.load(std::memory_order_relaxed);
  s.release_attempts = g_os_counters.release_attempts.load(std::memory_order_relaxed);
  s.decommits = g_os_counters.decommits.load(std::memory_order_relaxed);
  s.decommitted_bytes = g_os_counters.decommitted_bytes.load(std::memory_order_relaxed);
  return s;
}

void* os_reserve_commit(u64 size) { return platform::vm_reserve_commit(size); }

bool os_release(u64 base, u64 size) {
  if (base == 0) return false;
  return platform::vm_release(reinterpret_cast<void*>(base), size);
}

bool os_decommit(u64 addr, u64 len) {
  if (addr == 0 || len == 0) return false;
  return platform::vm_decommit(reinterpret_cast<void*>(addr), len);
}

u64 map_new(u64 size) {
  void* p = os_reserve_commit(size);
  if (p == nullptr) return 0;
  g_os_counters.mappings_created.fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old total, so size is added again: 10 MiB mapped plus a 4 MiB request
  // offers 14 MiB as the peak.
  raise_peak(g_os_counters.mapped_bytes.fetch_add(size, std::memory_order_relaxed) + size);
  return reinterpret_cast<u64>(p);
}

// A failed release counts as an attempt but leaves mapped_bytes alone; segment_pool_give_back then
// pools the segment.
bool unmap_counted(u64 base, u64 size) {
  g_os_counters.release_attempts.fetch_add(1, std::memory_order_relaxed);
  if (!os_release(base, size)) return false;
  g_os_counters.mapped_bytes.fetch_sub(size, std::memory_order_relaxed);
  return true;
}

u32 thread_numa_node() {
  if (thread_numa_slot.cached != 0) return thread_numa_slot.node;
  return refresh_thread_numa_node();
}

platform::ProcessorNode current_numa_node() { return platform::current_processor_node(); }

u32 refresh_thread_numa_node() {
  const platform::ProcessorNode pn = current_numa_node();
  // An unknown node becomes 0 and is cached as well, so later calls do not ask again. A thread
  // that moves keeps its old node until a refresh, as search_shards does on every 32nd local miss.
  thread_numa_slot.node = pn.valid ? pn.node : 0;
  thread_numa_slot.cached = 1;
  return thread_numa_slot.node;
}

u32& numa_miss_counter_slot() { return numa_miss_counter; }

std::optional<SegmentLayout> segment_header_init(u64 mapping_start, u32 node) {
  if (mapping_start > ~u64{0} - kSegmentSize) return std::nullopt;
  // Rounds up to a multiple of kSegmentSize, which must be a power of two for the mask; the check
  // above keeps the sum from wrapping. If the size were 4 MiB, a start at 5 MiB would give 8 MiB,
  // and a start at 8 MiB would stay.
  const u64 base = (mapping_start + kSegmentSize - 1) & ~(kSegmentSize - 1);
  // The memory is fresh (or a retired header): begin the header's lifetime here.
  auto* s = new (reinterpret_cast<void*>(base)) SegmentHeader;
  header_fields_reset(s);
  s->mapping_base = mapping_start;
  s->numa_node = node;
  return SegmentLayout{base, base + kSegmentSize, mapping_start + kMappingSize};
}

// Repeats the rounding of segment_header_init and must stay in step with it, but has no overflow
// check, so that function has to succeed first. An aligned start makes the front range empty.
SegmentSlack segment_slack(u64 mapping_start) {
  const u64 base = (mapping_start + kSegmentSize - 1) & ~(kSegmentSize - 1);
  return {mapping_start, base, base + kSegmentSize, mapping_start + kMappingSize};
}

SegmentHeader* segment_new() {
  u64 start = map_new(kMappingSize);
  if (start == 0) {
    // Last resort: give every retained segment and huge mapping back, then retry once.
    decay::arena_release_pooled();
    arena::SegmentShard& shard = arena::pool_shard(thread_numa_node() & 15);
    shard.oom_retries.fetch_add(1, std::memory_order_relaxed);
    start = map_new(kMappingSize);
    if (start == 0) return nullptr;
    shard.oom_retry_successes.fetch_add(1, std::memory_order_relaxed);
  }
  const std::optional<SegmentLayout> layout = segment_header_init(start, thread_numa_node());
  if (!layout) {
    unmap_counted(start, kMappingSize);
    return nullptr;
  }
  const SegmentSlack slack = segment_slack(start);
  // A failed decommit is ignored: the slack just stays committed, and the mapping is later
  // released whole from mapping_base.
  if (slack.before_end > slack.before_start) decommit_counted(slack.before_start, slack.before_end - slack.before_start);
  if (slack.after_start < slack.after_end && slack.after_start != 0) {
    decommit_counted(slack.after_start, slack.after_end - slack.after_start);
  }
  return reinterpret_cast<SegmentHeader*>(layout->segment);
}

void segment_header_reset(SegmentHeader* s) { header_fields_reset(s); }

// Expects block_size to be set already, and leaves it, the page's list links and remote_free as
// they are.
void page_format(SegmentHeader* s, u32 i, u64 /*seed*/, bool encode, bool shuffle) {
  checked_index(i, kPagesPerSegment);
  if (encode || shuffle) fail_fast();  // neither option exists in this build
  PageDescriptor& d = s->pages[i];
  if (d.used != 0) {
    d.used = 0;
    // For page 5 this clears the bit 0x20; in a current segment the bit is left as it is.
    if (!s->is_current) s->in_use_pages &= ~(u32{1} << i);
  }
  d.carved = 0;
  d.free_head = 0;
  d.alt_free_head = 0;
  // Highest offset, in 16-byte units, at which a whole block still fits in the page; a block_size
  // of 48 gives 3 less than kPageSize / 16.
  d.block_limit = static_cast<u32>((kPageSize - d.block_size) / 16);
}

}  // namespace ossary::core
