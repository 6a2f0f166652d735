#pragma once
// The id of the calling process. Device objects remember the process that made them:
// after a fork the child shares their memory but not the driver threads behind them.
#include <cstdint>

namespace platform {

// The OS process id of the calling process. Cached; a child made by fork() sees its own
// id from the moment fork() returns in it.
std::uint32_t current_process_id();

// Handlers run by fork(): `prepare` in the forking thread before the fork, then `parent`
// and `child` in each process after it (null for none). In the child only the forking
// thread exists, so a lock another thread held at the fork would stay held there for
// good: a library takes its locks in `prepare` and releases them in `parent` and
// `child`. False when the handlers could not be registered.
bool on_fork(void (*prepare)(), void (*parent)(), void (*child)());

// The process that made a driver object, recorded when the object is made. A child made
// by fork() inherits the object's memory but not the driver threads and state behind it.
struct OwningProcess {
  std::uint32_t pid = current_process_id();
  bool is_current() const { return pid == current_process_id(); }
};

}  // namespace platform
