#pragma once
// The summation order of the sparse products on both backends. An output's products
// are taken in segments of kSparseSegment stored entries, one invocation (thread) per
// segment; within a segment they are summed in blocks of kSparseBlock, each block's
// running sum added to the segment's in order. A row with several segments leaves one
// partial per segment, and the partials are added up the same way (segments of
// partials, blocks within them) pass after pass until one value per output is left.
// The rounding error of an output therefore grows with block + segment / block per
// level, not with the row's length, and both backends round alike.
#include <algorithm>
#include <cstdint>

namespace dravent_core::domain {

inline constexpr std::uint32_t kSparseSegment = 8192;
inline constexpr std::uint32_t kSparseBlock = 256;

// Segments that cover a row of `longest_row` entries: at least 1.
constexpr std::uint64_t sparse_segments(std::uint64_t longest_row) {
  return std::max<std::uint64_t>(1, longest_row / kSparseSegment + (longest_row % kSparseSegment != 0 ? 1 : 0));
}

// Loop iterations of one invocation over `entries` (at most a segment): the entries
// and the blocks.
constexpr std::uint64_t sparse_segment_trips(std::uint64_t entries) {
  const std::uint64_t n = std::min<std::uint64_t>(entries, kSparseSegment);
  return n + n / kSparseBlock + (n % kSparseBlock != 0 ? 1 : 0);
}

}  // namespace dravent_core::domain
