/*
 * Decides whether a matrix must be multiplied by a power of two to keep later products of its
 * entries in range, and by which one. A gate takes the largest magnitude mu, turns the matrix size
 * and, for some gates, its measured norm into a headroom and a floor exponent, and
 * scaling_gate_exponent compares mu with the resulting bounds. An empty optional means that no
 * scaling is done, a failure that no valid range exists, and a value k that the data are
 * multiplied by 2^−k. Norms are measured relative to mu with a separate exponent, so the squares
 * cannot overflow.
 */
#include "nusk_ops/application/linalg/scaling.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"

namespace nusk_ops::application::linalg {
namespace {

constexpr const char* kBoundsCrossed =
    "the matrix order exceeds the scalar's exponent range: its bounded intermediates cannot be kept finite";
constexpr const char* kFloorAboveUpper =
    "the matrix order exceeds the scalar's exponent range: no scaling keeps the absolute deflation floor "
    "2^ceil(log2 n)*safmin at or below eps*||A||_F";

// No power of two moves a finite value further than this many binades inside f32.
constexpr std::int32_t kMaxShift = 300;

// Finds the constants by repeated halving and doubling. With gradual underflow safmin stops at
// 2^−126, because the next half is 2^−127 and its 2^−23 part, 2^−150, rounds to zero; the third
// value, safmin·2^23, is then 2^−103.
MachineConstants derive_constants() {
  const float eps = std::ldexp(1.0f, -23);
  // The smallest power of two whose half is still a normal number: below it the
  // half's own 2^-23 part vanishes (or the half itself does).
  float safmin = 1.0f;
  for (;;) {
    const float half = safmin * 0.5f;
    if (half == 0.0f || half + half * eps == half) break;
    safmin = half;
  }
  float top = 1.0f;
  for (;;) {
    const float twice = top * 2.0f;
    if (!std::isfinite(twice)) break;
    top = twice;
  }
  const float maxf = top * (2.0f - eps);
  return {eps, safmin, std::ldexp(safmin, 23), maxf};
}

// The gate's magnitude scan: nothing for empty, non-finite or all-zero input.
std::optional<float> gate_magnitude(std::span<const float> x) {
  float mu = 0.0f;
  for (float v : x) {
    if (!std::isfinite(v)) return std::nullopt;
    mu = std::max(mu, std::fabs(v));
  }
  if (mu == 0.0f) return std::nullopt;
  return mu;
}

// headroom lowers the upper bound by a factor of 2^headroom before any root is taken;
// floor_exponent moves the lower floor, which is the machine constant `low` times
// 2^floor_exponent.
struct GateExponents {
  std::int32_t headroom;
  std::int32_t floor_exponent;
};

// Shared tail of the matrix gates: copy, measure, decide, scale the copy.
template <typename Exponents>
MatrixGateResult matrix_gate(const nusk::ArrayView& a, std::uint32_t degree, Exponents exponents) {
  std::vector<float> copy = row_major_copy(a);
  auto mu = gate_magnitude(copy);
  if (!mu) return std::optional<ScaledCopy>{};
  const GateExponents e = exponents(std::span<const float>(copy), *mu);
  auto k = scaling_gate_exponent(*mu, degree, e.headroom, e.floor_exponent);
  if (!k) return nusk::fail(std::move(k.error()));
  if (!*k) return std::optional<ScaledCopy>{};
  for (float& v : copy) v = times_pow2(v, -**k);
  auto owned = nusk::array2_from_shape_vec(a.layout.shape, std::move(copy));
  if (!owned) base::stop_with("invariant: a copy of a view keeps its shape and length", owned.error());
  return std::optional<ScaledCopy>{ScaledCopy{std::move(*owned), **k}};
}

}  // namespace

const MachineConstants& machine_constants() {
  static const MachineConstants constants = derive_constants();
  return constants;
}

std::int32_t float_exponent(float v) {
  if (v == 0.0f || !std::isfinite(v)) return 0;
  return std::ilogb(v);
}

// This is the bit length of n − 1: 3 for n = 5 and also 3 for n = 8. n = 0 has to leave early, as
// n − 1 would wrap.
std::uint32_t ceil_log2(std::uint64_t n) {
  if (n <= 1) return 0;
  return 64u - static_cast<std::uint32_t>(std::countl_zero(n - 1));
}

// Half of ceil_log2(n) rounded up, so 2^result ≥ √n: n = 8 gives 2, and 4 ≥ √8.
std::uint8_t ceil_log2_half(std::uint64_t n) { return static_cast<std::uint8_t>((ceil_log2(n) + 1) / 2); }

namespace {

inline __attribute__((always_inline)) Pow2Sum square_of(float x, float s) {
  const float q = x / s;
  return {0, q * q};
}

// Both terms are brought to the larger exponent before the addition. Mantissas below 2 sum to less
// than 4, so one halving brings the result back below 2: two squares of 1 give {1, 1.0}, that is
// 1·2^1.
inline __attribute__((always_inline)) Pow2Sum combined(const Pow2Sum& l, const Pow2Sum& r) {
  const std::int32_t e = std::max(l.exponent, r.exponent);
  const float m = times_pow2(l.mantissa, l.exponent - e) + times_pow2(r.mantissa, r.exponent - e);
  if (m >= 2.0f) return {e + 1, m * 0.5f};
  return {e, m};
}

}  // namespace

// s must be non-zero and at least the largest magnitude in x, so that each quotient is at most 1
// and the mantissa stays below 2. The sum is mantissa·2^exponent in units of s².
Pow2Sum sum_squares_pow2(std::span<const float> x, float s) {
  // The halves split at ⌊size/2⌋ down to single squares; spans of two and three (the last
  // levels, most of the calls) are combined in place, in the same tree.
  switch (x.size()) {
    case 0:
      return {0, 0.0f};
    case 1:
      return square_of(x[0], s);
    case 2:
      return combined(square_of(x[0], s), square_of(x[1], s));
    case 3:
      return combined(square_of(x[0], s), combined(square_of(x[1], s), square_of(x[2], s)));
    default:
      break;
  }
  const std::size_t h = x.size() / 2;
  return combined(sum_squares_pow2(x.first(h), s), sum_squares_pow2(x.subspan(h), s));
}

std::optional<ScaledSumSquares> scaled_sum_squares_checked(std::span<const float> x, std::uint64_t count,
                                                           float s) {
  DRAVENT_INVARIANT(count <= x.size());
  const std::int64_t bits = std::int64_t{ceil_log2(count)} + 2;
  if (bits < 0) base::stop("invariant: a bit count is non-negative");
  // ceil_log2(4·count) without forming 4·count, which may not fit 64 bits.
  const std::int64_t log_four_count = count == 0 ? 0 : std::int64_t{ceil_log2(count)} + 2;
  // For 1000 entries bits is 12, log_terms is 6 and tau is 2^−17. The two functions below treat
  // tau as the relative uncertainty of the mantissa.
  const std::int64_t log_terms = ceil_log2(static_cast<std::uint64_t>(4 * bits + 4));
  const std::int64_t tau_exponent = 1 + std::max(log_four_count - 149, log_terms - 24);
  // Between 2^-19 (no entries) and 2^-14 (2^64 entries).
  const float tau = std::ldexp(1.0f, static_cast<int>(tau_exponent));
  if (tau * 2.0f >= 1.0f) return std::nullopt;
  const Pow2Sum sum = sum_squares_pow2(x.first(count), s);
  // A count of zero or a NaN ends here, and the functions below fall back to bounds that need no
  // measurement.
  if (!(sum.mantissa > 0.0f) || !std::isfinite(sum.mantissa)) return std::nullopt;
  return ScaledSumSquares{sum.mantissa, sum.exponent, tau};
}

namespace {

// select_pow2_scale and norm_ratio_lower_bound from one checked sum of x's squares.
std::int32_t pow2_scale_of(const std::optional<ScaledSumSquares>& sum, std::uint64_t count) {
  // The worst case, all entries as large as mu, has a norm of √count·mu ≤ 2^a·mu. The measured
  // exponent b can be smaller: with one non-zero entry among 1000, a = 5 but b = 0.
  const std::int32_t a = static_cast<std::int32_t>((ceil_log2(count) + 1) / 2);
  if (!sum) return a;
  const std::int32_t e = float_exponent(sum->m);
  std::int32_t c = sum->m != std::ldexp(1.0f, e) ? e + 1 : e;
  const float top = std::ldexp(1.0f, c);
  // A mantissa within tau of the next power of two may stand for a true sum above it, so c is
  // raised to keep 2^b an upper bound.
  if (top > sum->m && sum->m > (1.0f - sum->tau) * top) c += 1;
  const std::int32_t b = (sum->e + c + 1) / 2;
  return std::min(a, b);
}

std::int32_t norm_ratio_of(const std::optional<ScaledSumSquares>& sum) {
  if (!sum) return 0;
  // Rounds the other way: the mantissa is reduced by its uncertainty and the halving rounds down,
  // so that 2^result does not exceed norm/mu.
  const std::int32_t t = sum->e + float_exponent(sum->m * (1.0f - sum->tau * 2.0f));
  return std::max(0, t) / 2;
}

}  // namespace

std::int32_t select_pow2_scale(std::span<const float> x, std::uint64_t count, float mu) {
  return pow2_scale_of(scaled_sum_squares_checked(x, count, mu), count);
}

std::int32_t norm_ratio_lower_bound(std::span<const float> x, std::uint64_t count, float mu) {
  return norm_ratio_of(scaled_sum_squares_checked(x, count, mu));
}

// Returns the smallest shift k that brings x·2^−k inside the bound it violates, or nothing if x
// already fits or cannot be moved there. With the range [1, 8], x = 20 gives 2 (20/4 = 5) and x =
// 0.3 gives −2 (0.3·4 = 1.2).
std::optional<std::int32_t> pow2_exponent_into_range(float x, float lo, float hi) {
  if (lo <= x && x <= hi) return std::nullopt;
  if (x > hi) {
    if (!std::isfinite(x)) return std::nullopt;
    std::int32_t n = std::max(float_exponent(x) - float_exponent(hi), 1);
    while (std::ldexp(x, -n) > hi) {
      if (++n > kMaxShift) return std::nullopt;
    }
    while (n > 1 && std::ldexp(x, -(n - 1)) <= hi) --n;
    return n;
  }
  if (!(x > 0.0f)) return std::nullopt;  // 0, negative or NaN: no power of two reaches lo
  std::int32_t k = std::max(float_exponent(lo) - float_exponent(x), 1);
  while (std::ldexp(x, k) < lo) {
    if (++k > kMaxShift) return std::nullopt;
  }
  while (k > 1 && std::ldexp(x, k - 1) >= lo) --k;
  return -k;
}

GateBounds scaling_gate_bounds(std::uint32_t degree, std::int32_t headroom) {
  const MachineConstants& c = machine_constants();
  float lower = c.low;
  float upper = std::ldexp(c.maxf, -headroom);
  if (degree == 1) return {lower, upper};
  // A degree of 4 takes two square roots, hence the fourth root, so that the fourth power of a
  // value inside the bounds stays within the unrooted ones.
  for (std::uint32_t d = degree; d >= 2; d /= 2) {
    lower = std::sqrt(lower);
    upper = std::sqrt(upper);
  }
  return {lower * (1.0f + c.eps), upper * (1.0f - c.eps)};
}

nusk::Result<std::optional<std::int32_t>> scaling_gate_exponent(float mu, std::uint32_t degree,
                                                                std::int32_t headroom,
                                                                std::int32_t floor_exponent) {
  const GateBounds b = scaling_gate_bounds(degree, headroom);
  if (b.lower > b.upper) return nusk::fail(nusk::Overflow{kBoundsCrossed});
  const float floor = std::ldexp(machine_constants().low, floor_exponent);
  if (floor > b.upper) return nusk::fail(nusk::Overflow{kFloorAboveUpper});
  return pow2_exponent_into_range(mu, std::max(floor, b.lower), b.upper);
}

nusk::Result<std::optional<std::int32_t>> scaling_gate_jacobi(std::span<const float> values,
                                                              std::uint32_t degree) {
  auto mu = gate_magnitude(values);
  if (!mu) return std::optional<std::int32_t>{};
  const std::int32_t s = select_pow2_scale(values, values.size(), *mu);
  return scaling_gate_exponent(*mu, degree, s + 1, 0);
}

MatrixGateResult scaling_gate_col_piv_qr(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t rows) {
  return matrix_gate(a, degree, [rows](std::span<const float>, float) {
    return GateExponents{static_cast<std::int32_t>(ceil_log2(rows)), 0};
  });
}

MatrixGateResult scaling_gate_schur(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t n) {
  return matrix_gate(a, degree, [n](std::span<const float> x, float mu) {
    const auto sum = scaled_sum_squares_checked(x, x.size(), mu);
    const std::int32_t s = pow2_scale_of(sum, x.size());
    const std::int32_t g = norm_ratio_of(sum);
    // A larger norm relative to mu lowers the floor through g and the upper bound through s.
    return GateExponents{2 * s, std::int32_t{ceil_log2_half(n)} - g};
  });
}

MatrixGateResult scaling_gate_svd(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t rows,
                                  std::uint64_t cols) {
  return matrix_gate(a, degree, [rows, cols](std::span<const float> x, float mu) {
    const auto sum = scaled_sum_squares_checked(x, x.size(), mu);
    const std::int32_t s = pow2_scale_of(sum, x.size());
    const std::int32_t g = norm_ratio_of(sum);
    const std::int32_t half_log = static_cast<std::int32_t>((ceil_log2(std::max(rows, cols)) + 1) / 2);
    return GateExponents{half_log + s + 2, std::int32_t{ceil_log2_half(std::min(rows, cols))} - g};
  });
}

// All values are scaled before the first check, so on failure the span already holds the scaled
// numbers.
nusk::Result<void> scale_by_pow2_checked(std::span<float> values, std::int32_t k, const char* reason) {
  for (float& v : values) v = times_pow2(v, k);
  for (float v : values)
    if (!std::isfinite(v)) return nusk::fail(nusk::Overflow{reason});
  return {};
}

}  // namespace nusk_ops::application::linalg
