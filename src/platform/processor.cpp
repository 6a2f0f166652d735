#include "platform/processor.hpp"

#include <sched.h>
#include <unistd.h>

namespace platform {

ProcessorNode current_processor_node() {
  unsigned cpu = 0;
  unsigned node = 0;
  if (::getcpu(&cpu, &node) != 0) return {};
  if (cpu >= 32768 || node >= 1024) return {};
  return {true, cpu, node};
}

namespace detail {

constinit thread_local std::uint64_t cached_thread_id = kThreadIdUnknown;

// gettid is a system call: ask once per thread.
std::uint64_t query_thread_id() {
  cached_thread_id = static_cast<std::uint64_t>(::gettid());
  return cached_thread_id;
}

}  // namespace detail

}  // namespace platform
