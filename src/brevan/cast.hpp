#pragma once
// Byte-range reinterpretation with the two checks a safe cast needs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/stop.hpp"

namespace brevan {

enum class ByteCastError { Misaligned, LengthNotMultiple };

constexpr std::string_view to_string(ByteCastError e) {
  return e == ByteCastError::Misaligned ? "source is misaligned for the target type"
                                        : "source byte length is not a multiple of the target size";
}

// The same memory viewed as T. Misalignment or a ragged length is a caller bug and stops.
template <typename T>
std::span<const T> cast_slice(std::span<const std::byte> bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(T) != 0)
    base::stopf("cast_slice: {0}", to_string(ByteCastError::Misaligned));
  if (bytes.size() % sizeof(T) != 0) base::stopf("cast_slice: {0}", to_string(ByteCastError::LengthNotMultiple));
  return {reinterpret_cast<const T*>(bytes.data()), bytes.size() / sizeof(T)};
}

}  // namespace brevan
