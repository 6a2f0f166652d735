/*
 * Turns environment text into allocator settings. config_run asks for a variable through env_bool
 * or env_u64; these fetch and trim the text through lookup_text and env_text, then parse it, and a
 * failure at any step yields nothing, which leaves the default in place. Results go into the one
 * g_config through relaxed stores, or start the decay thread and the profiler. ossary_config_init
 * lets the run happen once; config_run itself has no such guard.
 */
#include "ossary/config/config.hpp"

#include <cstring>

#include "ossary/decay/decay.hpp"
#include "ossary/prof/sampler.hpp"
#include "platform/env.hpp"

namespace ossary::config {

namespace {

constinit AllocatorConfig g_config;

constexpr std::size_t kMaxNameBytes = 63;
constexpr std::size_t kMaxValueBytes = 31;

// Decodes one UTF-8 code point at s[i]; returns its length, or 0 when malformed.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80. A well-formed E2 82 AC
  // gives 0x20AC.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a copy because the trimmed view points into raw, which dies on return.
std::optional<std::string> lookup_text(const EnvLookup& lookup, const char* name) {
  if (std::strlen(name) > kMaxNameBytes) return std::nullopt;
  const std::optional<std::string> raw = lookup(name);
  if (!raw) return std::nullopt;
  const std::optional<std::string_view> text = env_text(*raw);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

AllocatorConfig& allocator_config() { return g_config; }

std::optional<std::string_view> env_text(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || raw->size() > kMaxValueBytes) return std::nullopt;
  const std::string_view s = *raw;
  // Validate the whole value, remembering where the non-space text starts and ends.
  std::size_t first = std::string_view::npos;
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len == 0) return std::nullopt;
    if (!is_unicode_space(cp)) {
      if (first == std::string_view::npos) first = i;
      // The end moves past each non-space character, so inner spaces stay: " 4 2 " finishes with
      // first 1 and end 4, giving "4 2".
      end = i + len;
    }
    i += len;
  }
  // All white space yields an empty text, not nothing; both parsers then reject it.
  if (first == std::string_view::npos) return std::string_view{};
  return s.substr(first, end - first);
}

std::optional<bool> parse_env_bool(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  auto equals_ascii_ci = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      // Only the text is folded, so word must be given in lower case.
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  if (equals_ascii_ci("true")) return true;
  if (equals_ascii_ci("false")) return false;
  return std::nullopt;
}

std::optional<u64> parse_env_u64(std::string_view text) {
  // One sign at most: "+5" gives 5, while "+" and "++5" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  u64 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 still fits; with a last digit of 6 the addition overflows and the value
    // is refused, not wrapped.
    if (__builtin_mul_overflow(value, u64{10}, &value) ||
        __builtin_add_overflow(value, static_cast<u64>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<bool> env_bool(const EnvLookup& lookup, const char* name) {
  const std::optional<std::string> text = lookup_text(lookup, name);
  if (!text) return std::nullopt;
  return parse_env_bool(*text);
}

std::optional<u64> env_u64(const EnvLookup& lookup, const char* name) {
  const std::optional<std::string> text = lookup_text(lookup, name);
  if (!text) return std::nullopt;
  return parse_env_u64(*text);
}

void config_run(const EnvLookup& lookup) {
  // The variable can only lower the cap: 5000 becomes 1024, 10 stays 10. With 0,
  // segment_pool_give_back pools a segment only when its release fails.
  if (const std::optional<u64> v = env_u64(lookup, "OSSARY_MAX_RETAINED_SEGMENTS")) {
    g_config.max_retained_segments.store(*v < kDefaultMaxRetainedSegments ? *v : kDefaultMaxRetainedSegments,
                                         std::memory_order_relaxed);
  }
  if (const std::optional<bool> v = env_bool(lookup, "OSSARY_ENABLE_HUGEPAGE_HINT")) {
    g_config.hugepage_hint.store(*v, std::memory_order_relaxed);
  }
  if (const std::optional<u64> v = env_u64(lookup, "OSSARY_PURGE_CADENCE_MS")) {
    g_config.purge_cadence_ms.store(*v, std::memory_order_relaxed);
    // A failed start stops here: the profiler switches are then never read.
    if (*v != 0) decay::decay_thread_start();
  }
  // Unset, malformed and false all differ from a held true, so none of them enables the sampler. A
  // given interval of 0 is passed on, since value_or replaces just a missing value.
  if (env_bool(lookup, "OSSARY_PROF") == std::optional<bool>(true)) {
    const std::optional<u64> interval = env_u64(lookup, "OSSARY_PROF_SAMPLE_INTERVAL");
    prof::prof_enable_sampler(interval.value_or(kDefaultSampleInterval));
  }
  if (env_bool(lookup, "OSSARY_LEAK_DETECTOR") == std::optional<bool>(true)) prof::prof_enable_leak_detector();
}

void ossary_config_init() {
  // The flag goes up before the run, so a nested call from inside it returns instead of recursing;
  // a concurrent caller may therefore still see defaults.
  if (g_config.config_started.exchange(true, std::memory_order_acq_rel)) return;
  config_run([](const char* name) { return platform::env_var(name); });
}

}  // namespace ossary::config
