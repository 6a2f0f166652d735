#include "nusk_ops/application/linalg/det/elimination.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "pavik_simd_core/elimination/row_update.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

using namespace pavik_simd_core::elimination;

// The double elimination's answer is decided again in long double, from that pivot on or
// wholly, when a pivot falls below this fraction of its column's scale: the largest magnitude in its column of the
// row-equilibrated matrix or above it in U, the terms the pivot is formed from. Its
// rounding is at most about n·2^-53 of that scale times the growth, so above this a pivot
// keeps its sign by a wide margin at any order below 2^11; below it the cancellation may
// have taken the bits that decide the sign. Measured against the largest pivot of the
// matrix instead, a column that is merely small (columns graded by powers of two, one
// column 2^-30 below the rest) would count as cancellation and pay for the long double
// elimination, about nine double ones. Scaling columns by powers of two changes no
// multiplier and no pivot choice, so this is the test an elimination of the
// column-equilibrated matrix would make.
constexpr double kCancellation = 0x1p-36;

// Columns eliminated between two sweeps of the rows below.
constexpr std::uint64_t kPanel = 32;

// row[c] −= f·u[c] for c in [begin, end): each entry rounded as the scalar loop rounds it
// (a product, then a difference: no contraction), in SSE2 pairs for double.
template <typename Wide>
[[gnu::optimize("tree-vectorize")]] void subtract_multiple(Wide* __restrict row, const Wide* __restrict u, Wide f,
                                                           std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) row[c] -= f * u[c];
}

// Columns of the trailing update taken together: the panel's rows of U over them are
// copied into a contiguous block (64 × 256 doubles, 128 KB at most, in the second-level
// cache), which every row below then reads in order; read in place, they are 32 or 64
// streams a row's stride apart for the prefetchers, and 64 rows of 64 columns alone fill
// the first-level cache.
constexpr std::uint64_t kUpdateColumns = 256;

// The rows of `a` in Wide, each scaled by a power of two to a largest magnitude in
// [1, 2) (exact, and it multiplies the determinant by 2^-k); the k of each row, or
// nothing for a zero row.
template <typename Wide>
std::optional<std::vector<int>> equilibrated_rows(std::span<const float> a, std::uint64_t n, std::vector<Wide>& w) {
  w.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<int> exponents(n, 0);
  for (std::uint64_t r = 0; r < n; ++r) {
    Wide row_max = 0;
    for (std::uint64_t c = 0; c < n; ++c) row_max = std::max(row_max, std::fabs(w[r * n + c]));
    if (row_max == 0) return std::nullopt;
    // f32 rows: k lies in [-149, 127], and 2^-k times an entry is exact in Wide (a product
    // by a power of two, as ldexp's, without a call per entry).
    const int k = std::ilogb(row_max);
    const Wide unit = std::ldexp(Wide(1), -k);
    for (std::uint64_t c = 0; c < n; ++c) w[r * n + c] *= unit;
    exponents[r] = k;
  }
  return exponents;
}

}  // namespace

