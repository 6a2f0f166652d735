#pragma once
// The id of the calling process. Device objects remember the process that made them:
// after a fork the child shares their memory but not the driver threads behind them.
#include <cstdint>

namespace platform {

// The OS process id of the calling process. Cached; a child made by fork() sees its own
// id from the moment fork() returns in it.
std::uint32_t current_process_id();

// The process that made a driver object, recorded when the object is made. A child made
// by fork() inherits the object's memory but not the driver threads and state behind it.
struct OwningProcess {
  std::uint32_t pid = current_process_id();
  bool is_current() const { return pid == current_process_id(); }
};

}  // namespace platform
