#pragma once
// The id of the calling process. Device objects remember the process that made them:
// after a fork the child shares their memory but not the driver threads behind them.
#include <cstdint>

namespace platform {

// The OS process id of the calling process. Cached; a child made by fork() sees its own
// id from the moment fork() returns in it.
std::uint32_t current_process_id();

}  // namespace platform
