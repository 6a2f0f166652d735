#pragma once
// Allocator settings from six OSSARY_* environment variables, read once per process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ossary::config {

using u64 = std::uint64_t;

inline constexpr u64 kDefaultMaxRetainedSegments = 1024;
inline constexpr u64 kDefaultSampleInterval = 0x80000;

// Process-wide values, written only while the configuration runs and read without
// locks; until then the defaults hold.
struct AllocatorConfig {
  std::atomic<u64> max_retained_segments{kDefaultMaxRetainedSegments};
  std::atomic<bool> hugepage_hint{true};  // stored and never consulted
  std::atomic<u64> purge_cadence_ms{0};
  std::atomic<bool> config_started{false};
};
AllocatorConfig& allocator_config();

inline u64 max_retained_segments() {
  return allocator_config().max_retained_segments.load(std::memory_order_relaxed);
}
inline u64 purge_cadence_ms() { return allocator_config().purge_cadence_ms.load(std::memory_order_relaxed); }

// Runs the configuration once per process; later and concurrent callers return at once.
void ossary_config_init();

// The raw value of a variable, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the six variables in order through `lookup` and applies what is set. A
// non-zero cadence starts the decay thread before the profiler switches are read.
void config_run(const EnvLookup& lookup);

// The text a raw value stands for: 1-31 bytes before trimming, valid UTF-8, with
// Unicode white space removed at both ends; nothing otherwise.
std::optional<std::string_view> env_text(std::optional<std::string_view> raw);
// "1", "0", or true/false in any ASCII case.
std::optional<bool> parse_env_bool(std::string_view text);
// An optional '+' and one or more ASCII digits that fit in 64 bits.
std::optional<u64> parse_env_u64(std::string_view text);

// Both readers take names of at most 63 bytes; every problem reads as unset.
std::optional<bool> env_bool(const EnvLookup& lookup, const char* name);
std::optional<u64> env_u64(const EnvLookup& lookup, const char* name);

}  // namespace ossary::config
