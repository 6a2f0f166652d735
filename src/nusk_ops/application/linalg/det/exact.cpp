#include "nusk_ops/application/linalg/det/exact.hpp"

#include <utility>
#include <vector>

#include "pavik_simd_core/elimination/row_bits.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

using pavik_simd_core::elimination::row_bits;

// Whether x can stand as a result whose rounding error the checks below see exactly:
// zero, or far enough above the underflow threshold that the error of the product or
// quotient that formed it is itself representable. An infinity fails the checks (its
// residuals are NaN).
bool checkable(double x) { return x == 0.0 || std::fabs(x) >= 0x1p-900; }

// Whether v is zero or lies in [2^-450, 2^450], where Veltkamp's split of it neither
// overflows nor leaves the normal range, so that Dekker's product of two such values
// gives its rounding error exactly. Outside it the checks below give up (an infinity or
// a NaN is outside too).
bool in_window(double v) {
  const double a = std::fabs(v);
  return a == 0.0 || (a >= 0x1p-450 && a <= 0x1p450);
}

// v = high + low, high holding the upper 26 bits of v's significand (Veltkamp).
struct Split {
  double high;
  double low;
};
Split split(double v) {
  const double t = 134217729.0 * v;  // 2^27 + 1
  const double high = t - (t - v);
  return {high, v - high};
}

// x·y − p exactly, for p the rounded product of x and y (Dekker): plain products and sums,
// so that a row's checks run in the vector unit rather than a call per entry.
double product_error(Split x, Split y, double p) {
  return ((x.high * y.high - p) + x.high * y.low + x.low * y.high) + x.low * y.low;
}

// (x − y) − d exactly, for d the rounded difference (Knuth's two-sum).
double difference_error(double x, double y, double d) {
  const double back = d - x;
  return (x - (d - back)) + (-y - back);
}

// Integers below this take part in the fraction-free elimination: the product of two
// stays below 2^124 and the difference of two products below 2^125, exact in 128 bits.
constexpr unsigned __int128 kExactLimit = static_cast<unsigned __int128>(1) << 62;

// x / d for a d that divides x exactly: (x / 2^z) times the inverse of d's odd part
// modulo 2^128 (Newton's iteration doubles the bits it is right to, from 3), a few
// multiplications where a 128-bit division would be a call of dozens of cycles.
struct ExactDivisor {
  int shift = 0;
  unsigned __int128 inverse = 1;

  explicit ExactDivisor(__int128 d) {
    // The arithmetic shift keeps a negative d's odd part negative (mod 2^128).
    while (((d >> shift) & 1) == 0) ++shift;
    const auto u = static_cast<unsigned __int128>(d >> shift);
    inverse = u;
    for (int i = 0; i < 6; ++i) inverse *= 2 - u * inverse;
  }
  __int128 divide(__int128 x) const { return static_cast<__int128>(static_cast<unsigned __int128>(x >> shift) * inverse); }
};

}  // namespace

bool exactly_singular(std::span<const float> a, std::uint64_t n) {
  for (std::uint64_t r = 0; r < n; ++r)
    if (std::all_of(&a[r * n], &a[r * n] + n, [](float v) { return v == 0.0f; })) return true;
  // Row r is row origin[r] of `a` until a step writes it, and only then taken into double:
  // on data that are not exact the check ends within a row or two, and a whole copy of the
  // matrix would cost more than the rest.
  std::vector<std::vector<double>> rows(n);
  std::vector<std::uint64_t> origin(n);
  for (std::uint64_t r = 0; r < n; ++r) origin[r] = r;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double {
    return rows[r].empty() ? static_cast<double>(a[origin[r] * n + c]) : rows[r][c];
  };
  auto written = [&](std::uint64_t r) -> double* {
    if (rows[r].empty()) rows[r].assign(&a[origin[r] * n], &a[origin[r] * n] + n);
    return rows[r].data();
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < n; ++q)
      if (std::fabs(at(q, j)) > std::fabs(at(p, j))) p = q;
    if (at(p, j) == 0.0) return true;
    if (p != j) {
      std::swap(rows[p], rows[j]);
      std::swap(origin[p], origin[j]);
    }
    const double pivot = at(j, j);
    if (!in_window(pivot)) return false;
    const double* uj = written(j);
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const double head = at(q, j);
      if (head == 0.0) continue;
      double* row = written(q);
      const double f = head / pivot;
      const double back = f * pivot;
      if (!in_window(f) || back != head || product_error(split(f), split(pivot), back) != 0.0) return false;
      const Split fs = split(f);
      // Every check of the row is made and their failures or-ed, then looked at once.
      int rounded = 0;
      for (std::uint64_t c = j + 1; c < n; ++c) {
        const double x = row[c], y = f * uj[c], d = x - y;
        rounded |= static_cast<int>(!in_window(uj[c])) | static_cast<int>(!checkable(y)) |
                   static_cast<int>(product_error(fs, split(uj[c]), y) != 0.0) | static_cast<int>(!checkable(d)) |
                   static_cast<int>(difference_error(x, y, d) != 0.0);
        row[c] = d;
      }
      if (rounded != 0) return false;
    }
  }
  return false;
}

