#include "platform/process.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

// 0 until first asked. getpid is a system call and releases ask on every drop, so the
// id is kept; a fork handler clears it in the child before fork() returns there.
std::atomic<std::uint32_t> cached_pid{0};

void forget_pid_in_child() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

bool on_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child) == 0;
}

std::uint32_t current_process_id() {
  // Registered on first use, not at load time. Without the handler nothing is cached.
  static const bool fork_handler_registered = on_fork(nullptr, nullptr, &forget_pid_in_child);
  std::uint32_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  pid = static_cast<std::uint32_t>(::getpid());
  if (fork_handler_registered) cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

}  // namespace platform
