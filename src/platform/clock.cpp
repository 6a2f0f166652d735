/*
 * Reads the wall clock as nanoseconds since the Unix epoch, and sleeps on the monotonic clock,
 * which setting the system time does not move.
 */
#include "platform/clock.hpp"

#include <cerrno>
#include <ctime>

namespace platform {

std::optional<std::uint64_t> epoch_nanoseconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void sleep_ms_monotonic(std::uint64_t ms) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const std::uint64_t secs = ms / 1000;
  const long nanos = static_cast<long>(ms % 1000) * 1000000L;
  // Far-future deadlines are clamped; the sleep is then simply very long.
  constexpr std::uint64_t kMaxSecs = std::uint64_t{1} << 40;
  deadline.tv_sec += static_cast<time_t>(secs < kMaxSecs ? secs : kMaxSecs);
  deadline.tv_nsec += nanos;
  // Carries into seconds: 700000000 ns plus 500 ms becomes one second and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_nsec -= 1000000000L;
    deadline.tv_sec += 1;
  }
  // The deadline is absolute, so resuming after a signal does not lengthen the sleep.
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace platform
