/*
 * Stores one part of a matrix as magnitudes with its diagonal split off, and sums the squares of
 * its rows and columns at given binary exponents x without altering the stored entries. make_block
 * chooses a dense or sparse layout; weights_of then turns x into factors that row_sum, side_sums
 * and both_sums apply on the fly. An entry in row i, column j counts as its square times 2^(x[j] −
 * x[i]), so x acts on squares. The weights passed to a sum must come from an x with one element
 * per index of the block.
 */
#include "nusk_ops/application/linalg/eigen/balance_block.hpp"

#include <cmath>

#include "nusk_ops/application/linalg/eigen/balance_kernels.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {
namespace {

// 2^d·v with d clamped far beyond the f64 range, so that the result is 0 or ±inf there.
double scaled(double v, std::int64_t d) {
  // The clamp must precede the cast, since differences of whole exponents can exceed the range of
  // int.
  return std::ldexp(v, static_cast<int>(std::clamp<std::int64_t>(d, -2200, 2200)));
}

}  // namespace

// Works tile by tile so that reads and writes both stay within a few cache lines; std::min trims
// the last tile, so m = 40 gives tiles of 32 and 8.
std::vector<float> transposed(const std::vector<float>& t, std::uint64_t m) {
  constexpr std::uint64_t kTile = 32;
  std::vector<float> out(m * m);
  for (std::uint64_t i0 = 0; i0 < m; i0 += kTile)
    for (std::uint64_t j0 = 0; j0 < m; j0 += kTile)
      for (std::uint64_t i = i0; i < std::min(i0 + kTile, m); ++i)
        for (std::uint64_t j = j0; j < std::min(j0 + kTile, m); ++j) out[j * m + i] = t[i * m + j];
  return out;
}

Block make_block(std::span<const float> a, std::uint64_t n, std::vector<std::uint64_t> global) {
  Block b;
  b.m = global.size();
  b.global = std::move(global);
  const std::uint64_t m = b.m;
  std::vector<float> rows(m * m);
  b.row_count.assign(m, 0);
  b.col_count.assign(m, 0);
  b.diag.assign(m, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* row = a.data() + b.global[i] * n;
    float* out = rows.data() + i * m;
    // Here columns are taken in their natural order, so a `global` of full length must be 0 … n−1
    // ascending.
    if (m == n) {
      b.row_count[i] = magnitudes(row, out, b.col_count.data(), m);
    } else {
      for (std::uint64_t j = 0; j < m; ++j) out[j] = std::fabs(row[b.global[j]]);
      b.row_count[i] = count_nonzeros(out, b.col_count.data(), m);
    }
    // The diagonal, counted above as any entry, is no link.
    b.diag[i] = squared(out[i]);
    if (out[i] != 0.0f) {
      --b.row_count[i];
      --b.col_count[i];
    }
    // Clearing the diagonal keeps it out of every later sum; its square survives only in `diag`.
    out[i] = 0.0f;
    b.nonzeros += b.row_count[i];
  }
  // Dense once more than an eighth of the places hold links: for m = 16, from 33 links on.
  b.dense = b.nonzeros * 8 > m * m;
  if (b.dense) {
    b.side[0].dense = std::move(rows);
    return b;
  }
  Side& r = b.side[0];
  Side& c = b.side[1];
  r.start.assign(m + 1, 0);
  c.start.assign(m + 1, 0);
  r.index.reserve(b.nonzeros);
  r.value.reserve(b.nonzeros);
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* row = rows.data() + i * m;
    for (std::uint64_t j = 0; j < m; ++j)
      if (row[j] != 0.0f) {
        r.index.push_back(static_cast<std::uint32_t>(j));
        r.value.push_back(row[j]);
      }
    r.start[i + 1] = r.index.size();
    c.start[i + 1] = c.start[i] + b.col_count[i];
  }
  c.index.resize(b.nonzeros);
  c.value.resize(b.nonzeros);
  // A moving write position for each column. Column counts 2, 0, 1 give starts 0, 2, 2, 3; as rows
  // are visited in ascending order, each column's row indices come out ascending.
  std::vector<std::uint64_t> fill(c.start.begin(), c.start.end() - 1);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t p = r.start[i]; p < r.start[i + 1]; ++p) {
      const std::uint64_t q = fill[r.index[p]]++;
      c.index[q] = static_cast<std::uint32_t>(i);
      c.value[q] = r.value[p];
    }
  return b;
}

