#pragma once
// UTF-8 checks for the texts NVRTC hands back: its log is shown with invalid
// sequences replaced, its PTX must be valid as it stands.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravent_cuda::infrastructure {

struct Utf8Error {
  std::size_t valid_up_to = 0;            // bytes before the first invalid sequence
  std::optional<std::size_t> error_len;   // its length, or none when the text ends inside it
};

// The first invalid sequence, or none when `text` is valid UTF-8.
std::optional<Utf8Error> utf8_first_error(std::string_view text);
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string describe(const Utf8Error& error);
// `text` with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace dravent_cuda::infrastructure
