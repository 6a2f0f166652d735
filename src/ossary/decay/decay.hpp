#pragma once
// Giving retained memory back to the OS: the background thread "ossary-decay" (only
// with a purge cadence configured) and the release of everything pooled, which
// segment creation also uses as a last resort.
#include <cstdint>

namespace ossary::decay {

using u64 = std::uint64_t;

// Starts the decay thread once per process when the cadence is non-zero. A failed
// start stops with "Failed to spawn ossary-decay thread: <system error>".
void decay_thread_start();
bool decay_thread_started();

// One pass: re-examine the abandoned segments (empty ones go back to the pool or the
// OS), then release everything pooled.
void purge_pass();

// Releases every pooled free segment and every retained huge mapping.
void arena_release_pooled();

// The interval after a pass, from the one before it, the cadence and the decommitted
// byte counter read before and after the pass. Saturating arithmetic.
u64 next_interval(u64 interval, u64 cadence, u64 decommitted_before, u64 decommitted_after);

}  // namespace ossary::decay
