#pragma once
// Storage for a process-wide value that is constructed once and never destroyed, so
// that releases running during static destruction can still use it.
#include <utility>

namespace dravent_cuda::infrastructure {

template <typename T>
union Immortal {
  T value;
  template <typename... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() {}
};

}  // namespace dravent_cuda::infrastructure
