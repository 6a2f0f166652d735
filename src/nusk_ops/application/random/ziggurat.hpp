#pragma once
// Standard normal samples by a 128-layer ziggurat. The tables are computed once per
// process, by the first sample drawn, and are read-only afterwards.
#include <array>
#include <cstdint>

#include "nusk_ops/application/random/generator.hpp"

namespace nusk_ops::application::random {

inline constexpr int kZigguratLayers = 128;
// Right edge of the base strip and the common area of every layer.
inline constexpr double kZigguratR = 3.442619855899;
inline constexpr double kZigguratV = 9.91256303526217e-3;

struct ZigguratTables {
  std::array<std::uint64_t, kZigguratLayers> k{};  // acceptance bound of |draw| in layer i
  std::array<double, kZigguratLayers> w{};         // draw -> x scale of layer i
  std::array<double, kZigguratLayers> f{};         // density at the right edge of layer i
};

// Unnormalised density exp(-x^2/2), multiplications in this order.
double ziggurat_density(double x);

// Computes the tables (no caching; the sampler uses ziggurat_tables_once).
ZigguratTables ziggurat_tables_init();

// The process-wide tables, built on first use; concurrent first users wait for the
// one that builds them.
const ZigguratTables& ziggurat_tables_once();

namespace detail {
// Fast test of draw a in its layer (the low 7 bits): |a| (in unsigned arithmetic, so
// -2^31 maps to 2^31) below the layer's bound accepts a * w[i].
inline bool ziggurat_fast(const ZigguratTables& t, std::int32_t a, double& out) {
  const unsigned i = static_cast<std::uint32_t>(a) & 127u;
  const std::uint32_t m = a < 0 ? 0u - static_cast<std::uint32_t>(a) : static_cast<std::uint32_t>(a);
  if (m >= t.k[i]) return false;
  out = static_cast<double>(a) * t.w[i];
  return true;
}
// The rare paths (wedge test and tail), entered after the fast test refused draw a.
double ziggurat_slow(const ZigguratTables& t, std::uint64_t& state, std::int32_t a);
}  // namespace detail

// One standard normal sample from `t`. The state is left at the last step the
// sample consumed. The fast path is one step, one comparison, one multiplication.
inline double ziggurat_normal(const ZigguratTables& t, std::uint64_t& state) {
  const std::int32_t a = rng_draw32(rng_step(state));
  double z;
  if (detail::ziggurat_fast(t, a, z)) return z;
  return detail::ziggurat_slow(t, state, a);
}

// One standard normal sample with the process-wide tables.
double ziggurat_normal(std::uint64_t& state);

}  // namespace nusk_ops::application::random
