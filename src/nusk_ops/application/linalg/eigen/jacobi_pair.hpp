#pragma once
// One sweep of Jacobi rotations over a block pair's diagonal block, the small
// subproblem of the blocked Jacobi process (jacobi_rotations.cpp): S, the rows and
// columns of two blocks of W, is rotated in place and the rotations are gathered into
// Q = I + D, which the process then applies to the rest of W and to V as matrix
// products.
#include <cstdint>
#include <span>

namespace nusk_ops::application::linalg::eigen {

// When an off-diagonal entry is significant: |w_pq| > tol·max(√|w_pp|·√|w_qq|, floor).
struct JacobiThreshold {
  float tol = 0.0f;
  float floor = 0.0f;
};

inline bool jacobi_significant(float magnitude, float root_p, float root_q, JacobiThreshold rule) {
  return magnitude > rule.tol * (root_p * root_q > rule.floor ? root_p * root_q : rule.floor);
}

struct PairSweep {
  std::uint64_t rotations = 0;
  bool budget_spent = false;  // a significant entry was left because no rotation was left
};

// One row-cyclic sweep over the pairs p < q of the m × m block S (row-major, exactly
// symmetric, its diagonal held apart in `diag` in double): each significant S[p][q] is
// annihilated by the rotation with |θ| ≤ π/4 (t = tan θ from τ = (s_qq − s_pp)/(2 s_pq)
// in double), rows and columns p and q of S rotated in the ρ form of
// pavik_simd_core/rotation, diag[p] −= t·s_pq and diag[q] += t·s_pq in double, and
// S's diagonal set to diag rounded. `dt` (m × m, row-major) holds Dᵀ for Q = I + D,
// the product of the rotations (column p of Q rotated with column q), zero on entry
// for a fresh Q. At most `budget` rotations; `scratch` holds m floats.
PairSweep jacobi_pair_sweep(std::span<float> s, std::span<double> diag, std::span<float> dt, std::uint64_t m,
                            JacobiThreshold rule, std::uint64_t budget, std::span<float> scratch);

}  // namespace nusk_ops::application::linalg::eigen
