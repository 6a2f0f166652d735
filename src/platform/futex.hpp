#pragma once
// Blocking on a 32-bit word (Linux futex, process-private), the counterpart of
// WaitOnAddress / WakeByAddressSingle / WakeByAddressAll, and a processor yield.
#include <atomic>
#include <cstdint>

namespace platform {

// Sleeps while `word` holds `expected`. Returns on a wake, on a value change
// observed before sleeping, or spuriously: callers re-check their condition.
void futex_wait(const std::atomic<std::uint32_t>& word, std::uint32_t expected);

// Wakes at most one thread sleeping on `word`; true when one was woken.
bool futex_wake_one(const std::atomic<std::uint32_t>& word);

// Wakes every thread sleeping on `word`.
void futex_wake_all(const std::atomic<std::uint32_t>& word);

// Gives the rest of the time slice to another ready thread.
void yield_thread();

// Blocks the calling thread for good; it ends only with the process.
[[noreturn]] void park_thread_forever();

}  // namespace platform
