/*
 * Throws the text as a Stop, so control never returns.
 */
#include "base/stop.hpp"

namespace base {

void stop(std::string message) { throw Stop{std::move(message)}; }

}  // namespace base
