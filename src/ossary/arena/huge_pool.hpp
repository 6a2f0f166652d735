#pragma once
// Huge allocations: requests the size classes do not cover get an OS mapping of their
// own, laid out behind a segment header, and freed mappings are retained in the huge
// pool (16 NUMA shards of 11 size bins) for reuse.
#include <atomic>
#include <cstdint>
#include <optional>

#include "ossary/arena/tagged_stack.hpp"

namespace ossary::arena {

inline constexpr unsigned kHugeBinCount = 11;
inline constexpr u64 kHugeHeaderGap = u64{64} << 10;          // header to block, at least
inline constexpr u64 kHugeRetainMax = u64{16} << 20;          // larger mappings are never retained
inline constexpr u64 kHugeSubBinMaxBytes = u64{128} << 20;
inline constexpr u64 kHugeBinMaxCount = 1023;                 // retained while the bin holds at most this

// Lock, stack (head and count) and byte total each on a cache line of their own.
struct HugeSubBin {
  alignas(64) std::atomic<u8> lock{0};
  alignas(64) TaggedStack stack;
  alignas(64) std::atomic<u64> bytes{0};
};

// Holds mappings of size M in (base, 2 * base], base = 8 KiB << index; the lower
// sub-bin takes M <= 1.5 * base.
struct HugeBin {
  HugeSubBin lower;
  HugeSubBin upper;
};

struct HugeShard {
  HugeBin bins[kHugeBinCount];
  alignas(64) std::atomic<u64> mapping_count{0};
  alignas(64) std::atomic<u64> byte_total{0};
};

HugeShard& huge_shard(unsigned shard);

// Mapping size of a request: size + max(64 KiB, align) + 2 MiB; nothing when the
// request is invalid (size 0 or >= 2^63, align 0, not a power of two or > 2 MiB) or
// the size reaches 2^63.
std::optional<u64> huge_mapping_size(u64 size, u64 align);
// Bin where a request of mapping size M starts its search.
unsigned huge_start_bin(u64 m);
// Bin a released mapping of size M (at most 16 MiB) is retained in.
unsigned huge_bin_of(u64 m);
// Whether a mapping of size M belongs to the lower sub-bin of bin b.
bool huge_in_lower_sub_bin(u64 m, unsigned b);

// The block address, aligned to `align`, with `size` usable bytes; null on invalid
// input or when the system refuses. The word below the block holds the header address.
void* huge_allocate(u64 size, u64 align);
// The entry of the aligned vector for buffers above 16 KiB; the same as huge_allocate.
void* huge_allocate_direct(u64 size, u64 align);
// Takes back a huge block: retained when its bin has room, released otherwise. The
// header, when not given, is read from the word below the block. False only for a
// null block without header, or when the release failed.
bool mapping_release(u64 user, std::optional<u64> header);

// A retained mapping of at least M bytes from one shard, or null.
SegmentHeader* huge_pool_pop(u64 m, unsigned shard, unsigned start_bin);
// First fit in stack order in one sub-bin; passed-over mappings go back on top in
// their old order.
SegmentHeader* huge_bin_take_fit(HugeBin& bin, u64 m, bool lower);
// Releases every retained mapping.
void huge_pool_drain();

// The usable bytes of a huge block as the profiler sees them: mapping end - block.
// Stops when the end overflows or lies below the block.
u64 huge_usable_size(u64 user, u64 header);

}  // namespace ossary::arena
