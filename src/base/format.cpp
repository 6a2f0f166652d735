/*
 * Renders floats, integer lists, pairs and quoted text for messages. Each float form is one
 * template instantiated per type, so a float gets its own shortest digits (0.1f gives 0.1) instead
 * of those of the widened double. NaN and infinities are answered before std::to_chars is reached.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>

namespace base {
namespace {

template <typename T>
std::string to_chars_string(T v, std::chars_format f) {
  // The longest fixed output is a tiny negative double, "-0." and 324 decimals, 327 characters in
  // all, so the conversion fits.
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, r.ptr);
}

template <typename T>
std::string plain_impl(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return to_chars_string(v, std::chars_format::fixed);
}

template <typename T>
std::string debug_impl(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  T mag = std::fabs(v);
  // The bounds are rounded to T, so 0.0001f equals its bound and stays positional. Zero is
  // excluded and becomes "0.0".
  if (mag >= T(1e16) || (mag != 0 && mag < T(1e-4))) {
    // to_chars gives "1e-07" / "2.5e+16": drop the '+' and leading exponent zeros.
    std::string s = to_chars_string(v, std::chars_format::scientific);
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
    // For 1e-07 the sign is already in neg and exp is "07"; cutting at the 7 gives "1e-7".
    auto nz = exp.find_first_not_of('0');
    exp = nz == std::string::npos ? "0" : exp.substr(nz);
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  std::string s = to_chars_string(v, std::chars_format::fixed);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

template <typename T>
std::string list_impl(std::span<const T> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += fmt::to_string(values[i]);
  }
  out += "]";
  return out;
}

}  // namespace

std::string plain_float(double v) { return plain_impl(v); }
std::string plain_float(float v) { return plain_impl(v); }
std::string debug_float(double v) { return debug_impl(v); }
std::string debug_float(float v) { return debug_impl(v); }

std::string format_list(std::span<const std::uint64_t> values) { return list_impl(values); }
std::string format_list(std::span<const std::int64_t> values) { return list_impl(values); }

std::string format_pair(std::uint64_t a, std::uint64_t b) { return fmt::format("({}, {})", a, b); }

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up fail the control test and UTF-8 sequences pass through
  // unchanged; a negative char would be escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace base
