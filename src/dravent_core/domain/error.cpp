/*
 * Turns device errors into text and builds the checks whose failures become `Dispatch` errors. Two
 * visitors produce the text: `Display` the readable message, `Debug` the variant name with its
 * fields, each applied by `std::visit` to the error's `kind`. The narrowing and empty-axis checks
 * hand their error back through `AccelResult`, so a caller has to test the result before using the
 * value.
 */
#include "dravent_core/domain/error.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/format.hpp"

namespace dravent_core::domain {

namespace {

// `std::visit` needs a call for every alternative, so a new error kind does not compile until both
// this visitor and `Debug` accept it.
struct Display {
  std::string operator()(const AdapterUnavailable& e) const {
    return "no compatible accelerator adapter available: " + e.text;
  }
  std::string operator()(const DeviceCreation& e) const { return "accelerator device creation failed: " + e.text; }
  std::string operator()(const Allocation& e) const { return "accelerator allocation failed: " + e.text; }
  std::string operator()(const LengthMismatch& e) const {
    return fmt::format("host length {0} does not match device buffer length {1}", e.host, e.device);
  }
  std::string operator()(const Dispatch& e) const { return "kernel dispatch failed: " + e.text; }
  std::string operator()(const Unsupported& e) const { return "operation not supported: " + e.text; }
  std::string operator()(const InvalidConfiguration& e) const { return "invalid configuration: " + e.text; }
  std::string operator()(const Transfer& e) const { return "device transfer failed: " + e.text; }
  std::string operator()(const Timeout& e) const {
    return fmt::format("device wait exceeded its {0} deadline: {1}", format_duration(e.deadline), e.detail);
  }
};

struct Debug {
  static std::string text(const char* name, const std::string& t) {
    return fmt::format("{}({})", name, base::quote_text(t));
  }
  std::string operator()(const AdapterUnavailable& e) const { return text("AdapterUnavailable", e.text); }
  std::string operator()(const DeviceCreation& e) const { return text("DeviceCreation", e.text); }
  std::string operator()(const Allocation& e) const { return text("Allocation", e.text); }
  std::string operator()(const LengthMismatch& e) const {
    // Doubled braces are fmt's escape for literal ones: host 4 and device 8 give `LengthMismatch {
    // host: 4, device: 8 }`.
    return fmt::format("LengthMismatch {{ host: {}, device: {} }}", e.host, e.device);
  }
  std::string operator()(const Dispatch& e) const { return text("Dispatch", e.text); }
  std::string operator()(const Unsupported& e) const { return text("Unsupported", e.text); }
  std::string operator()(const InvalidConfiguration& e) const { return text("InvalidConfiguration", e.text); }
  std::string operator()(const Transfer& e) const { return text("Transfer", e.text); }
  std::string operator()(const Timeout& e) const {
    return fmt::format("Timeout {{ detail: {}, deadline: {} }}", base::quote_text(e.detail),
                       format_duration(e.deadline));
  }
};

// whole + "." + the fraction's `digits` digits with trailing zeros cut; no dot for a zero fraction.
std::string with_fraction(std::uint64_t whole, std::uint64_t frac, int digits, const char* unit) {
  std::string out = fmt::format("{}", whole);
  if (frac != 0) {
    // Padding to `digits` keeps the place value: 5'000'000 of 9 digits becomes "005000000", then
    // "005", so one second more reads "1.005s"; unpadded it would read "1.5s". The width is only a
    // minimum, so `frac` must stay below 10^digits.
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

}  // namespace

std::string to_string(const AcceleratorError& e) { return std::visit(Display{}, e.kind); }
std::string debug_string(const AcceleratorError& e) { return std::visit(Debug{}, e.kind); }

std::string format_duration(Duration d) {
  // The largest unit with a nonzero whole part wins. Here the fraction's bound rests on `nanos`
  // being below one second; the two branches below get theirs from the remainder.
  if (d.secs != 0) return with_fraction(d.secs, d.nanos, 9, "s");
  if (d.nanos >= 1'000'000) return with_fraction(d.nanos / 1'000'000, d.nanos % 1'000'000, 6, "ms");
  if (d.nanos >= 1'000) return with_fraction(d.nanos / 1'000, d.nanos % 1'000, 3, "\u00b5s");
  // Zero ends here too, as "0ns".
  return fmt::format("{}ns", d.nanos);
}

AcceleratorError layout_rejected_error(nusk::NuskError err) {
  // Only the layout error's text survives, so callers cannot branch on its kind afterwards.
  return Dispatch{"layout rejected: " + nusk::to_string(err)};
}

AccelResult<std::int32_t> narrow_to_i32(std::int64_t value, std::string_view label) {
  // The range is tested before the cast, which would otherwise wrap silently. Both limits are
  // accepted, and a value below the minimum also reports "exceeds".
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return fail(Dispatch{fmt::format("{0} {1} exceeds i32 range", label, value)});
  return static_cast<std::int32_t>(value);
}

AccelResult<std::uint32_t> narrow_to_u32(std::uint64_t value, std::string_view label) {
  // 4294967295 passes and 4294967296 fails; being unsigned, the value needs no lower test.
  if (value > std::numeric_limits<std::uint32_t>::max())
    return fail(Dispatch{fmt::format("{0} {1} exceeds u32 range", label, value)});
  return static_cast<std::uint32_t>(value);
}

AccelResult<void> require_nonempty_axis(std::uint64_t axis_len, std::string_view operation, std::uint64_t axis) {
  // `axis` serves the message only; the decision rests on `axis_len`.
  if (axis_len == 0) return fail(Dispatch{fmt::format("{0} is undefined for empty axis {1}", operation, axis)});
  return {};
}

}  // namespace dravent_core::domain
