#pragma once
// AcceleratorError: the one error type of device work on every backend, plus the
// small constructors of `Dispatch` errors that device code shares.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/variant_error.hpp"
#include "nusk/error.hpp"

namespace dravent_core::domain {

// A wait deadline: whole seconds plus nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Duration&) const = default;
};

struct AdapterUnavailable {
  std::string text;
  bool operator==(const AdapterUnavailable&) const = default;
};
struct DeviceCreation {
  std::string text;
  bool operator==(const DeviceCreation&) const = default;
};
struct Allocation {
  std::string text;
  bool operator==(const Allocation&) const = default;
};
struct LengthMismatch {
  std::uint64_t host = 0;
  std::uint64_t device = 0;
  bool operator==(const LengthMismatch&) const = default;
};
struct Dispatch {
  std::string text;
  bool operator==(const Dispatch&) const = default;
};
struct Unsupported {
  std::string text;
  bool operator==(const Unsupported&) const = default;
};
struct InvalidConfiguration {
  std::string text;
  bool operator==(const InvalidConfiguration&) const = default;
};
struct Transfer {
  std::string text;
  bool operator==(const Transfer&) const = default;
};
struct Timeout {
  std::string detail;  // names the wait that expired
  Duration deadline;
  bool operator==(const Timeout&) const = default;
};

// The variant order is part of the contract (index 0..8).
struct AcceleratorError : base::VariantError<AdapterUnavailable, DeviceCreation, Allocation, LengthMismatch, Dispatch,
                                             Unsupported, InvalidConfiguration, Transfer, Timeout> {
  using VariantError::VariantError;
  bool operator==(const AcceleratorError&) const = default;
};

template <typename T>
using AccelResult = std::expected<T, AcceleratorError>;

// Shorthand for returning an error from an AccelResult-returning function.
inline std::unexpected<AcceleratorError> fail(AcceleratorError e) { return std::unexpected(std::move(e)); }

// Display text, as Python's RuntimeError carries it.
std::string to_string(const AcceleratorError& e);
// Diagnostic form, as stop messages carry it: `Dispatch("...")`.
std::string debug_string(const AcceleratorError& e);
// "30s", "1.5s", "250ms", "1.5µs" (U+00B5, UTF-8), "999ns", "0ns".
std::string format_duration(Duration d);

// The `Dispatch` error with the given text.
inline AcceleratorError dispatch_error(std::string text) { return Dispatch{std::move(text)}; }

// `Dispatch` "layout rejected: <display text of the layout error>".
AcceleratorError layout_rejected_error(nusk::NuskError err);

// Kernel fields are 32 bits wide; a value that does not fit names its field:
// "<label> <value> exceeds i32 range" / "<label> <value> exceeds u32 range".
AccelResult<std::int32_t> narrow_to_i32(std::int64_t value, std::string_view label);
AccelResult<std::uint32_t> narrow_to_u32(std::uint64_t value, std::string_view label);

// "<operation> is undefined for empty axis <axis>" when the reduced axis has no elements.
AccelResult<void> require_nonempty_axis(std::uint64_t axis_len, std::string_view operation, std::uint64_t axis);

}  // namespace dravent_core::domain
