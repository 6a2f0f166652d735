#pragma once
// HostVector: a std::vector whose resize(n) and vector(n) leave trivial elements
// uninitialised, for host buffers that a copy fills completely right after (the
// downloads). Everything else behaves as std::vector: an explicit value, push_back,
// insert and assign still initialise.
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

template <typename T, typename Inner = std::allocator<T>>
class DefaultInitAllocator : public Inner {
  using Traits = std::allocator_traits<Inner>;

 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };

  using Inner::Inner;
  DefaultInitAllocator() = default;
  template <typename U, typename I>
  DefaultInitAllocator(const DefaultInitAllocator<U, I>& other) : Inner(static_cast<const I&>(other)) {}

  // Without arguments: default-initialisation, which for a trivial U writes nothing.
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<Inner&>(*this), p, std::forward<Args>(args)...);
  }
};

template <typename T>
using HostVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace base
