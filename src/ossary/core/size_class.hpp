#pragma once
// The 52 small-block size classes and the class lookup.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace ossary::core {

using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr std::size_t kSizeClassCount = 52;
inline constexpr std::uint64_t kMaxSmallSize = 16384;
inline constexpr std::uint64_t kPageSize = std::uint64_t{64} << 10;

namespace detail {

constexpr std::array<std::uint32_t, kSizeClassCount> make_class_bytes() {
  std::array<std::uint32_t, kSizeClassCount> out{};
  // (first class, first size, step) of each run of equally spaced classes.
  struct Run { std::size_t first; std::uint32_t size; std::uint32_t step; std::size_t count; };
  constexpr Run runs[] = {{0, 16, 16, 8}, {8, 160, 32, 12}, {20, 640, 128, 12},
                          {32, 2560, 512, 12}, {44, 9216, 1024, 8}};
  for (const Run& r : runs) {
    for (std::size_t k = 0; k < r.count; ++k) out[r.first + k] = r.size + r.step * static_cast<std::uint32_t>(k);
  }
  return out;
}

}  // namespace detail

// Block size of each class, in bytes.
inline constexpr std::array<std::uint32_t, kSizeClassCount> SIZE_CLASS_BYTES = detail::make_class_bytes();

// Blocks per 64 KiB page of each class.
inline constexpr std::array<std::uint32_t, kSizeClassCount> SIZE_CLASS_CAPACITY = [] {
  std::array<std::uint32_t, kSizeClassCount> out{};
  for (std::size_t c = 0; c < kSizeClassCount; ++c) out[c] = static_cast<std::uint32_t>(kPageSize / SIZE_CLASS_BYTES[c]);
  return out;
}();

// Entry i is the smallest class whose size is at least 16 * i.
inline constexpr std::array<std::uint8_t, 1025> SIZE_CLASS_INDEX = [] {
  std::array<std::uint8_t, 1025> out{};
  std::size_t c = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    while (SIZE_CLASS_BYTES[c] < 16 * i) ++c;
    out[i] = static_cast<std::uint8_t>(c);
  }
  return out;
}();

// Bit c is set when class c's size is a multiple of 64, so its blocks are 64-aligned.
inline constexpr std::uint64_t kClassesAligned64 = [] {
  std::uint64_t mask = 0;
  for (std::size_t c = 0; c < kSizeClassCount; ++c) {
    if (SIZE_CLASS_BYTES[c] % 64 == 0) mask |= std::uint64_t{1} << c;
  }
  return mask;
}();

inline constexpr std::size_t kNoSizeClass = kSizeClassCount;

// size_class_for as a plain index, kNoSizeClass for none: what the allocation's fast path
// uses, where an optional would be kept in memory.
//
// Written without a branch on the alignment. Raising r to a multiple of an alignment of
// at most 16 leaves (r + 15) / 16 as it was, and every class size is a multiple of 16, so
// the raise and the final test change nothing there. A raised r stays within 16 KiB,
// itself a multiple of every alignment up to r.
constexpr std::size_t size_class_index_for(std::uint64_t size, std::uint64_t align) {
  std::uint64_t r = size > align ? size : align;
  if (r > kMaxSmallSize) return kNoSizeClass;
  r = (r + align - 1) & ~(align - 1);
  const std::size_t c = SIZE_CLASS_INDEX[(r + 15) / 16];
  // A mask, not a remainder: align is a power of two, and a division would be the
  // costliest step of the allocation's fast path.
  if ((SIZE_CLASS_BYTES[c] & (align - 1)) != 0) return kNoSizeClass;
  return c;
}

// The class that serves `size` bytes at `align` (size > 0, align a power of two), or
// nothing when the request is huge or no class size is a multiple of the alignment.
constexpr std::optional<std::size_t> size_class_for(std::uint64_t size, std::uint64_t align) {
  const std::size_t c = size_class_index_for(size, align);
  if (c == kNoSizeClass) return std::nullopt;
  return c;
}

// The class of a formatted page's block size.
constexpr std::size_t class_of_block_size(std::uint64_t block_size) {
  return SIZE_CLASS_INDEX[(block_size + 15) / 16];
}

}  // namespace ossary::core
