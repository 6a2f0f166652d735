#pragma once
// For tests of vectors that start uninitialised: dirty the heap where the next block
// comes from, so an element nobody wrote shows as 0xA5 bytes (or allocator
// bookkeeping) instead of a lucky zero.
#include <cstddef>
#include <cstring>
#include <memory>

namespace test_support {

// Keeps the dirtying block and its fill from being optimised away.
inline unsigned char* volatile dirty_block = nullptr;

// Leaves `bytes` of freed heap memory full of 0xA5 bytes, where the next block of that
// size most likely comes from.
inline void dirty_heap(std::size_t bytes) {
  std::unique_ptr<unsigned char[]> block(new unsigned char[bytes]);
  std::memset(block.get(), 0xA5, bytes);
  dirty_block = block.get();
}

}  // namespace test_support
