#pragma once
// The rotations of the blocked Jacobi process's small subproblems
// (jacobi_rotations.cpp): S, the rows and columns of one block or of two, is rotated
// in place and the rotations are gathered into Q = I + D, which the process then
// applies to the rest of W and to V as matrix products.
//
// Each significant S[p][q] is annihilated by the rotation with |θ| ≤ π/4 (t = tan θ
// from τ = (s_qq − s_pp)/(2 s_pq) in double): rows and columns p and q of S turned in
// the ρ form of pavik_simd_core/rotation, diag[p] −= t·s_pq and diag[q] += t·s_pq in
// double, S's two diagonal entries set to them rounded and s_pq to zero; columns p and
// q of Q turned alike. S is m × m, row-major and exactly symmetric, its diagonal held
// apart in `diag`; `dt` (m × m, row-major) holds Dᵀ, zero on entry for a fresh Q. At
// most `budget` rotations.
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

// The subproblem's matrices.
struct JacobiBlock {
  std::span<float> s;       // m × m
  std::span<double> diag;   // m
  std::span<float> dt;      // m × m
  std::uint64_t m = 0;
  std::span<float> scratch;  // 3m floats
  std::span<double> work;    // 2m doubles
};

// One row-cyclic sweep over all pairs p < q of S: a block's own entries.
PairSweep jacobi_block_sweep(const JacobiBlock& b, JacobiThreshold rule, std::uint64_t budget);

// One sweep over the pairs between the first `split` indices of S and the others, in
// steps of disjoint pairs (the k-th index of the shorter side with the (k + r)-th of
// the longer, modulo its length, at step r) whose rows and columns are turned
// together, sixteen or eight entries at a time.
PairSweep jacobi_cross_sweep(const JacobiBlock& b, std::uint64_t split, JacobiThreshold rule, std::uint64_t budget);

}  // namespace nusk_ops::application::linalg::eigen
