#include "platform/futex.hpp"

#include <cerrno>
#include <climits>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t),
              "the futex word must be the atomic's own storage");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

long futex(const std::atomic<std::uint32_t>& word, int op, std::uint32_t value) {
  // The kernel reads the word itself; it never writes it.
  auto* addr = const_cast<std::atomic<std::uint32_t>*>(&word);
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(addr), op | FUTEX_PRIVATE_FLAG, value,
                 nullptr, nullptr, 0);
}

}  // namespace

void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  // EAGAIN (value changed) and EINTR both mean "look again", which every caller does.
  futex(word, FUTEX_WAIT, expected);
}

bool futex_wake_one(const std::atomic<std::uint32_t>& word) {
  return futex(word, FUTEX_WAKE, 1) > 0;
}

void futex_wake_all(const std::atomic<std::uint32_t>& word) {
  futex(word, FUTEX_WAKE, INT_MAX);
}

void yield_thread() { sched_yield(); }

void park_thread_forever() {
  // Nobody ever wakes this word; spurious returns go back to sleep.
  static const std::atomic<std::uint32_t> never{0};
  for (;;) futex_wait(never, 0);
}

}  // namespace platform
