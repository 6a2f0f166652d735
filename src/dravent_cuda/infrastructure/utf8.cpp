/*
 * Checks UTF-8 one sequence at a time and reports or replaces what is invalid. step_at judges the
 * sequence at one index. utf8_first_error stops at the first bad one while utf8_lossy carries on
 * behind it, so both agree on where an invalid sequence begins and ends.
 */
#include "dravent_cuda/infrastructure/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace dravent_cuda::infrastructure {

namespace {

// Length of the valid sequence at `i`, or the error found there.
struct Step {
  std::size_t len = 0;                   // > 0: a valid sequence of this length
  std::optional<std::size_t> error_len;  // len == 0: invalid (none: cut off by the end)
};

Step step_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, {}};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch, as do
  // stray continuation bytes and F5 upwards.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // A second byte below A0 would encode a value under U+0800, which has a shorter form; F0 gets
    // its raised bound for the same reason.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0, std::size_t{1}};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {0, std::nullopt};
    const std::uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    // The offending byte is not counted, as it may begin a new sequence: E2 82 41 gives length 2,
    // and 41 is then read as a letter.
    if (!ok) return {0, k};
  }
  return {need + 1, {}};
}

}  // namespace

std::optional<Utf8Error> utf8_first_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Step st = step_at(text, i);
    if (st.len == 0) return Utf8Error{i, st.error_len};
    i += st.len;
  }
  return std::nullopt;
}

std::string describe(const Utf8Error& error) {
  if (error.error_len)
    return fmt::format("invalid utf-8 sequence of {0} bytes from index {1}", *error.error_len, error.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {0}", error.valid_up_to);
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Step st = step_at(text, i);
    if (st.len != 0) {
      out.append(text.substr(i, st.len));
      i += st.len;
    } else {
      out.append("\xEF\xBF\xBD");
      // A sequence cut off by the end covers all that is left, so one replacement finishes the
      // text.
      i = st.error_len ? i + *st.error_len : text.size();
    }
  }
  return out;
}

}  // namespace dravent_cuda::infrastructure
