#include "nusk_ops/application/linalg/det/condition.hpp"

#include <algorithm>
#include <cmath>

namespace nusk_ops::application::linalg::det {

namespace {

// The double elimination's sign is also put in doubt where the matrix itself is too near
// a singular one for it. Its rounding is the exact elimination of A + E, and det(A + t·E)
// keeps its sign for t in [0, 1] while ‖E‖·‖A⁻¹‖ < 1; ‖E‖ is at most about n·2^-53·‖A‖
// times the growth, and about √n·2^-53·‖A‖ in practice (the roundings of a sum add up as
// a random walk does). So the sign is doubted where κ₁·√n·2^-53 passes 2^-kConditionMargin,
// the margin covering the estimate of κ₁ (a lower bound, mostly within a factor of 3) and
// the growth. κ₁ is taken of the matrix with rows and columns equilibrated, whose rounding
// is what the elimination makes: graded columns alone give no doubt, and a float32 product
// of rank n − 1 (κ₁ near 2^41 at orders 300 … 2000, √n·κ₁ 2^45 … 2^46) none either.
// Ill-conditioning that no pivot shows does (dense integer products P·L·D·R of κ₂ 10^19
// whose smallest pivot lies only 2^-30 below its column).
constexpr int kConditionMargin = 4;

}  // namespace

double dot(const double* row, const double* x, std::uint64_t len) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::uint64_t k = 0;
  for (; k + 4 <= len; k += 4) {
    s0 += row[k] * x[k];
    s1 += row[k + 1] * x[k + 1];
    s2 += row[k + 2] * x[k + 2];
    s3 += row[k + 3] * x[k + 3];
  }
  for (; k < len; ++k) s0 += row[k] * x[k];
  return (s0 + s1) + (s2 + s3);
}

namespace {

// An estimate from below of ‖B⁻¹‖₁ for B = L·U·D of order `order`, L unit lower
// triangular and U upper triangular as the elimination leaves them in the leading block of
// the row-major `w` (row stride n; whole rows exchanged, which permutes B's rows and leaves
// the norm alone), D = diag(d). Hager's iteration: B⁻¹x with x = (1/order, …), then with
// x = e_j for the j that Bᵀ's solve with sign(B⁻¹x) points to, while that grows; and
// Higham's alternating vector beside it, which guards the iteration's blind spots. Five
// rounds at most; each costs four triangular solves.
double inverse_norm_estimate(const std::vector<double>& w, std::uint64_t n, std::uint64_t order,
                             const std::vector<double>& d) {
  auto at = [&](std::uint64_t r, std::uint64_t c) { return w[r * n + c]; };
  // x ← B⁻¹x: L·z = x, then U·D·y = z.
  std::vector<double> scaled(order);
  auto solve = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < order; ++i) x[i] -= dot(&w[i * n], x.data(), i);
    // D is a power of two: d[k]·x[k] is exact, as at(i, k)·d[k] was.
    for (std::uint64_t i = order; i-- > 0;) {
      x[i] = (x[i] - dot(&w[i * n + i + 1], &scaled[i + 1], order - i - 1)) / (at(i, i) * d[i]);
      scaled[i] = d[i] * x[i];
    }
  };
  // x ← B⁻ᵀx: (U·D)ᵀ·t = x, then Lᵀ·z = t, each by rows of `w`.
  auto solve_transposed = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < order; ++i) {
      x[i] /= at(i, i) * d[i];
      for (std::uint64_t k = i + 1; k < order; ++k) x[k] -= at(i, k) * d[k] * x[i];
    }
    for (std::uint64_t i = order; i-- > 0;)
      for (std::uint64_t k = 0; k < i; ++k) x[k] -= at(i, k) * x[i];
  };
  auto norm1 = [](const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s += std::fabs(v);
    return s;
  };
  std::vector<double> x(order, 1.0 / static_cast<double>(order)), y;
  double estimate = 0.0;
  std::uint64_t last = order;
  for (int round = 0; round < 5; ++round) {
    y = x;
    solve(y);
    const double grown = norm1(y);
    if (!std::isfinite(grown)) return grown;
    if (round > 0 && grown <= estimate) break;
    estimate = grown;
    for (std::uint64_t i = 0; i < order; ++i) x[i] = y[i] < 0.0 ? -1.0 : 1.0;
    solve_transposed(x);
    std::uint64_t j = 0;
    for (std::uint64_t i = 1; i < order; ++i)
      if (std::fabs(x[i]) > std::fabs(x[j])) j = i;
    if (j == last) break;
    last = j;
    std::fill(x.begin(), x.end(), 0.0);
    x[j] = 1.0;
  }
  for (std::uint64_t i = 0; i < order; ++i)
    x[i] = (i % 2 ? -1.0 : 1.0) *
           (1.0 + static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(order - 1, 1)));
  solve(x);
  return std::max(estimate, 2.0 * norm1(x) / (3.0 * static_cast<double>(order)));
}

}  // namespace

bool beyond_double(double norm, const std::vector<double>& w, std::uint64_t n, std::uint64_t order,
                   const std::vector<double>& d) {
  const double kappa = norm * inverse_norm_estimate(w, n, order, d);
  return !(kappa * std::sqrt(static_cast<double>(order)) <= std::ldexp(1.0, 53 - kConditionMargin));
}

}  // namespace nusk_ops::application::linalg::det
