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

std::uint64_t current_thread_id() {
  // gettid is a system call; the allocator asks on every free, so keep it per thread.
  // Trivially destructible, so it is safe to read from thread-exit destructors.
  static thread_local std::uint64_t cached = 0;
  if (cached == 0) cached = static_cast<std::uint64_t>(::gettid());
  return cached;
}

}  // namespace platform