void update_panel(double* w, std::uint64_t n, std::uint64_t k0, std::uint64_t k1, std::uint64_t from,
                  std::uint64_t to, const Modulus* mod) {
  const pavik_simd_core::SimdPath path = pavik_simd_core::simd_path();
  // A processor with AVX-512 has AVX2 and FMA too; their four lanes keep up with the
  // second-level cache here.
  const bool avx2 = path != pavik_simd_core::SimdPath::portable;
  const std::uint64_t count = k1 - k0;
  if (count == 0) return;
  const double* u = &w[k0 * n];
  auto one_row = [&](std::uint64_t r, std::uint64_t c0, std::uint64_t c1) {
    double* row = &w[r * n];
    const std::uint64_t taken = std::min(r, k1) - k0;
    if (avx2)
      subtract_rows_avx2(row, u, n, row + k0, taken, c0, c1);
    else
      subtract_rows_portable(row, u, n, row + k0, taken, c0, c1);
    if (mod != nullptr) reduce_times(row + c0, c1 - c0, 1.0, *mod);
  };
  std::vector<double> packed;
  for (std::uint64_t c0 = from; c0 < to; c0 += kUpdateColumns) {
    const std::uint64_t c1 = std::min(to, c0 + kUpdateColumns);
    // The panel's own rows first: each takes the rows of U above it, done just before.
    for (std::uint64_t r = k0 + 1; r < std::min(n, k1); ++r) one_row(r, c0, c1);
    // The rows below take its every row of U, six at a time over the packed blocks of
    // columns; the columns past the last whole block, the rows left over (and every row
    // on the portable path) one by one.
    std::uint64_t q = std::max(k0 + 1, k1);
    if (avx2 && q + kBlockRows <= n) {
      const std::uint64_t blocks = (c1 - c0) / kBlockColumns, tail = c0 + blocks * kBlockColumns;
      packed.resize(blocks * count * kBlockColumns);
      for (std::uint64_t b = 0; b < blocks; ++b)
        for (std::uint64_t j = 0; j < count; ++j)
          std::copy_n(u + j * n + c0 + b * kBlockColumns, kBlockColumns, &packed[(b * count + j) * kBlockColumns]);
      for (; q + kBlockRows <= n; q += kBlockRows) {
        for (std::uint64_t b = 0; b < blocks; ++b)
          subtract_block_avx2(&w[q * n], n, c0 + b * kBlockColumns, packed.data() + b * count * kBlockColumns, k0,
                              count, mod);
        if (tail < c1)
          for (std::uint64_t i = 0; i < kBlockRows; ++i) one_row(q + i, tail, c1);
      }
    }
    for (; q < n; ++q) one_row(q, c0, c1);
  }
}

template <typename Wide>
std::optional<Factors<Wide>> factor(std::span<const float> a, std::uint64_t n, bool until_doubt) {
  Factors<Wide> f;
  std::optional<std::vector<int>> row_exponent = equilibrated_rows(a, n, f.w);
  if (!row_exponent) return std::nullopt;
  f.row_exponent = std::move(*row_exponent);
  f.origin.resize(n);
  for (std::uint64_t r = 0; r < n; ++r) f.origin[r] = r;
  std::vector<Wide>& w = f.w;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // Each column's largest magnitude, the scale its pivot is judged against.
  std::vector<Wide>& column_scale = f.pivot_scale;
  column_scale.assign(n, Wide(0));
  std::vector<Wide> column_sum(n, Wide(0));
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) {
      column_scale[c] = std::max(column_scale[c], std::fabs(at(r, c)));
      column_sum[c] += std::fabs(at(r, c));
    }
  // The column equilibration D: each column's largest magnitude to [1, 2) by a power of
  // two, and ‖A·D‖₁ of the row-equilibrated A.
  f.d.resize(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    f.d[c] = std::ldexp(1.0, -std::ilogb(static_cast<double>(column_scale[c])));
    f.norm = std::max(f.norm, static_cast<double>(column_sum[c]) * f.d[c]);
  }
  if (!eliminate_panels(f, n, until_doubt)) return std::nullopt;
  return f;
}

