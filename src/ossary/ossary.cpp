#include "ossary/ossary.hpp"

#include <cstdlib>

namespace ossary {

void* ossary_alloc_aligned(std::size_t size, std::size_t align) {
  if (size == 0 || align == 0 || (align & (align - 1)) != 0) return nullptr;
  std::size_t bytes = size < align ? align : size;
  bytes = (bytes + align - 1) & ~(align - 1);
  return std::aligned_alloc(align, bytes);
}

void ossary_deallocate(void* ptr, std::size_t, std::size_t) { std::free(ptr); }

}  // namespace ossary
