/*
 * Serves large allocations that each occupy a whole mapping, and keeps freed mappings of limited
 * size for reuse. An allocation works out a mapping size, searches the shard of the calling
 * thread's NUMA node and then the others, and maps new memory only when nothing fits. A header on
 * a 2 MiB boundary inside the mapping records its start and size, and the word just below the user
 * address leads back to that header on release. Retained mappings lie on stacks chosen by shard,
 * size bin and half of the bin. Spin locks guard the stacks, while relaxed counters beside them
 * serve as hints and limits.
 */
#include "ossary/arena/huge_pool.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "base/stop.hpp"
#include "ossary/arena/segment_pool.hpp"

namespace ossary::arena {

namespace {

// Constant initialisation makes the pool usable before any dynamic initialiser has run.
constinit HugeShard g_huge[kShardCount];

u64 bin_base(unsigned b) { return (u64{8} << 10) << b; }

u64 floor_log2(u64 v) { return 63 - static_cast<u64>(std::countl_zero(v)); }

SegmentHeader* header_at(u64 h) { return reinterpret_cast<SegmentHeader*>(h); }

// The first page entry holds the size of the whole mapping, not of a block inside it. Unmapping,
// binning and the usable size all depend on it.
u64 mapping_size_of(const SegmentHeader* h) { return h->pages[0].block_size; }

SegmentHeader* pop_top(HugeSubBin& sub) { return locked_pop(sub.lock, sub.stack); }

// The two counts are read separately, so under concurrency the sum is only an estimate.
u64 bin_count(const HugeBin& bin) {
  return bin.lower.stack.count.load(std::memory_order_relaxed) + bin.upper.stack.count.load(std::memory_order_relaxed);
}

// A header read from below a block must be 2 MiB aligned and lie within 2 MiB above
// its mapping's start; anything else is corrupted state.
SegmentHeader* checked_header(u64 h) {
  // Tested before the header is read, so a null or misaligned value is not dereferenced.
  if (h == 0 || (h & (core::kSegmentSize - 1)) != 0) core::fail_fast();
  SegmentHeader* hdr = header_at(h);
  const u64 r = hdr->mapping_base;
  if (r == 0 || r > h || h - r >= core::kSegmentSize) core::fail_fast();
  return hdr;
}

void release_chain(SegmentHeader* chain) {
  while (chain != nullptr) {
    // The link lives in the header inside the mapping, so it must be read before the unmap.
    SegmentHeader* next = chain_next(chain);
    core::unmap_counted(chain->mapping_base, mapping_size_of(chain));
    chain = next;
  }
}

}  // namespace

HugeShard& huge_shard(unsigned shard) { return g_huge[core::checked_index(shard, kShardCount)]; }

// Returns nothing for a zero or too large size and for an alignment that is not a power of two up
// to the segment size. The extra segment size leaves room to move the header up to a 2 MiB
// boundary, and the larger of `align` and the header gap leaves room to place the user address
// after it.
std::optional<u64> huge_mapping_size(u64 size, u64 align) {
  constexpr u64 kLimit = u64{1} << 63;
  if (size == 0 || size >= kLimit) return std::nullopt;
  if (align == 0 || (align & (align - 1)) != 0 || align > core::kSegmentSize) return std::nullopt;
  const u64 m = size + (align > kHugeHeaderGap ? align : kHugeHeaderGap) + core::kSegmentSize;
  if (m >= kLimit) return std::nullopt;
  return m;
}

unsigned huge_start_bin(u64 m) {
  if (m > kHugeRetainMax) return kHugeBinCount - 1;
  return huge_bin_of(m);
}

unsigned huge_bin_of(u64 m) {
  if (m <= (u64{16} << 10)) return 0;
  // Bin b holds sizes above 8 KiB << b up to twice that; the m - 1 puts an exact power of two in
  // the bin below. 32 KiB gives floor_log2(32767) - 13 = 1, and one byte more gives 2.
  return static_cast<unsigned>(floor_log2(m - 1) - 13);
}

// Splits a bin at 1.5 times its base, in integers. A 3 MiB mapping is in bin 8 with base 2 MiB,
// and 6 <= 6 puts it in the lower half.
bool huge_in_lower_sub_bin(u64 m, unsigned b) { return 2 * m <= 3 * bin_base(b); }

// First-fit search from the top of one stack. With 3.2, 3.4 and 3.8 MiB stacked and m = 3.5 MiB,
// the first two are set aside, the third is returned, and the two go back in their old order.
// While set aside they are invisible to other threads. Only the sub-bin's bytes are adjusted here;
// the shard totals are left to the caller.
SegmentHeader* huge_bin_take_fit(HugeBin& bin, u64 m, bool lower) {
  HugeSubBin& sub = lower ? bin.lower : bin.upper;
  SegmentHeader* chain_first = nullptr;
  SegmentHeader* chain_last = nullptr;
  u64 chain_len = 0;
  u64 chain_bytes = 0;
  SegmentHeader* found = nullptr;
  for (;;) {
    SegmentHeader* h = pop_top(sub);
    if (h == nullptr) break;
    const u64 size = mapping_size_of(h);
    sub.bytes.fetch_sub(size, std::memory_order_relaxed);
    if (size >= m) {
      found = h;
      break;
    }
    // Too small: keep it aside in pop order and put it back on top afterwards.
    if (chain_last != nullptr) {
      chain_last->stack_link = reinterpret_cast<u64>(h);
    } else {
      chain_first = h;
    }
    chain_last = h;
    chain_len += 1;
    chain_bytes += size;
  }
  if (chain_first != nullptr) {
    // Undoes the subtractions made for the skipped mappings, so the net change is the size of the
    // returned one.
    sub.bytes.fetch_add(chain_bytes, std::memory_order_relaxed);
    spin_lock(sub.lock);
    stack_push_chain(sub.stack, chain_first, chain_last, chain_len);
    spin_unlock(sub.lock);
  }
  return found;
}

SegmentHeader* huge_pool_pop(u64 m, unsigned shard_index, unsigned b0) {
  HugeShard& shard = huge_shard(shard_index);
  // Cheap way out for an empty shard, without taking a lock. If a concurrent free is missed here,
  // the search just goes on elsewhere.
  if (shard.mapping_count.load(std::memory_order_relaxed) == 0) return nullptr;
  for (unsigned b = b0; b < kHugeBinCount; ++b) {
    HugeBin& bin = shard.bins[b];
    if (bin_count(bin) == 0) continue;
    SegmentHeader* h = nullptr;
    if (b == b0) {
      // When m is in the upper half, no lower entry can be large enough, so that stack is skipped.
      if (huge_in_lower_sub_bin(m, b)) h = huge_bin_take_fit(bin, m, true);
      if (h == nullptr) h = huge_bin_take_fit(bin, m, false);
    } else {
      // Every mapping of a higher bin is larger than M: take the top.
      HugeSubBin* from = &bin.lower;
      h = pop_top(bin.lower);
      if (h == nullptr) {
        from = &bin.upper;
        h = pop_top(bin.upper);
      }
      if (h != nullptr) from->bytes.fetch_sub(mapping_size_of(h), std::memory_order_relaxed);
    }
    if (h != nullptr) {
      shard.mapping_count.fetch_sub(1, std::memory_order_relaxed);
      shard.byte_total.fetch_sub(mapping_size_of(h), std::memory_order_relaxed);
      return h;
    }
  }
  return nullptr;
}

void* huge_allocate(u64 size, u64 align) {
  const std::optional<u64> mapping = huge_mapping_size(size, align);
  if (!mapping) return nullptr;
  const u64 m = *mapping;
  const core::u32 node = core::thread_numa_node();
  const unsigned s = node & (kShardCount - 1);
  SegmentHeader* hdr = nullptr;
  // Retained mappings are at most 16 MiB, so a larger request cannot find one.
  if (m <= kHugeRetainMax) {
    // Each shard is tried once, beginning at s and wrapping around. The masks rely on
    // `kShardCount` being a power of two.
    const unsigned b0 = huge_start_bin(m);
    for (unsigned k = 0; k < kShardCount && hdr == nullptr; ++k) hdr = huge_pool_pop(m, (s + k) & (kShardCount - 1), b0);
  }
  if (hdr == nullptr) {
    const u64 r = core::map_new(m);
    if (r == 0) return nullptr;
    const std::optional<core::SegmentLayout> layout = core::segment_header_init(r, node);
    if (!layout) {
      core::unmap_counted(r, m);
      return nullptr;
    }
    hdr = header_at(layout->segment);
    // Recorded once for the life of the mapping. A reused mapping keeps its own size, which may be
    // larger than the m asked for.
    hdr->pages[0].block_size = m;
  }
  const u64 h = reinterpret_cast<u64>(hdr);
  u64 gap_end = 0;
  u64 user = 0;
  u64 user_end = 0;
  bool overflow = __builtin_add_overflow(h, kHugeHeaderGap, &gap_end);
  // Adding align - 1 and then clearing the low bits rounds up: with align = 4096, an offset of
  // 5000 becomes 8192. Overflow is collected across the steps and tested once.
  overflow = overflow || __builtin_add_overflow(gap_end, align - 1, &user);
  user &= ~(align - 1);
  overflow = overflow || __builtin_add_overflow(user, size, &user_end);
  if (overflow || user_end > ~u64{0} - kHugeHeaderGap + 1) {
    core::unmap_counted(hdr->mapping_base, m);
    return nullptr;
  }
  // Nothing reads the request size back, so a size of 4 GiB or more is kept saturated;
  // the mapping size in `block_size` stays exact.
  hdr->pages[0].used = static_cast<core::u32>(std::min<u64>(size, UINT32_MAX));
  *reinterpret_cast<u64*>(user - 8) = h;
  // The eight bytes below this address now hold the header address, which `mapping_release` reads
  // when it is not given a header.
  return reinterpret_cast<void*>(user);
}

void* huge_allocate_direct(u64 size, u64 align) { return huge_allocate(size, align); }

// True when the mapping was retained, otherwise the answer of the unmap; false for a null address
// without a header. A header that fails the checks ends in `fail_fast`.
bool mapping_release(u64 user, std::optional<u64> header) {
  u64 h = 0;
  if (header) {
    h = *header;
  } else {
    if (user == 0) return false;
    h = *reinterpret_cast<const u64*>(user - 8);
  }
  SegmentHeader* hdr = checked_header(h);
  const u64 m = mapping_size_of(hdr);
  if (m <= kHugeRetainMax) {
    HugeShard& shard = g_huge[shard_of(hdr)];
    const unsigned b = huge_bin_of(m);
    HugeBin& bin = shard.bins[b];
    HugeSubBin& sub = huge_in_lower_sub_bin(m, b) ? bin.lower : bin.upper;
    // Both limits are read before the lock; racing frees may overshoot them briefly.
    if (bin_count(bin) <= kHugeBinMaxCount && sub.bytes.load(std::memory_order_relaxed) + m <= kHugeSubBinMaxBytes) {
      // Counted before the push, because a thread that pops the mapping at once subtracts its
      // size; the other order could wrap the counter.
      sub.bytes.fetch_add(m, std::memory_order_relaxed);
      locked_push(sub.lock, sub.stack, hdr);
      shard.mapping_count.fetch_add(1, std::memory_order_relaxed);
      shard.byte_total.fetch_add(m, std::memory_order_relaxed);
      return true;
    }
  }
  return core::unmap_counted(hdr->mapping_base, m);
}

void huge_pool_drain() {
  for (HugeShard& shard : g_huge) {
    for (HugeBin& bin : shard.bins) {
      u64 lower_count = 0;
      u64 upper_count = 0;
      // Each lock is held only to detach the stack as a whole; the unmapping happens afterwards,
      // outside the locks.
      spin_lock(bin.lower.lock);
      SegmentHeader* lower = stack_detach(bin.lower.stack, lower_count);
      spin_unlock(bin.lower.lock);
      spin_lock(bin.upper.lock);
      SegmentHeader* upper = stack_detach(bin.upper.stack, upper_count);
      spin_unlock(bin.upper.lock);
      const u64 lower_bytes = bin.lower.bytes.exchange(0, std::memory_order_relaxed);
      const u64 upper_bytes = bin.upper.bytes.exchange(0, std::memory_order_relaxed);
      shard.mapping_count.fetch_sub(lower_count, std::memory_order_relaxed);
      release_chain(lower);
      shard.mapping_count.fetch_sub(upper_count, std::memory_order_relaxed);
      release_chain(upper);
      shard.byte_total.fetch_sub(lower_bytes + upper_bytes, std::memory_order_relaxed);
    }
  }
}

// Measures from the user address to the end of the mapping, so the result can exceed the requested
// size. In a 5 MiB mapping with the user address 2 MiB above its start, it is 3 MiB.
u64 huge_usable_size(u64 user, u64 header) {
  const SegmentHeader* hdr = header_at(header);
  u64 end = 0;
  if (__builtin_add_overflow(hdr->mapping_base, mapping_size_of(hdr), &end)) {
    base::stop("raw_alloc_ptr + huge_size overflowed the address space");
  }
  if (end < user) base::stop("user_ptr is outside the mapping interval");
  return end - user;
}

}  // namespace ossary::arena
