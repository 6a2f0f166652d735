#pragma once
// Call-stack capture for the allocation profiler.
#include <cstddef>
#include <cstdint>

namespace platform {

// Records up to `max_frames` instruction pointers of the calling thread, innermost
// first; the first is inside this routine. The walk ends early where no unwind data
// is found. Returns the number recorded.
std::size_t capture_stack(std::uint64_t* frames, std::size_t max_frames);

}  // namespace platform
