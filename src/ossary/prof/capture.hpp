#pragma once
// Call-stack capture for sampled allocations.
#include <cstddef>
#include <cstdint>

namespace ossary::prof {

inline constexpr std::size_t kMaxFrames = 32;

// Records the calling thread's stack, innermost first, at most kMaxFrames frames,
// under the process-wide stack-walk lock (which a thread already holding it does not
// take again). Returns the number of frames.
std::size_t capture_stack_frames(std::uint64_t (&frames)[kMaxFrames]);

}  // namespace ossary::prof
