#include "nusk_ops/application/linalg/svd/structure.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

namespace nusk_ops::application::linalg::svd {
namespace {

// The pattern of the column-major copy's first `rows` rows.
template <typename T>
Band band_pattern(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  bool above = false, below = false, far = false;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (s[j * m + i] == T(0) || i == j) continue;
      (j > i ? above : below) = true;
      far = far || (j > i + 1 || i > j + 1);
      if (far && above && below) return Band::wider;
    }
  if (far) return Band::triangle;
  return above && below ? Band::tridiagonal : Band::bidiagonal;
}

// Whether every non-zero entry of the column-major copy's first `rows` rows lies on the
// diagonal or next to it counted around the matrix, (j − i) mod n ∈ {n − 1, 0, 1}: a
// tridiagonal band with entries in its corners, or a periodic one. Square only, and of
// order 4 or more (below that every square matrix would count).
template <typename T>
bool cyclic_tridiagonal(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  if (rows > n || n < 4) return false;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (s[j * m + i] == T(0)) continue;
      const std::uint64_t offset = (j + n - i) % n;
      if (offset > 1 && offset + 1 < n) return false;
    }
  return true;
}

// Whether the rows and columns of the column-major copy's first `rows` rows can be ordered so
// that it is triangular (exact zeros on its diagonal allowed): lines are taken off while a
// remaining row or column holds at most one non-zero entry among the remaining lines of the
// other side, with that entry's line. A row so taken goes last, a column first, so the
// entries left behind in the other line lie on one side of the diagonal. Each line's count
// and the sum of its entries' indices across (the index itself once one is left) are kept.
template <typename T>
bool permuted_triangle(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  std::vector<std::uint64_t> count(rows + n, 0), sum(rows + n, 0), ready;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i)
      if (s[j * m + i] != T(0)) {
        ++count[i];
        sum[i] += j;
        ++count[rows + j];
        sum[rows + j] += i;
      }
  for (std::uint64_t l = 0; l < rows + n; ++l)
    if (count[l] <= 1) ready.push_back(l);
  std::vector<bool> gone(rows + n, false);
  std::uint64_t rows_left = rows, cols_left = n;
  // Takes line l off, updating the counts of the lines of the other side it crosses.
  const auto take = [&](std::uint64_t l) {
    gone[l] = true;
    const bool row = l < rows;
    --(row ? rows_left : cols_left);
    const std::uint64_t across = row ? n : rows;
    for (std::uint64_t x = 0; x < across; ++x) {
      const std::uint64_t other = row ? rows + x : x;
      if (gone[other] || s[row ? x * m + l : (l - rows) * m + x] == T(0)) continue;
      --count[other];
      sum[other] -= row ? l : l - rows;
      if (count[other] <= 1) ready.push_back(other);
    }
  };
  while (rows_left > 0 && cols_left > 0 && !ready.empty()) {
    const std::uint64_t l = ready.back();
    ready.pop_back();
    if (gone[l]) continue;
    const bool single = count[l] == 1;
    const std::uint64_t partner = l < rows ? rows + sum[l] : sum[l];
    take(l);
    if (single && !gone[partner]) take(partner);
  }
  return rows_left == 0 || cols_left == 0;
}

// The binary exponents spanned by the non-zero entries of `v` (0 for none).
template <typename T>
std::int32_t exponent_spread(std::span<const T> v) {
  T lo = std::numeric_limits<T>::infinity(), hi = T(0);
  for (T x : v)
    if (x != T(0)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  return hi == T(0) ? 0 : std::ilogb(hi) - std::ilogb(lo);
}

// How far the lines' largest entries `v` lie below the largest of them, in binary exponents
// summed over the non-zero lines: the grading a side of the matrix carries. Two sides can
// span the same range (a lower triangle's last column holds only its last row's entry)
// while one has most of its lines far down and the other only a few.
std::int64_t grading_mass(std::span<const float> v) {
  const float top = v.empty() ? 0.0f : *std::max_element(v.begin(), v.end());
  if (top == 0.0f) return 0;
  std::int64_t sum = 0;
  for (float x : v)
    if (x != 0.0f) sum += std::ilogb(top) - std::ilogb(x);
  return sum;
}

// The binary exponents the lines of the other side still span once each line of one side
// is divided by its largest magnitude `first` (rows when `rows_first`): with the first side's
// own spread, the grading D₁·B·D₂ a matrix carries when D₁ is read off that side first.
std::int32_t spread_after(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                          std::span<const float> first, bool rows_first) {
  std::vector<double> unit(first.size());
  for (std::size_t l = 0; l < first.size(); ++l)
    unit[l] = first[l] == 0.0f ? 0.0 : std::ldexp(1.0, -std::ilogb(first[l]));
  std::vector<double> other(rows_first ? n : rows, 0.0);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < rows; ++i) {
      const double v = std::fabs(static_cast<double>(s[j * m + i])) * unit[rows_first ? i : j];
      double& o = other[rows_first ? j : i];
      o = v > o ? v : o;
    }
  return exponent_spread(std::span<const double>(other));
}

}  // namespace

