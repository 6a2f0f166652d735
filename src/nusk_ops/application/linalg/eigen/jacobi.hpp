#pragma once
// Eigenvalues and eigenvectors of a real symmetric f32 matrix, A = V·diag(λ)·Vᵀ, by
// Jacobi rotations in cyclic sweeps over blocks (jacobi_rotations.cpp): every rotation
// annihilates an off-diagonal entry that is still significant, each pair of indices
// once a sweep, until a sweep finds none. The eigenvalues come out ascending, the
// eigenvector of eigenvalues[j] in column j.
//
// The rotations run in SIMD kernels with the scalar code's operations per element
// (separate products and sums), the products of gathered rotations in the host GEMM
// (the same fused chain on every path), so every processor path gives the same bits.
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::eigen {

struct SymmetricEigen {
  std::vector<float> eigenvalues;  // ascending
  nusk::OwnedArray2 eigenvectors;  // [n, n], column j belongs to eigenvalues[j]
};

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] }; InvalidInput for a
// bad tolerance, a non-finite entry or an asymmetric pair (validate_symmetric_input);
// the Jacobi gate's Overflow refusals; ConvergenceError when the rotation budget is
// spent with a pivot left; Overflow "Jacobi eigensolver: an eigenvalue exceeds the
// scalar range". The device round trips pass tol = 2^-23.
nusk::Result<SymmetricEigen> symmetric_eigen_jacobi(const nusk::ArrayView& a, float tol);

// On the row-major n × n copy W, in this order: tol NaN, infinite or negative (−0 is
// accepted); the first non-finite entry in row-major order; the first pair i < k (row
// by row) with |W[i][k] − W[k][i]| > f32(n + 2)·2^-23·‖W‖_F (`first_asymmetric_pair`,
// the rule Bunch–Kaufman applies as well).
nusk::Result<void> validate_symmetric_input(std::span<const float> w, std::uint64_t n, float tol);

// ‖W‖_F as μ·√Σ(w/μ)², μ = max|w|, summed in blocks combined pairwise; 0 when μ = 0.
float jacobi_frobenius_norm(std::span<const float> w);

// max(32·n², 1), saturating at the largest value.
std::uint64_t jacobi_rotation_budget(std::uint64_t n);

struct JacobiPivot {
  bool found = false;
  std::uint64_t p = 0;
  std::uint64_t q = 0;
  float magnitude = 0.0f;
};

// The significant entry of largest magnitude, first in the row-major walk of the strict
// upper triangle among equals: |W[i][k]| > tol·max(√|W[i][i]|·√|W[k][k]|, floor).
// `scratch` holds n values (the diagonal roots).
JacobiPivot jacobi_select_pivot(std::span<const float> w, std::uint64_t n, float tol, float floor,
                                std::span<float> scratch);

// Rotates W (row-major, exactly symmetric: it is read and written back from its upper
// triangle) and accumulates V (W's columns' rotations, V := V·J) until no entry of W is
// significant (`jacobi_select_pivot` then finds none), with floor = tol·‖W‖_F computed
// once. At most `budget` rotations: when they are spent and a pivot remains,
// ConvergenceError { budget, |w_pq|/‖W‖_F, tol } for the largest one; a run that
// converges within the budget never fails.
nusk::Result<void> jacobi_rotate_until_converged(std::span<float> w, std::uint64_t n, float tol,
                                                 std::uint64_t budget, std::span<float> v);

// (W[0][0], …, W[n−1][n−1]).
std::vector<float> collect_diagonal(std::span<const float> w, std::uint64_t n);

// Stable ascending sort of `indices` by W[i][i].
void eigenpair_sort(std::span<std::uint64_t> indices, std::span<const float> w, std::uint64_t n);

// The [n, n] eigenvector array; stops with "eigenvector shape matches storage" if the
// storage does not hold n² values.
nusk::OwnedArray2 eigenvector_matrix(std::vector<float> storage, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::eigen
