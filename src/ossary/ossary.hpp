#pragma once
// Entry points of the aligned allocator for the SIMD working buffers.
#include <cstddef>

namespace ossary {

// A block of at least `size` bytes (size > 0) starting on an `align` boundary
// (a power of two), or null when memory is exhausted. Blocks are not zeroed.
void* ossary_alloc_aligned(std::size_t size, std::size_t align);

// Gives back a block with the alignment and size it was requested with. Any thread
// may free any block; null is accepted and ignored.
void ossary_deallocate(void* ptr, std::size_t align, std::size_t size);

}  // namespace ossary
