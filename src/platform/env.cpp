/*
 * Copies an environment variable out; set but empty gives an empty string.
 */
#include "platform/env.hpp"

#include <cstdlib>

namespace platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace platform
