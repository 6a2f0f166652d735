#include "nusk_ops/application/linalg/determinant.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace nusk_ops::application::linalg {

namespace {

// Signs past the reach of double (κ₂ of about 10^14) rest on 64 significand bits.
static_assert(std::numeric_limits<long double>::digits >= 64, "extended_determinant needs an extended long double");

// Below this ratio of the smallest pivot magnitude to the largest, the double elimination
// has cancelled more than half of its 53 bits somewhere: its sign is then only as good as
// κ·n·2^-53 < 1 lets it be, and the elimination is done again in long double. Gaussian
// matrices keep ratios near 1 at every order, so they pay for the double one alone (in
// SSE2 pairs; long double has no vector form).
constexpr double kCancellation = 0x1p-26;

// Columns eliminated between two sweeps of the rows below.
constexpr std::uint64_t kPanel = 32;

// row[c] −= f·u[c] for c in [begin, end): each entry rounded as the scalar loop rounds it
// (a product, then a difference: no contraction), in SSE2 pairs for double.
template <typename Wide>
[[gnu::optimize("tree-vectorize")]] void subtract_multiple(Wide* __restrict row, const Wide* __restrict u, Wide f,
                                                           std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) row[c] -= f * u[c];
}

struct Product {
  bool defined = false;   // no zero row or zero pivot
  bool doubtful = false;  // a pivot below kCancellation of the largest
  float value = 0.0f;
};

// Gaussian elimination with row pivoting in `Wide` on the rows of `a` scaled by powers of
// two to a largest magnitude in [1, 2), the product of the pivots carried as mantissa ·
// 2^exponent and rounded once into f32.
template <typename Wide>
Product eliminate(std::span<const float> a, std::uint64_t n) {
  std::vector<Wide> w(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // Scaling rows by powers of two is exact and multiplies the determinant by 2^k.
  std::int64_t exponent = 0;
  for (std::uint64_t r = 0; r < n; ++r) {
    Wide row_max = 0;
    for (std::uint64_t c = 0; c < n; ++c) row_max = std::max(row_max, std::fabs(at(r, c)));
    if (row_max == 0) return {};
    const int k = std::ilogb(row_max);
    for (std::uint64_t c = 0; c < n; ++c) at(r, c) = std::ldexp(at(r, c), -k);
    exponent += k;
  }
  Wide mantissa = 1;
  Wide smallest = std::numeric_limits<Wide>::infinity();
  Wide largest = 0;
  bool negative = false;
  // In panels of kPanel columns: each entry still takes its updates a − f·u one by one in
  // the order of the columns, as the elimination column by column does, but the trailing
  // rows are swept once per panel rather than once per column (a matrix of 1000 rows
  // costs what its arithmetic does, not what streaming it through memory does).
  for (std::uint64_t k0 = 0; k0 < n; k0 += kPanel) {
    const std::uint64_t k1 = std::min(n, k0 + kPanel);
    for (std::uint64_t j = k0; j < k1; ++j) {
      std::uint64_t p = j;
      for (std::uint64_t q = j + 1; q < n; ++q)
        if (std::fabs(at(q, j)) > std::fabs(at(p, j))) p = q;
      if (at(p, j) == 0) return {};
      if (p != j) {
        // Whole rows: the multipliers stored left of the pivot go with their row.
        for (std::uint64_t c = 0; c < n; ++c) std::swap(at(p, c), at(j, c));
        negative = !negative;
      }
      const Wide pivot = at(j, j);
      smallest = std::min(smallest, std::fabs(pivot));
      largest = std::max(largest, std::fabs(pivot));
      int e = 0;
      mantissa = std::frexp(mantissa * pivot, &e);
      exponent += e;
      for (std::uint64_t q = j + 1; q < n; ++q) {
        const Wide f = at(q, j) / pivot;
        at(q, j) = f;
        for (std::uint64_t c = j + 1; c < k1; ++c) at(q, c) -= f * at(j, c);
      }
    }
    // The panel's rows right of it, then every row below it, with the panel's multipliers.
    for (std::uint64_t q = k0 + 1; q < n; ++q)
      for (std::uint64_t j = k0; j < std::min(q, k1); ++j) subtract_multiple(&at(q, 0), &at(j, 0), at(q, j), k1, n);
  }
  // mantissa · 2^exponent with |mantissa| in [0.5, 1): exact in Wide for any exponent
  // that can round to a non-zero finite f32, so the cast rounds once (a double holds the
  // subnormal range of f32 too).
  const int e = static_cast<int>(std::clamp<std::int64_t>(exponent, -400, 400));
  const float value = static_cast<float>(std::ldexp(mantissa, e));
  return {true, smallest < static_cast<Wide>(kCancellation) * largest, negative ? -value : value};
}

}  // namespace

std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n) {
  const Product plain = eliminate<double>(a, n);
  if (plain.defined && !plain.doubtful) return plain.value;
  const Product wide = eliminate<long double>(a, n);
  if (!wide.defined) return std::nullopt;
  return wide.value;
}

}  // namespace nusk_ops::application::linalg
