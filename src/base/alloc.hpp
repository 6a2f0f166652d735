#pragma once
// A refused host allocation that says what was too large. It is still a
// std::bad_alloc, so every handler of allocation failure sees it; the Python entry
// wrappers raise MemoryError with its text ("cannot allocate 17179869184 bytes for the
// Q factor").
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class AllocationRefused : public std::bad_alloc {
 public:
  AllocationRefused(std::uint64_t count, std::uint64_t element_size, std::string_view what);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Runs `make`, which allocates `count` elements of `element_size` bytes for `what`;
// a refusal (std::bad_alloc, or std::length_error for a count beyond max_size) comes
// out as AllocationRefused naming the request.
template <typename F>
auto allocate_labelled(std::uint64_t count, std::uint64_t element_size, std::string_view what, F&& make)
    -> decltype(make()) {
  try {
    return make();
  } catch (const AllocationRefused&) {
    throw;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw AllocationRefused(count, element_size, what);
}

// `count` copies of `value`, refused as above.
template <typename T>
std::vector<T> labelled_vector(std::uint64_t count, const T& value, std::string_view what) {
  return allocate_labelled(count, sizeof(T), what, [&] {
    if (count > std::vector<T>().max_size()) throw std::bad_alloc();
    return std::vector<T>(static_cast<std::size_t>(count), value);
  });
}

}  // namespace base
