// The rotations of the blocked Jacobi process's subproblems (see jacobi_pair.hpp).
#include "nusk_ops/application/linalg/eigen/jacobi_pair.hpp"

#include <algorithm>
#include <cmath>

#include "pavik_simd_core/rotation/plane_rotation.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

using pavik_simd_core::rotation::rotate_pair;
using pavik_simd_core::rotation::rotate_pairs;

// The rotation that annihilates the off-diagonal entry of [[a, b], [b, d]] (b ≠ 0),
// with its angle in [−π/4, π/4]: t = tan θ, s = sin θ, ρ = tan(θ/2).
struct Angle {
  double t = 0.0;
  float s = 0.0f;
  float rho = 0.0f;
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

float root_of(double d) { return std::sqrt(std::fabs(float(d))); }

// The 2 × 2 of the rotation (p, q) that annihilated b = s_pq: the new diagonal, and
// zero off it.
void settle(const JacobiBlock& blk, std::uint64_t p, std::uint64_t q, double t, float b, std::span<float> root) {
  const std::uint64_t m = blk.m;
  blk.diag[p] -= t * double(b);
  blk.diag[q] += t * double(b);
  blk.s[p * m + p] = float(blk.diag[p]);
  blk.s[q * m + q] = float(blk.diag[q]);
  blk.s[p * m + q] = blk.s[q * m + p] = 0.0f;
  root[p] = root_of(blk.diag[p]);
  root[q] = root_of(blk.diag[q]);
}

// Columns p and q of Q = I + D, held as rows p and q of Dᵀ: the identity's two ones
// enter entries p and q, turned apart from D's so that D keeps its small values.
void turn_q(const JacobiBlock& blk, std::uint64_t p, std::uint64_t q, float s, float rho) {
  const std::uint64_t m = blk.m;
  float* xp = blk.dt.data() + p * m;
  float* yq = blk.dt.data() + q * m;
  const float xpp = xp[p], xpq = xp[q], yqp = yq[p], yqq = yq[q];
  rotate_pair(xp, yq, m, s, rho);
  // Entry p: x = 1 + xpp, y = yqp. Entry q: x = xpq, y = 1 + yqq.
  xp[p] = xpp - s * ((yqp + rho) + rho * xpp);
  yq[p] = yqp + s * ((1.0f + xpp) - rho * yqp);
  xp[q] = xpq - s * ((1.0f + yqq) + rho * xpq);
  yq[q] = yqq + s * (xpq - rho * (1.0f + yqq));
}

}  // namespace

PairSweep jacobi_block_sweep(const JacobiBlock& blk, JacobiThreshold rule, std::uint64_t budget) {
  const std::uint64_t m = blk.m;
  PairSweep out;
  std::span<float> root = blk.scratch.first(m);
  for (std::uint64_t i = 0; i < m; ++i) root[i] = root_of(blk.diag[i]);
  for (std::uint64_t p = 0; p < m; ++p) {
    float* sp = blk.s.data() + p * m;
    for (std::uint64_t q = p + 1; q < m; ++q) {
      const float b = sp[q];
      if (!jacobi_significant(std::fabs(b), root[p], root[q], rule)) continue;
      if (out.rotations == budget) {
        out.budget_spent = true;
        return out;
      }
      ++out.rotations;
      const Angle g = annihilating_angle(blk.diag[p], double(b), blk.diag[q]);
      float* sq = blk.s.data() + q * m;
      // Rows p and q; by symmetry columns p and q are the same entries, copied.
      rotate_pair(sp, sq, m, g.s, g.rho);
      for (std::uint64_t j = 0; j < m; ++j) {
        blk.s[j * m + p] = sp[j];
        blk.s[j * m + q] = sq[j];
      }
      settle(blk, p, q, g.t, b, root);
      turn_q(blk, p, q, g.s, g.rho);
    }
  }
  return out;
}

PairSweep jacobi_cross_sweep(const JacobiBlock& blk, std::uint64_t split, JacobiThreshold rule, std::uint64_t budget) {
  const std::uint64_t m = blk.m;
  PairSweep out;
  // The shorter side, a0 … a0 + na − 1, meets the longer, b0 … b0 + nb − 1.
  const bool first_short = split <= m - split;
  const std::uint64_t na = first_short ? split : m - split;
  const std::uint64_t nb = m - na;
  const std::uint64_t a0 = first_short ? 0 : split;
  const std::uint64_t b0 = first_short ? split : 0;
  std::span<float> root = blk.scratch.first(m);
  float* sv = blk.scratch.data() + m;
  float* rv = blk.scratch.data() + 2 * m;
  double* tv = blk.work.data();
  double* bv = blk.work.data() + m;
  for (std::uint64_t i = 0; i < m; ++i) root[i] = root_of(blk.diag[i]);
  for (std::uint64_t r = 0; r < nb && !out.budget_spent; ++r) {
    // Index a0 + k meets b0 + partner(k).
    const auto partner = [&](std::uint64_t k) { return k + r < nb ? k + r : k + r - nb; };
    bool any = false;
    for (std::uint64_t k = 0; k < na; ++k) {
      sv[k] = rv[k] = 0.0f;
      const std::uint64_t p = a0 + k, q = b0 + partner(k);
      const float b = blk.s[p * m + q];
      if (!jacobi_significant(std::fabs(b), root[p], root[q], rule)) continue;
      if (out.rotations == budget) {
        out.budget_spent = true;
        continue;
      }
      ++out.rotations;
      const Angle g = annihilating_angle(blk.diag[p], double(b), blk.diag[q]);
      sv[k] = g.s;
      rv[k] = g.rho;
      tv[k] = g.t;
      bv[k] = b;
      any = true;
    }
    if (!any) continue;
    // Rows, then every row's columns: Jᵀ·S·J, with the identity where sv[k] = 0 (the
    // update adds exact zeros).
    for (std::uint64_t k = 0; k < na; ++k)
      if (sv[k] != 0.0f) rotate_pair(blk.s.data() + (a0 + k) * m, blk.s.data() + (b0 + partner(k)) * m, m, sv[k], rv[k]);
    const std::uint64_t first = std::min(na, nb - r);
    for (std::uint64_t i = 0; i < m; ++i) {
      float* row = blk.s.data() + i * m;
      rotate_pairs(row + a0, row + b0 + r, first, sv, rv);
      if (first < na) rotate_pairs(row + a0 + first, row + b0, na - first, sv + first, rv + first);
    }
    for (std::uint64_t k = 0; k < na; ++k) {
      if (sv[k] == 0.0f) continue;
      const std::uint64_t p = a0 + k, q = b0 + partner(k);
      settle(blk, p, q, tv[k], float(bv[k]), root);
      turn_q(blk, p, q, sv[k], rv[k]);
    }
  }
  return out;
}

}  // namespace nusk_ops::application::linalg::eigen
