#include "nusk_ops/application/linalg/determinant.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace nusk_ops::application::linalg {

// The sign rule det states rests on 64 significand bits: an elimination in plain double
// loses the sign from κ₂ of about 10^14 on.
static_assert(std::numeric_limits<long double>::digits >= 64, "extended_determinant needs an extended long double");

std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n) {
  using Wide = long double;
  std::vector<Wide> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // Scaling rows by powers of two is exact and multiplies the determinant by 2^k.
  std::int64_t exponent = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    Wide row_max = 0;
    for (std::uint64_t c = 0; c < n; ++c) row_max = std::max(row_max, std::fabs(at(r, c)));
    if (row_max == 0) return std::nullopt;
    const int k = std::ilogb(row_max);
    for (std::uint64_t c = 0; c < n; ++c) at(r, c) = std::ldexp(at(r, c), -k);
    exponent += k;
  }
  Wide mantissa = 1;
  bool negative = false;
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < n; ++q)
      if (std::fabs(at(q, j)) > std::fabs(at(p, j))) p = q;
    if (at(p, j) == 0) return std::nullopt;
    if (p != j) {
      for (std::uint64_t c = j; c < n; ++c) std::swap(at(p, c), at(j, c));
      negative = !negative;
    }
    const Wide pivot = at(j, j);
    int e = 0;
    mantissa = std::frexp(mantissa * pivot, &e);
    exponent += e;
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const Wide f = at(q, j) / pivot;
      for (std::uint64_t c = j + 1; c < n; ++c) at(q, c) -= f * at(j, c);
    }
  }
  // mantissa · 2^exponent with |mantissa| in [0.5, 1): exact in long double for any
  // exponent that can round to a non-zero finite f32, so the cast rounds once.
  const int e = static_cast<int>(std::clamp<std::int64_t>(exponent, -400, 400));
  const float value = static_cast<float>(std::ldexp(mantissa, e));
  return negative ? -value : value;
}

}  // namespace nusk_ops::application::linalg