// x must not be empty, as its extremes are dereferenced.
Weights weights_of(std::span<const double> x) {
  Weights w;
  const std::uint64_t m = x.size();
  w.up.resize(m);
  w.down.resize(m);
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  w.wide = *hi - *lo > 2.0 * kWindow;
  if (!w.wide) {
    // Centring halves the largest exponent, and s cancels in each product up[j]·down[i]. With x =
    // {0, 6} and a narrow span, s = 3, up = {1/8, 8}, and a link 3 from row 0 to column 1 gives
    // 9·8·8 = 9·2^6.
    w.s = 0.5 * (*lo + *hi);
    for (std::uint64_t j = 0; j < m; ++j) {
      w.up[j] = std::exp2(x[j] - w.s);
      w.down[j] = 1.0 / w.up[j];
    }
    return w;
  }
  w.whole.resize(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    // Only the fraction goes into the factors: x = −2.5 gives whole −3, up 2^0.5 and down 2^−0.5.
    const double whole = std::floor(x[j]);
    w.whole[j] = static_cast<std::int64_t>(whole);
    w.up[j] = std::exp2(x[j] - whole);
    w.down[j] = std::exp2(whole - x[j]);
  }
  return w;
}

// The result still lacks index i's own factor, which side_sums multiplies in. For wide weights the
// whole exponents are already applied, entry by entry, and just the fractional part remains.
double row_sum(const Block& b, const Weights& wt, int k, std::uint64_t i, const double* w) {
  const Side& s = b.side[k];
  if (!wt.wide) {
    if (b.dense) return dot(b.dense_row(k, i), w, b.m);
    double acc = 0.0;
    for (std::uint64_t p = s.start[i]; p < s.start[i + 1]; ++p) acc += squared(s.value[p]) * w[s.index[p]];
    return acc;
  }
  const std::int64_t sign = k == 0 ? 1 : -1;
  const std::int64_t own = wt.whole[i];
  double acc = 0.0;
  if (b.dense) {
    const float* row = b.dense_row(k, i);
    for (std::uint64_t j = 0; j < b.m; ++j)
      if (row[j] != 0.0f) acc += scaled(squared(row[j]) * w[j], sign * (wt.whole[j] - own));
    return acc;
  }
  for (std::uint64_t p = s.start[i]; p < s.start[i + 1]; ++p) {
    const std::uint32_t j = s.index[p];
    acc += scaled(squared(s.value[p]) * w[j], sign * (wt.whole[j] - own));
  }
  return acc;
}

// An empty v stands for all ones.
void weighted(const Weights& wt, int k, std::span<const double> v, std::vector<double>& w) {
  const std::vector<double>& base = k == 0 ? wt.up : wt.down;
  w.resize(base.size());
  for (std::uint64_t j = 0; j < base.size(); ++j) w[j] = v.empty() ? base[j] : base[j] * v[j];
}

void side_sums(const Block& b, const Weights& wt, int k, std::span<const double> v, std::vector<double>& scratch,
               std::vector<double>& out) {
  weighted(wt, k, v, scratch);
  const std::vector<double>& own = k == 0 ? wt.down : wt.up;
  out.resize(b.m);
  for (std::uint64_t i = 0; i < b.m; ++i) out[i] = row_sum(b, wt, k, i, scratch.data()) * own[i];
}

// A dense block with narrow weights yields both sums in one pass over its rows, so the column side
// isn't read; otherwise each side is summed separately.
void both_sums(const Block& b, const Weights& wt, std::span<const double> v, std::vector<double>& scratch,
               std::vector<double>& rows, std::vector<double>& cols) {
  if (!b.dense || wt.wide) {
    side_sums(b, wt, 0, v, scratch, rows);
    side_sums(b, wt, 1, v, scratch, cols);
    return;
  }
  const std::uint64_t m = b.m;
  weighted(wt, 0, v, scratch);
  rows.resize(m);
  cols.assign(m, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) {
    // Row i's share of every column sum; the factor up[j] is common to column j and follows after
    // the loop.
    const double a = v.empty() ? wt.down[i] : wt.down[i] * v[i];
    rows[i] = dot_axpy(b.side[0].dense.data() + i * m, scratch.data(), a, cols.data(), m) * wt.down[i];
  }
  for (std::uint64_t j = 0; j < m; ++j) cols[j] *= wt.up[j];
}

// The total is taken from the rows alone, since each link lies in exactly one row and one column;
// the diagonal, which scaling leaves unchanged, is not in it.
void sums_at(const Block& b, std::span<const double> x, std::vector<double>& scratch, Sums& out) {
  out.wt = weights_of(x);
  both_sums(b, out.wt, {}, scratch, out.r, out.c);
  out.total = 0.0;
  for (double v : out.r) out.total += v;
}

// The same total as sums_at, without column sums and without touching a stored Sums, which suits
// trying out an x.
double total_at(const Block& b, std::span<const double> x, std::vector<double>& scratch) {
  const Weights wt = weights_of(x);
  std::vector<double> r;
  side_sums(b, wt, 0, {}, scratch, r);
  double total = 0.0;
  for (double v : r) total += v;
  return total;
}

}  // namespace nusk_ops::application::linalg::eigen::balancing
