#include "nusk_ops/application/linalg/det/long_double.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/det/condition.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

// Signs past the reach of double (κ₂ of about 10^14) rest on 64 significand bits.
static_assert(std::numeric_limits<long double>::digits >= 64, "extended_determinant needs an extended long double");

// The trailing block is this small a part of the order, or smaller, for the Schur
// complement to be formed rather than the whole elimination done again.
constexpr std::uint64_t kSchurShare = 16;
// Rounds of refinement before the Schur complement is given up for the whole elimination.
constexpr int kRefinements = 8;
// The refinement of X is done when a correction is below 2^-kConverged of X, or when the
// corrections stop shrinking below 2^-kStagnated of it: long double residuals of the rows
// of A₁₁ leave X a floor near κ(A₁₁)·2^-64, which S then carries as the whole long double
// elimination carries its own rounding (its Schur complement's error has a term
// |A₂₁·A₁₁⁻¹|·|A₁₁|·|X|·2^-64 too).
constexpr int kConverged = 62;
constexpr int kStagnated = 40;

// Σ a[k]·x[k] in long double, in four interleaved sums (which keep the x87 unit busy
// rather than waiting on one chain of additions) added at the end.
long double long_dot(const float* a, const long double* x, std::uint64_t len) {
  long double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint64_t k = 0;
  for (; k + 4 <= len; k += 4) {
    s0 += static_cast<long double>(a[k]) * x[k];
    s1 += static_cast<long double>(a[k + 1]) * x[k + 1];
    s2 += static_cast<long double>(a[k + 2]) * x[k + 2];
    s3 += static_cast<long double>(a[k + 3]) * x[k + 3];
  }
  for (; k < len; ++k) s0 += static_cast<long double>(a[k]) * x[k];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

std::optional<float> long_double_determinant(std::span<const float> a, std::uint64_t n) {
  const std::optional<Factors<long double>> f = factor<long double>(a, n);
  if (!f) return std::nullopt;
  return pivot_product(*f, n, 0, n).rounded(f->negative);
}

std::optional<SchurAnswer> schur_determinant(std::span<const float> a, std::uint64_t n, const Factors<double>& f,
                                             std::uint64_t j0) {
  using Long = long double;
  const std::uint64_t m = n - j0;
  if (j0 == 0) return std::nullopt;
  // Row i of the double elimination's order is row origin[i] of `a` times scale[i], a power
  // of two: exact in double and long double.
  std::vector<double> scale(n);
  for (std::uint64_t i = 0; i < n; ++i) scale[i] = std::ldexp(1.0, -f.row_exponent[f.origin[i]]);
  auto row = [&](std::uint64_t i) { return a.data() + f.origin[i] * n; };
  // ‖A₁₁·D₁₁‖₁ from the row-equilibrated entries, then the rule the whole matrix is held to.
  std::vector<double> column_sum(j0, 0.0);
  for (std::uint64_t i = 0; i < j0; ++i)
    for (std::uint64_t c = 0; c < j0; ++c) column_sum[c] += std::fabs(static_cast<double>(row(i)[c]) * scale[i]);
  double norm = 0.0;
  for (std::uint64_t c = 0; c < j0; ++c) norm = std::max(norm, column_sum[c] * f.d[c]);
  if (beyond_double(norm, f.w, n, j0, f.d)) return std::nullopt;

  // x ← A₁₁⁻¹·x for one column of j0 values, with the double factors.
  auto solve = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < j0; ++i) x[i] -= dot(&f.w[i * n], x.data(), i);
    for (std::uint64_t i = j0; i-- > 0;)
      x[i] = (x[i] - dot(&f.w[i * n + i + 1], &x[i + 1], j0 - i - 1)) / f.w[i * n + i];
  };
  // x = A₁₁⁻¹·b refined from zero (the first round is the double solve), b(i) the right
  // side of row i in the units of `a`; the last correction's size, or nothing where the
  // refinement does not converge.
  std::vector<double> r(j0);
  auto refine = [&](std::vector<Long>& x, auto b) -> std::optional<double> {
    double previous = std::numeric_limits<double>::infinity();
    for (int round = 0;; ++round) {
      if (round == kRefinements) return std::nullopt;
      // r = b − A₁₁·x, each row summed in long double on the f32 entries and scaled by its
      // power of two, rounded once into double.
      for (std::uint64_t i = 0; i < j0; ++i) {
        const Long t = round == 0 ? b(i) : b(i) - long_dot(row(i), x.data(), j0);
        r[i] = static_cast<double>(t * static_cast<Long>(scale[i]));
      }
      solve(r);
      double change = 0.0, size = 0.0;
      for (std::uint64_t i = 0; i < j0; ++i) {
        x[i] += r[i];
        change = std::max(change, std::fabs(r[i]));
        size = std::max(size, std::fabs(static_cast<double>(x[i])));
      }
      if (!std::isfinite(change) || !std::isfinite(size)) return std::nullopt;
      // Done when a correction no longer moves x at long double's precision, or when the
      // corrections stop shrinking at a level the residuals' own rounding explains (x is
      // then as good as long double residuals make it); given up when they stop shrinking
      // above that (κ(A₁₁) too large for the double factors to refine).
      if (change <= std::ldexp(size, -kConverged)) return change;
      if (round > 1 && !(change <= 0.5 * previous)) {
        if (change <= std::ldexp(size, -kStagnated)) return change;
        return std::nullopt;
      }
      previous = change;
    }
  };
  {
    // First S·v, for one vector v of signs (fixed, so that an answer never varies), which
    // tells whether S is more than rounding at O(n²): an exactly singular matrix of rank j0
    // has S = 0. Where each entry of S·v = A₂₂·v − A₂₁·x lies within √n·2^-60 of its
    // terms' magnitudes (the rounding a long double elimination leaves on S, whose entries
    // are formed from the same terms), long double would meet pivots of rounding only, and
    // the double answer stands; forming S (O(n²·m) in long double) or the whole long
    // double elimination (n³/3) would decide nothing more. (x is refined to long double's
    // precision; an error in it would show in S·v as A₂₁·δx, which no rounding makes
    // cancel S·v row by row.)
    std::vector<Long> v(m), x(j0, Long(0));
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (Long& value : v) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      value = (state >> 63) != 0 ? Long(1) : Long(-1);
    }
    if (!refine(x, [&](std::uint64_t i) { return long_dot(row(i) + j0, v.data(), m); })) return std::nullopt;
    const double reach = std::sqrt(static_cast<double>(n)) * 0x1p-60;
    bool negligible = true;
    for (std::uint64_t i = j0; i < n && negligible; ++i) {
      const float* ri = row(i);
      const Long sv = long_dot(ri + j0, v.data(), m) - long_dot(ri, x.data(), j0);
      double terms = 0.0;
      for (std::uint64_t c = 0; c < m; ++c) terms += std::fabs(ri[j0 + c]);
      for (std::uint64_t k = 0; k < j0; ++k) terms += std::fabs(ri[k] * static_cast<double>(x[k]));
      negligible = std::fabs(static_cast<double>(sv)) <= reach * terms;
    }
    if (negligible) return SchurAnswer{false, pivot_product(f, n, 0, n).rounded(f.negative)};
  }
  if (m * kSchurShare > n) return std::nullopt;
  // X column by column (x[c] holds column j0 + c).
  std::vector<std::vector<Long>> x(m, std::vector<Long>(j0, Long(0)));
  for (std::uint64_t c = 0; c < m; ++c)
    if (!refine(x[c], [&](std::uint64_t i) { return Long(row(i)[j0 + c]); })) return std::nullopt;
  // S = A₂₂ − A₂₁·X, then its long double elimination with row pivoting.
  std::vector<Long> s(m * m);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t c = 0; c < m; ++c) {
      const float* ri = row(j0 + i);
      s[i * m + c] = (ri[j0 + c] - long_dot(ri, x[c].data(), j0)) * static_cast<Long>(scale[j0 + i]);
    }
  Scaled<Long> product;
  const Scaled<double> leading = pivot_product(f, n, 0, j0);
  product.mantissa = leading.mantissa;
  product.exponent = leading.exponent;
  bool negative = f.negative;
  for (std::uint64_t j = 0; j < m; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < m; ++q)
      if (std::fabs(s[q * m + j]) > std::fabs(s[p * m + j])) p = q;
    if (s[p * m + j] == 0) return SchurAnswer{true, 0.0f};
    if (p != j) {
      for (std::uint64_t c = 0; c < m; ++c) std::swap(s[p * m + c], s[j * m + c]);
      negative = !negative;
    }
    const Long pivot = s[j * m + j];
    product.times(pivot);
    for (std::uint64_t q = j + 1; q < m; ++q) {
      const Long mult = s[q * m + j] / pivot;
      for (std::uint64_t c = j + 1; c < m; ++c) s[q * m + c] -= mult * s[j * m + c];
    }
  }
  return SchurAnswer{false, product.rounded(negative)};
}

}  // namespace nusk_ops::application::linalg::det