std::optional<ExactDeterminant> exact_determinant(std::span<const float> a, std::uint64_t n,
                                                  std::span<const std::uint64_t> order, bool odd) {
  ExactDeterminant det;
  det.negative = odd;
  std::vector<__int128> w(n * n);
  auto at = [&](std::uint64_t r, std::uint64_t c) -> __int128& { return w[r * n + c]; };
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* row = a.data() + order[r] * n;
    const std::optional<std::pair<int, int>> bits = row_bits(row, n);
    if (!bits) return det;  // a zero row
    const auto [low, high] = *bits;
    if (high - low > 62) return std::nullopt;
    for (std::uint64_t c = 0; c < n; ++c)
      at(r, c) = static_cast<std::int64_t>(std::ldexp(static_cast<double>(row[c]), -low));
    det.exponent += low;
  }
  for (std::uint64_t c = 0; c < n; ++c) {
    unsigned __int128 bits = 0;
    for (std::uint64_t r = 0; r < n; ++r) bits |= static_cast<unsigned __int128>(at(r, c));
    if (bits == 0) return det;  // a zero column
    int k = 0;
    while (((bits >> k) & 1u) == 0) ++k;
    for (std::uint64_t r = 0; r < n; ++r) at(r, c) >>= k;
    det.exponent += k;
  }
  auto magnitude = [](__int128 v) { return static_cast<unsigned __int128>(v < 0 ? -v : v); };
  ExactDivisor previous(1);
  for (std::uint64_t j = 0; j + 1 < n; ++j) {
    if (at(j, j) == 0) {
      std::uint64_t p = j + 1;
      while (p < n && at(p, j) == 0) ++p;
      if (p == n) {
        det.magnitude = 0;
        return det;
      }
      for (std::uint64_t c = j; c < n; ++c) std::swap(at(p, c), at(j, c));
      det.negative = !det.negative;
    }
    const __int128 pivot = at(j, j);
    // Entries below the limit (the rows' from the start, the minors of each step as they
    // are formed) keep every product of the next step exact.
    unsigned __int128 seen = 0;
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const __int128 head = at(q, j);
      __int128* row = &at(q, 0);
      const __int128* u = &at(j, 0);
      for (std::uint64_t c = j + 1; c < n; ++c) {
        row[c] = previous.divide(pivot * row[c] - head * u[c]);
        seen |= magnitude(row[c]);
      }
    }
    if (j + 2 < n && seen >= kExactLimit) return std::nullopt;
    previous = ExactDivisor(pivot);
  }
  const __int128 last = at(n - 1, n - 1);
  if (last < 0) det.negative = !det.negative;
  det.magnitude = magnitude(last);
  return det;
}

bool exact_reach(std::span<const float> a, std::uint64_t n, const Factors<double>& f, std::uint64_t j0) {
  double bits = 0.0;
  for (std::uint64_t i = 0; i < j0; ++i) {
    const std::optional<std::pair<int, int>> row = row_bits(a.data() + f.origin[i] * n, n);
    if (!row) return true;
    bits += std::log2(std::fabs(f.w[i * n + i])) + f.row_exponent[f.origin[i]] - row->first;
    if (bits > 62.0) return false;
  }
  return true;
}

}  // namespace nusk_ops::application::linalg::det
