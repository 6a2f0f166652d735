#include "nusk_ops/application/linalg/det/modular.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nusk_ops/application/linalg/det/elimination.hpp"
#include "pavik_simd_core/elimination/modular.hpp"
#include "pavik_simd_core/elimination/row_bits.hpp"
#include "pavik_simd_core/elimination/row_update.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

using namespace pavik_simd_core::elimination;

// Primes below 2^23 leave every product of two residues of at most p/2 + 4 in magnitude
// below 2^44, so a panel's kModularPanel products and the entry they update add up exactly
// in double (below 2^51, where Modulus::reduce is exact): the trailing update is a plain
// double product, reduced once per panel. Twice the double elimination's panel: half the
// sweeps of the trailing rows, each reduced half as often.
constexpr std::uint64_t kModularPanel = 64;

// The integer `v` modulo the prime: below 2^51 directly, larger ones as a 24-bit integer
// times 2^s (s ≥ 28), whose residue comes by squaring.
double residue(double v, const Modulus& mod) {
  if (std::fabs(v) < 0x1p51) return mod.reduce(v);
  const int s = std::ilogb(v) - 23;
  double power = 1.0, base = 2.0;
  for (int k = s; k > 0; k >>= 1) {
    if (k & 1) power = mod.reduce(power * base);
    base = mod.reduce(base * base);
  }
  return mod.reduce(mod.reduce(std::ldexp(v, -s)) * power);
}

// The inverse of a non-zero residue x modulo p (extended Euclid).
double inverse_modulo(double x, std::uint32_t prime) {
  std::int64_t a = static_cast<std::int64_t>(x) % prime, b = prime, s = 1, t = 0;
  if (a < 0) a += prime;
  while (b != 0) {
    const std::int64_t q = a / b;
    std::swap(a, b);
    b -= q * a;
    std::swap(s, t);
    t -= q * s;
  }
  return static_cast<double>(s);
}

// The rank of the trailing block [from, n)² of the row-major `w` (its residues up to date
// but not reduced), by an elimination column by column that passes over columns without
// a pivot.
std::uint64_t echelon_rank(double* w, std::uint64_t n, std::uint64_t from, const Modulus& mod,
                           std::uint32_t prime) {
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double& { return w[r * n + c]; };
  for (std::uint64_t r = from; r < n; ++r)
    for (std::uint64_t c = from; c < n; ++c) at(r, c) = mod.reduce(at(r, c));
  std::uint64_t rank = from;
  for (std::uint64_t j = from; j < n && rank < n; ++j) {
    std::uint64_t p = rank;
    while (p < n && at(p, j) == 0.0) ++p;
    if (p == n) continue;
    for (std::uint64_t c = j; c < n; ++c) std::swap(at(p, c), at(rank, c));
    const double inv = inverse_modulo(at(rank, j), prime);
    for (std::uint64_t q = rank + 1; q < n; ++q) {
      const double l = mod.reduce(at(q, j) * inv);
      for (std::uint64_t c = j + 1; c < n; ++c) at(q, c) = mod.reduce(at(q, c) - l * at(rank, c));
      at(q, j) = 0.0;
    }
    ++rank;
  }
  return rank;
}

}  // namespace

IntegerRows integer_rows(std::span<const float> a, std::uint64_t n) {
  IntegerRows rows{std::vector<double>(n, 1.0), std::vector<int>(n, 0)};
  for (std::uint64_t r = 0; r < n; ++r)
    if (const std::optional<std::pair<int, int>> bits = row_bits(a.data() + r * n, n)) {
      rows.unit[r] = std::ldexp(1.0, -bits->first);
      rows.span[r] = bits->second - bits->first;
    }
  return rows;
}

Scratch modular_scratch(std::uint64_t n) { return std::make_unique_for_overwrite<double[]>(n * n); }

