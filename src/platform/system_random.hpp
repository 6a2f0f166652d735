#pragma once
// The operating system's random source (getrandom), for keys that must differ
// from run to run.
#include <cstddef>

namespace platform {

// Fills `len` bytes at `out`; false when the source cannot deliver them.
bool fill_system_random(void* out, std::size_t len);

}  // namespace platform
