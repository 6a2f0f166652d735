#pragma once
// Process-wide state that is built on first use and never destroyed: threads may
// still allocate and free while the process runs its exit handlers.
#include <new>
#include <utility>

namespace ossary::prof {

template <typename T>
class NoDestroy {
 public:
  template <typename... Args>
  explicit NoDestroy(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace ossary::prof
