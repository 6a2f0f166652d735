#include "ossary/ossary.hpp"

#include "ossary/arena/huge_pool.hpp"
#include "ossary/local/heap.hpp"
#include "ossary/local/stats.hpp"
#include "ossary/prof/sampler.hpp"

namespace ossary {

void* ossary_alloc_aligned(std::size_t size, std::size_t align) {
  if (align == 0 || (align & (align - 1)) != 0) return nullptr;
  const std::uint64_t bytes = size > align ? size : align;
  void* block = nullptr;
  if (const std::optional<std::size_t> c = core::size_class_for(bytes, align)) {
    // Fast path without locks: the current page of the class on this thread's heap.
    local::ThreadHeap* h = local::thread_heap_slot;
    if (h != nullptr && h->busy == 0) {
      if (core::PageDescriptor* p = h->available[*c]) {
        std::uint64_t b = local::page_take_block(p);
        if (b == 0 && local::remote_pending(p)) b = local::take_after_collect(h, p);
        if (b != 0) {
          local::alloc_stats_record(*c, bytes);
          block = reinterpret_cast<void*>(b);
        }
      }
    }
    if (block == nullptr) block = local::ossary_allocate(*c, bytes, align, h);
  } else {
    block = arena::huge_allocate_direct(bytes, align);
  }
  if (block != nullptr) prof::prof_allocation_hook(reinterpret_cast<std::uint64_t>(block), size);
  return block;
}

void ossary_deallocate(void* ptr, std::size_t align, std::size_t size) { local::ossary_deallocate(ptr, align, size); }

}  // namespace ossary
