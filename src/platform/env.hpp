#pragma once
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable, or nothing when it is unset.
std::optional<std::string> env_var(const char* name);

}  // namespace platform
