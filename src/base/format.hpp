#pragma once
// Message rendering shared by every component: the two float forms, lists, pairs
// and quoted texts, as the system's error texts use them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// Plain form: shortest round-trip digits, positional, never an exponent.
// 1 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", inf -> "inf".
std::string plain_float(double v);
std::string plain_float(float v);

// Diagnostic form: shortest round-trip digits; exponent form when |v| >= 1e16 or
// 0 < |v| < 1e-4 ("1e-7", "2.5e-5", "1e16"), otherwise positional with at least one
// fractional digit ("1.0", "0.5", "0.0001").
std::string debug_float(double v);
std::string debug_float(float v);

// "[2, 3]", "[]".
std::string format_list(std::span<const std::uint64_t> values);
std::string format_list(std::span<const std::int64_t> values);
// "(0, 5)".
std::string format_pair(std::uint64_t a, std::uint64_t b);
// Text in double quotes with '"' and '\' escaped and control characters as
// \n, \t, \r, \0 or \u{hex}.
std::string quote_text(std::string_view text);

}  // namespace base
