#pragma once
// AlignedVec: a fixed-capacity f32 buffer whose block starts on a 64-byte boundary,
// taken from the aligned allocator and given back to it on drop. No growth, no
// reallocation, no zero fill and no copy: the user sets `len` and writes every
// element below it before reading.
//
// The vector owns its block; it is move-only and its destructor drops it, so a stop
// unwinding out of the user's code still returns the block.
#include <cstdint>
#include <span>

namespace pavik_simd_core::vec {

struct AlignedVec {
  // 64-byte aligned when cap > 0; the placeholder address 4 (never dereferenced) for a
  // vector made empty, null after a drop.
  float* data = nullptr;
  std::uint64_t len = 0;
  std::uint64_t cap = 0;
  std::uint32_t align = 64;

  AlignedVec() = default;
  AlignedVec(AlignedVec&& other) noexcept;
  AlignedVec& operator=(AlignedVec&& other) noexcept;
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;
  ~AlignedVec();

  std::span<float> as_span() { return {data, static_cast<std::size_t>(len)}; }
  std::span<const float> as_span() const { return {data, static_cast<std::size_t>(len)}; }
};

// Capacity n, length 0, alignment 64. n = 0 makes no allocator call. n >= 2^62 stops
// with "Capacity overflow"; 4n > 2^63 - 64 stops with
// "align is power-of-2, size validated by checked_mul: LayoutError". When the
// allocator has no block, the process ends through the out-of-memory handler.
AlignedVec aligned_vec_allocate(std::uint64_t n);

// Gives the block back (from any thread) and leaves the vector empty; a second drop
// does nothing.
void aligned_vec_drop(AlignedVec& v);

}  // namespace pavik_simd_core::vec
