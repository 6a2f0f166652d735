/*
 * Asks the system where the calling thread may run, where it runs now and what its id is; only the
 * id is cached.
 */
#include "platform/processor.hpp"

#include <sched.h>
#include <unistd.h>

namespace platform {

std::uint32_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint32_t>(count);
  }
  // Reached when the affinity query fails, for instance when the kernel's mask is larger than
  // cpu_set_t.
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1u;
}

ProcessorNode current_processor_node() {
  unsigned cpu = 0;
  unsigned node = 0;
  if (::getcpu(&cpu, &node) != 0) return {};
  // Out-of-range numbers give the same result as a failed query: valid stays false.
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
