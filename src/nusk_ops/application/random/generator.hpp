#pragma once
// The seeded generator behind the host random arrays: xorshift64* over one 64-bit
// word that each call owns. Integer arithmetic only, so a seed gives the same words
// on every machine.
#include <cstdint>

namespace nusk_ops::application::random {

// xorshift never leaves the all-zero state, so seed 0 is replaced by this constant
// (which therefore gives the same output as seed 0).
inline constexpr std::uint64_t kZeroSeedReplacement = 0x9E3779B97F4A7C15ULL;
inline constexpr std::uint64_t kXorshiftMultiplier = 0x2545F4914F6CDD1DULL;

inline std::uint64_t rng_initial_state(std::uint64_t seed) { return seed == 0 ? kZeroSeedReplacement : seed; }

// One step: advances the state and returns the output word. The state keeps the
// shifted value, not the multiplied output.
inline std::uint64_t rng_step(std::uint64_t& state) {
  std::uint64_t s = state;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state = s;
  return s * kXorshiftMultiplier;
}

// The top 53 bits as an exact double in [0, 1).
inline double rng_unit_double(std::uint64_t x) {
  // The value fits 53 bits, so the signed conversion (one instruction) is exact.
  return static_cast<double>(static_cast<std::int64_t>(x >> 11)) * 0x1.0p-53;
}

// The low 32 bits read as a signed integer.
inline std::int32_t rng_draw32(std::uint64_t x) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(x)); }

}  // namespace nusk_ops::application::random
