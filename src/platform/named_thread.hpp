#pragma once
// Detached background threads with a name the OS tools show.
#include <expected>
#include <functional>
#include <string>

namespace platform {

// Starts `body` on a new detached thread named `name` (at most 15 bytes are kept).
// On failure returns the system's description of the error.
std::expected<void, std::string> spawn_named_detached(const char* name, std::function<void()> body);

// The calling thread's OS name.
std::string current_thread_name();

}  // namespace platform