std::optional<std::uint64_t> rank_of_integers_modulo(std::span<const float> a, const IntegerRows& integers,
                                                     std::uint64_t n, std::uint32_t prime, bool whole, double* w,
                                                     const std::atomic<bool>* stop) {
  const Modulus mod(prime);
  const bool avx2 = pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable;
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* in = a.data() + r * n;
    double* out = &w[r * n];
    const double unit = integers.unit[r];
    if (avx2 && integers.span[r] <= 51)
      residues_avx2(out, in, n, unit, mod);
    else
      for (std::uint64_t c = 0; c < n; ++c) out[c] = residue(in[c] * unit, mod);
  }
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double& { return w[r * n + c]; };
  // Left-looking across panels too: a panel's columns take the earlier panels' updates
  // only when it is reached, so that an elimination stopping at a column without a pivot
  // has paid for the columns before it alone (for rank n/2, about a third of the whole
  // elimination's work, where updating every column at every panel costs seven eighths).
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  // False once `stop` is set, looked at before each earlier panel's update (a panel's whole
  // catching up costs up to a twentieth of the elimination at order 1000).
  auto bring_up_to_date = [&](std::uint64_t before, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s0 = 0; s0 < before; s0 += kModularPanel) {
      if (stopped()) return false;
      update_panel(w, n, s0, s0 + kModularPanel, from, to, &mod);
    }
    return true;
  };
  std::vector<double> panel;
  for (std::uint64_t k0 = 0; k0 < n; k0 += kModularPanel) {
    const std::uint64_t k1 = std::min(n, k0 + kModularPanel);
    const std::uint64_t rows = n - k0;
    if (!bring_up_to_date(k0, k0, k1) || stopped()) return std::nullopt;
    panel.resize(rows * (k1 - k0));
    auto pc = [&](std::uint64_t r, std::uint64_t c) -> double& { return panel[(c - k0) * rows + (r - k0)]; };
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) pc(q, c) = at(q, c);
    auto store = [&] {
      for (std::uint64_t q = k0; q < n; ++q)
        for (std::uint64_t c = k0; c < k1; ++c) at(q, c) = pc(q, c);
    };
    // Column by column, each taking the panel's earlier columns' updates when it is reached
    // (left-looking): its rows of U by the panel's unit lower triangle, then the rows below
    // at once.
    for (std::uint64_t j = k0; j < k1; ++j) {
      double* column = &pc(k0, j);
      const std::uint64_t m = j - k0;
      for (std::uint64_t t = 0; t < m; ++t) {
        column[t] = mod.reduce(column[t]);
        const double* l = &pc(k0, k0 + t);
        for (std::uint64_t r = t + 1; r < m; ++r) column[r] -= l[r] * column[t];
      }
      // The rows below take every earlier column's update at once, in registers (the
      // row kernel on the panel's columns, the roles of l and u exchanged); every product
      // and sum is an integer below 2^51, exact fused or not.
      if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
        subtract_rows_avx2(column + m, &pc(k0, k0) + m, rows, column, m, 0, rows - m);
      else
        subtract_rows_portable(column + m, &pc(k0, k0) + m, rows, column, m, 0, rows - m);
      reduce_times(column + m, rows - m, 1.0, mod);
      std::uint64_t p = j;
      while (p < n && pc(p, j) == 0.0) ++p;
      if (p == n) {
        // No pivot: singular modulo p. The rank goes on from the trailing block, brought
        // up to date with the panel's pivots so far.
        if (!whole) return j;
        store();
        if (!bring_up_to_date(k0, k1, n)) return std::nullopt;
        update_panel(w, n, k0, j, j + 1, n, &mod);
        return echelon_rank(w, n, j, mod, prime);
      }
      if (p != j)
        for (std::uint64_t c = 0; c < n; ++c)
          std::swap(c >= k0 && c < k1 ? pc(p, c) : at(p, c), c >= k0 && c < k1 ? pc(j, c) : at(j, c));
      const double inv = inverse_modulo(pc(j, j), prime);
      reduce_times(column + m + 1, rows - m - 1, inv, mod);
    }
    store();
  }
  return n;
}

}  // namespace nusk_ops::application::linalg::det
