#pragma once
// Entry points of the aligned allocator for the SIMD working buffers.
#include <cstddef>

namespace ossary {

// A block of at least `size` bytes starting on an `align` boundary (a power of two),
// or null when memory is exhausted or `align` is not a power of two. Blocks are not
// zeroed. Requests whose effective size (size raised to a multiple of align, at least
// align) is at most 16 KiB come from the calling thread's heap; larger ones get a
// mapping of their own.
void* ossary_alloc_aligned(std::size_t size, std::size_t align);

// Gives back a block with the alignment and size it was requested with. Any thread
// may free any block; null is accepted and ignored. A corrupted or doubly freed
// block ends the process.
void ossary_deallocate(void* ptr, std::size_t align, std::size_t size);

}  // namespace ossary