template <typename T>
Band structure(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows) {
  const Band band = band_pattern(s, m, n, rows);
  if (band != Band::wider) return band;
  if (cyclic_tridiagonal(s, m, n, rows)) return Band::periodic;
  if (permuted_triangle(s, m, n, rows)) return Band::triangle;
  return Band::wider;
}

LineMagnitudes line_magnitudes(const std::vector<float>& s, std::uint64_t m, std::uint64_t n) {
  LineMagnitudes out{std::vector<float>(m, 0.0f), std::vector<float>(n, 0.0f), 0.0f};
  constexpr float kNone = std::numeric_limits<float>::infinity();
  std::array<float, 8> low;
  low.fill(kNone);
  float* const rm = out.row_max.data();
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* const c = s.data() + j * m;
    std::array<float, 8> high{};
    std::uint64_t i = 0;
    for (; i + 8 <= m; i += 8)
#pragma GCC unroll 8
      for (std::uint64_t l = 0; l < 8; ++l) {
        const float v = std::fabs(c[i + l]);
        rm[i + l] = v > rm[i + l] ? v : rm[i + l];
        high[l] = v > high[l] ? v : high[l];
        const float w = v != 0.0f ? v : kNone;
        low[l] = w < low[l] ? w : low[l];
      }
    for (; i < m; ++i) {
      const float v = std::fabs(c[i]);
      rm[i] = v > rm[i] ? v : rm[i];
      high[0] = v > high[0] ? v : high[0];
      const float w = v != 0.0f ? v : kNone;
      low[0] = w < low[0] ? w : low[0];
    }
    out.col_max[j] = *std::max_element(high.begin(), high.end());
  }
  out.smallest = *std::min_element(low.begin(), low.end());
  return out;
}

bool graded_beyond_rounding(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            std::span<const float> row_max, std::span<const float> col_max) {
  constexpr std::int32_t kRounding = 24;
  const std::int32_t by_rows = exponent_spread(row_max), by_cols = exponent_spread(col_max);
  if (by_rows + by_cols <= kRounding) return false;
  return by_rows + spread_after(s, m, n, rows, row_max, true) > kRounding &&
         by_cols + spread_after(s, m, n, rows, col_max, false) > kRounding;
}

bool decreasing(std::span<const float> row_max, std::span<const float> col_max) {
  return std::is_sorted(row_max.rbegin(), row_max.rend()) && std::is_sorted(col_max.rbegin(), col_max.rend());
}

bool decreasing_within_rounding(std::span<const float> v) {
  float least = std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (x == 0.0f) continue;
    if (static_cast<double>(x) > std::ldexp(static_cast<double>(least), 24)) return false;
    least = std::min(least, x);
  }
  return true;
}

std::vector<double> copy_in_decreasing_order(const std::vector<float>& s, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t rows, std::span<const float> row_max,
                                             std::span<const float> col_max) {
  const auto order = [](std::span<const float> v) {
    std::vector<std::uint64_t> o(v.size());
    std::iota(o.begin(), o.end(), std::uint64_t{0});
    std::stable_sort(o.begin(), o.end(), [&](std::uint64_t a, std::uint64_t b) { return v[a] > v[b]; });
    return o;
  };
  const std::vector<std::uint64_t> r = order(row_max.first(rows)), c = order(col_max.first(n));
  std::vector<double> w(m * n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    const float* from = s.data() + c[j] * m;
    double* to = w.data() + j * m;
    for (std::uint64_t i = 0; i < rows; ++i) to[i] = from[r[i]];
  }
  return w;
}

bool graded_on_one_side(std::span<const float> row_max, std::span<const float> col_max) {
  const std::int64_t rows = grading_mass(row_max);
  const std::int64_t cols = grading_mass(col_max);
  return std::max(rows, cols) > 2 * std::min(rows, cols);
}

template <typename T>
void transpose_leading_square(std::vector<T>& s, std::uint64_t m, std::uint64_t n) {
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = j + 1; i < n; ++i) std::swap(s[j * m + i], s[i * m + j]);
}

template <typename T>
void orient_columns_graded(std::vector<T>& s, std::uint64_t n) {
  std::vector<float> row_max(n, 0.0f), col_max(n, 0.0f);
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = 0; i < n; ++i) {
      const float v = static_cast<float>(std::fabs(s[j * n + i]));
      row_max[i] = std::max(row_max[i], v);
      col_max[j] = std::max(col_max[j], v);
    }
  if (grading_mass(row_max) > grading_mass(col_max)) transpose_leading_square(s, n, n);
}

template Band structure<float>(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows);
template void transpose_leading_square<float>(std::vector<float>& s, std::uint64_t m, std::uint64_t n);
template void transpose_leading_square<double>(std::vector<double>& s, std::uint64_t m, std::uint64_t n);
template void orient_columns_graded<float>(std::vector<float>& s, std::uint64_t n);
template void orient_columns_graded<double>(std::vector<double>& s, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::svd
