#include "nusk_ops/application/random/ziggurat.hpp"

#include <cmath>

namespace nusk_ops::application::random {

double ziggurat_density(double x) { return std::exp((x * -0.5) * x); }

ZigguratTables ziggurat_tables_init() {
  constexpr double r = kZigguratR;
  constexpr double v = kZigguratV;
  constexpr double two31 = 0x1.0p31;
  ZigguratTables t;
  const double q = v / ziggurat_density(r);
  t.k[0] = static_cast<std::uint64_t>((r / q) * two31);
  t.k[1] = 0;  // layer 1 never takes the fast path
  t.w[0] = q / two31;
  t.w[127] = r / two31;
  t.f[0] = 1.0;
  t.f[127] = ziggurat_density(r);
  double outer = r;  // x of layer i + 1
  for (int i = 126; i >= 1; --i) {
    const double x = std::sqrt(-2.0 * std::log(ziggurat_density(outer) + v / outer));
    t.k[i + 1] = static_cast<std::uint64_t>((x / outer) * two31);
    t.f[i] = ziggurat_density(x);
    t.w[i] = x * 0x1.0p-31;
    outer = x;
  }
  return t;
}

const ZigguratTables& ziggurat_tables_once() {
  // A function-local static is built exactly once; other first users block until it is.
  static const ZigguratTables tables = ziggurat_tables_init();
  return tables;
}

namespace detail {

double ziggurat_slow(const ZigguratTables& t, std::uint64_t& state, std::int32_t a) {
  constexpr double r = kZigguratR;
  for (;;) {
    const unsigned i = static_cast<std::uint32_t>(a) & 127u;
    if (i == 0) {
      // Tail beyond r, on the side given by the sign of the draw.
      for (;;) {
        const double tail = std::log(rng_unit_double(rng_step(state))) / (-r);
        const double l = std::log(rng_unit_double(rng_step(state)));
        if ((-l) - l >= tail * tail) return a > 0 ? r + tail : -r - tail;
      }
    }
    const double x = static_cast<double>(a) * t.w[i];
    const double u = rng_unit_double(rng_step(state));
    const double y = (t.f[i - 1] - t.f[i]) * u + t.f[i];
    if (ziggurat_density(x) > y) return x;
    // Rejected in the wedge: start again with a fresh draw.
    a = rng_draw32(rng_step(state));
    double z;
    if (ziggurat_fast(t, a, z)) return z;
  }
}

}  // namespace detail

double ziggurat_normal(std::uint64_t& state) { return ziggurat_normal(ziggurat_tables_once(), state); }

}  // namespace nusk_ops::application::random
