#include "platform/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

// 0 until first asked. getpid is a system call and releases check it on every drop, so
// the id is kept, and a fork handler clears it in the child before fork() returns there.
std::atomic<std::uint32_t> cached_pid{0};

void forget_pid_in_child() { cached_pid.store(0, std::memory_order_relaxed); }

const bool fork_handler_registered = [] {
  return ::pthread_atfork(nullptr, nullptr, &forget_pid_in_child) == 0;
}();

}  // namespace

std::uint32_t current_process_id() {
  std::uint32_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0 && fork_handler_registered) return pid;
  pid = static_cast<std::uint32_t>(::getpid());
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace platform
