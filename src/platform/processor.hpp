#pragma once
// Where the calling thread runs and who it is: processor and NUMA node, OS thread id,
// and the spin-wait hint.
#include <cstdint>

namespace platform {

struct ProcessorNode {
  bool valid = false;       // the query succeeded and both numbers are in range
  std::uint32_t processor = 0;
  std::uint32_t node = 0;
};

// How many processors the calling thread may run on (its affinity mask), at least 1.
std::uint32_t usable_processors();

// The processor the calling thread runs on and that processor's NUMA node. Valid only
// when the query succeeds with processor < 32768 and node < 1024.
ProcessorNode current_processor_node();

namespace detail {
// A value no thread id takes (ids are positive 32-bit numbers), and 0 is the owner of
// nothing in the allocator, so neither may stand for "not asked yet".
inline constexpr std::uint64_t kThreadIdUnknown = ~std::uint64_t{0};
// kThreadIdUnknown until the thread's first query. Trivially destructible, so thread-exit
// destructors can still read it.
extern constinit thread_local std::uint64_t cached_thread_id;
std::uint64_t query_thread_id();
}  // namespace detail

// The OS id of the calling thread (never 0). Cached per thread after the first call;
// inline because the allocator asks on every free.
inline std::uint64_t current_thread_id() {
  const std::uint64_t id = detail::cached_thread_id;
  return id != detail::kThreadIdUnknown ? id : detail::query_thread_id();
}

// The calling thread's id if it was already asked for on this thread, else a value that
// equals no id and no stored owner (not even an empty one): a fast path can compare with
// it and leave the first query to its slow path.
inline std::uint64_t current_thread_id_if_known() { return detail::cached_thread_id; }

// The processor's spin-wait hint, for busy loops on a lock word.
inline void cpu_pause() { __builtin_ia32_pause(); }

}  // namespace platform
