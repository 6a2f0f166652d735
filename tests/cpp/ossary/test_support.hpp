#pragma once
// Helpers shared by the allocator suites.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ossary/config/config.hpp"
#include "ossary/core/segment.hpp"
#include "ossary/ossary.hpp"

namespace ossary_test {

using ossary::core::u64;

inline u64 addr(const void* p) { return reinterpret_cast<u64>(p); }

inline ossary::core::SegmentHeader* segment_of(const void* p) { return ossary::core::segment_of(addr(p)); }

inline ossary::core::PageDescriptor* page_of(const void* p) {
  return &segment_of(p)->pages[ossary::core::page_index_of(addr(p))];
}

// Sets the per-shard cap on retained segments as OSSARY_MAX_RETAINED_SEGMENTS would.
inline void set_retained_cap(const char* value) {
  ossary::config::config_run([value](const char* name) -> std::optional<std::string> {
    if (std::strcmp(name, "OSSARY_MAX_RETAINED_SEGMENTS") == 0) return std::string(value);
    return std::nullopt;
  });
}

// Runs `fn` on a new thread and waits for it, thread-exit destructors included.
template <typename Fn>
void on_new_thread(Fn&& fn) {
  std::thread t(std::forward<Fn>(fn));
  t.join();
}

// Two blocks of `size` from a thread that has exited since, so their segment waits
// unowned on an abandoned stack.
inline std::pair<void*, void*> blocks_of_exited_thread(std::size_t size) {
  std::pair<void*, void*> blocks;
  on_new_thread([&] {
    blocks.first = ossary::ossary_alloc_aligned(size, 64);
    blocks.second = ossary::ossary_alloc_aligned(size, 64);
  });
  return blocks;
}

// Fills a block with a pattern derived from `seed`, and checks it.
inline void fill(void* p, std::size_t bytes, u64 seed) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>((seed * 131 + i * 7) & 0xFF);
}
inline bool holds(const void* p, std::size_t bytes, u64 seed) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < bytes; ++i) {
    if (b[i] != static_cast<unsigned char>((seed * 131 + i * 7) & 0xFF)) return false;
  }
  return true;
}

}  // namespace ossary_test
