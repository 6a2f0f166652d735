#pragma once
// Clocks: wall time since the Unix epoch, and sleeping on the monotonic clock.
#include <cstdint>
#include <optional>

namespace platform {

// Nanoseconds since the Unix epoch, or nothing when the clock reads before it.
std::optional<std::uint64_t> epoch_nanoseconds();

// Sleeps until `ms` milliseconds have passed on the monotonic clock, measured from the
// call; an early wake-up sleeps for the remainder.
void sleep_ms_monotonic(std::uint64_t ms);

}  // namespace platform
