// The rotations of one block pair's subproblem (see jacobi_pair.hpp).
#include "nusk_ops/application/linalg/eigen/jacobi_pair.hpp"

#include <cmath>

#include "pavik_simd_core/rotation/plane_rotation.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

// The rotation that annihilates the off-diagonal entry of [[a, b], [b, d]] (b ≠ 0),
// with its angle in [−π/4, π/4]: t = tan θ, s = sin θ, ρ = tan(θ/2).
struct Angle {
  double t;
  float s;
  float rho;
};

Angle annihilating_angle(double a, double b, double d) {
  const double tau = (d - a) / (2.0 * b);
  // |τ| beyond 2^60: √(1 + τ²) is |τ| in double, and t = 1/(2τ) to its rounding.
  const double t = std::fabs(tau) > 0x1p60 ? 0.5 / tau
                                           : std::copysign(1.0, tau) / (std::fabs(tau) + std::sqrt(1.0 + tau * tau));
  const double c = 1.0 / std::sqrt(1.0 + t * t);
  const double s = t * c;
  return {t, float(s), float(s / (1.0 + c))};
}

}  // namespace

PairSweep jacobi_pair_sweep(std::span<float> s, std::span<double> diag, std::span<float> dt, std::uint64_t m,
                            JacobiThreshold rule, std::uint64_t budget, std::span<float> scratch) {
  using pavik_simd_core::rotation::rotate_pair;
  PairSweep out;
  std::span<float> root = scratch.first(m);
  for (std::uint64_t i = 0; i < m; ++i) root[i] = std::sqrt(std::fabs(float(diag[i])));
  for (std::uint64_t p = 0; p < m; ++p) {
    float* sp = s.data() + p * m;
    for (std::uint64_t q = p + 1; q < m; ++q) {
      const float bpq = sp[q];
      if (!jacobi_significant(std::fabs(bpq), root[p], root[q], rule)) continue;
      if (out.rotations == budget) {
        out.budget_spent = true;
        return out;
      }
      ++out.rotations;
      const Angle g = annihilating_angle(diag[p], double(bpq), diag[q]);
      float* sq = s.data() + q * m;
      // Rows p and q; by symmetry columns p and q are the same entries, copied below.
      rotate_pair(sp, sq, m, g.s, g.rho);
      diag[p] -= g.t * double(bpq);
      diag[q] += g.t * double(bpq);
      sp[p] = float(diag[p]);
      sq[q] = float(diag[q]);
      sp[q] = sq[p] = 0.0f;
      for (std::uint64_t j = 0; j < m; ++j) {
        if (j == p || j == q) continue;
        s[j * m + p] = sp[j];
        s[j * m + q] = sq[j];
      }
      root[p] = std::sqrt(std::fabs(sp[p]));
      root[q] = std::sqrt(std::fabs(sq[q]));

      // Columns p and q of Q = I + D, held as rows p and q of Dᵀ: the identity's two
      // ones enter entries p and q, rotated apart from D's so that D keeps its small
      // values exactly.
      float* xp = dt.data() + p * m;
      float* yq = dt.data() + q * m;
      const float xpp = xp[p], xpq = xp[q], yqp = yq[p], yqq = yq[q];
      rotate_pair(xp, yq, m, g.s, g.rho);
      // Entry p: x = 1 + xpp, y = yqp. Entry q: x = xpq, y = 1 + yqq.
      xp[p] = xpp - g.s * ((yqp + g.rho) + g.rho * xpp);
      yq[p] = yqp + g.s * ((1.0f + xpp) - g.rho * yqp);
      xp[q] = xpq - g.s * ((1.0f + yqq) + g.rho * xpq);
      yq[q] = yqq + g.s * (xpq - g.rho * (1.0f + yqq));
    }
  }
  return out;
}

}  // namespace nusk_ops::application::linalg::eigen