template <typename Wide>
bool eliminate_panels(Factors<Wide>& f, std::uint64_t n, bool until_doubt) {
  std::vector<Wide>& w = f.w;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // The panel's columns from its first row down, column by column (contiguous), while the
  // panel is factored: its pivot searches and updates run down columns rather than across
  // a thousand rows' cache lines.
  std::vector<Wide> panel;
  for (std::uint64_t k0 = f.factored; k0 < n; k0 += kPanel) {
    const std::uint64_t k1 = std::min(n, k0 + kPanel);
    const std::uint64_t rows = n - k0;
    if constexpr (std::is_same_v<Wide, double>)
      if (k0 == f.updated) {
        f.updated = std::min(n, k0 + kUpdateColumns);
        for (std::uint64_t s0 = 0; s0 < k0; s0 += kPanel) update_panel(w.data(), n, s0, s0 + kPanel, k0, f.updated);
      }
    panel.resize(rows * (k1 - k0));
    auto pc = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return panel[(c - k0) * rows + (r - k0)]; };
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) pc(q, c) = at(q, c);
    for (std::uint64_t j = k0; j < k1; ++j) {
      std::uint64_t p = j;
      for (std::uint64_t q = j + 1; q < n; ++q)
        if (std::fabs(pc(q, j)) > std::fabs(pc(p, j))) p = q;
      if (pc(p, j) == 0) return false;
      if (p != j) {
        // Whole rows: the multipliers stored left of the pivot go with their row.
        for (std::uint64_t c = 0; c < n; ++c)
          std::swap(c >= k0 && c < k1 ? pc(p, c) : at(p, c), c >= k0 && c < k1 ? pc(j, c) : at(j, c));
        std::swap(f.origin[p], f.origin[j]);
        f.negative = !f.negative;
      }
      const Wide pivot = pc(j, j);
      for (std::uint64_t q = j + 1; q < n; ++q) pc(q, j) /= pivot;
      // Each entry a − m·u, a product and a difference, as the row by row loop took them.
      for (std::uint64_t c = j + 1; c < k1; ++c) subtract_multiple(&pc(k0, c), &pc(k0, j), pc(j, c), j + 1 - k0, rows);
    }
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) at(q, c) = pc(q, c);
    // The panel's rows right of it, then every row below it, with the panel's multipliers:
    // in double up to the end of the stretch, in long double at once.
    if constexpr (std::is_same_v<Wide, double>)
      update_panel(w.data(), n, k0, k1, k1, f.updated);
    else
      for (std::uint64_t q = k0 + 1; q < n; ++q)
        for (std::uint64_t j = k0; j < std::min(q, k1); ++j) subtract_multiple(&at(q, 0), &at(j, 0), at(q, j), k1, n);
    // The terms each pivot was formed from are its column's entries and the entries of U
    // above it (no later exchange moves a row above the panel's last): the larger of the two
    // is the scale its cancellation is measured against.
    for (std::uint64_t k = 0; k + 1 < k1; ++k)
      for (std::uint64_t c = std::max(k0, k + 1); c < k1; ++c)
        f.pivot_scale[c] = std::max(f.pivot_scale[c], std::fabs(at(k, c)));
    f.factored = k1;
    if (until_doubt && first_cancelled(f, n, k0) < k1) return true;
  }
  return true;
}

template <typename Wide>
std::uint64_t first_cancelled(const Factors<Wide>& f, std::uint64_t n, std::uint64_t from) {
  for (std::uint64_t j = from; j < f.factored; ++j)
    if (std::fabs(f.w[j * n + j]) < static_cast<Wide>(kCancellation) * f.pivot_scale[j]) return j;
  return n;
}

template <typename Wide>
Scaled<Wide> pivot_product(const Factors<Wide>& f, std::uint64_t n, std::uint64_t begin, std::uint64_t end) {
  Scaled<Wide> product;
  for (int k : f.row_exponent) product.exponent += k;
  for (std::uint64_t j = begin; j < end; ++j) product.times(f.w[j * n + j]);
  return product;
}

template std::optional<Factors<double>> factor<double>(std::span<const float>, std::uint64_t, bool);
template std::optional<Factors<long double>> factor<long double>(std::span<const float>, std::uint64_t, bool);
template bool eliminate_panels<double>(Factors<double>&, std::uint64_t, bool);
template bool eliminate_panels<long double>(Factors<long double>&, std::uint64_t, bool);
template std::uint64_t first_cancelled<double>(const Factors<double>&, std::uint64_t, std::uint64_t);
template std::uint64_t first_cancelled<long double>(const Factors<long double>&, std::uint64_t, std::uint64_t);
template Scaled<double> pivot_product<double>(const Factors<double>&, std::uint64_t, std::uint64_t, std::uint64_t);
template Scaled<long double> pivot_product<long double>(const Factors<long double>&, std::uint64_t, std::uint64_t,
                                                        std::uint64_t);

}  // namespace nusk_ops::application::linalg::det
