#pragma once
// Balancing of a general square matrix before its eigenvalues are computed, in two
// steps.
//
// Isolation: a symmetric permutation that brings A to block upper triangular form
// [T₁ X Y; 0 B Z; 0 0 T₂] with T₁ and T₂ upper triangular. Rows whose off-diagonal
// entries in the still active indices are all zero go to the bottom, columns with none
// to the top, as long as such rows or columns appear. The eigenvalues of T₁ and T₂ are
// their diagonal entries, exact; only B is left to the iteration. A triangular or
// chain matrix, whose eigenvalues can have condition numbers so large that the
// iteration's rounding moves them by a sizeable part of ‖A‖, so gets them exactly.
//
// Scaling: a diagonal similarity D⁻¹·B·D with D of exact powers of two that brings the
// off-diagonal norms of each row and its column close to each other. The eigenvalues
// are unchanged (the scaling is exact unless an entry becomes subnormal), but a badly
// scaled matrix, whose rounding errors would be measured against its largest entries,
// becomes one whose small eigenvalues are resolved at their own scale.
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg {

// The outcome of the isolation of an n × n matrix: `top` lists the indices moved to the
// top in the order of their new places (position 0 first), `active` the indices of the
// remaining block B in ascending order, `bottom` the indices moved to the bottom in the
// order of their new places (the topmost first). Every index appears in exactly one
// list. The eigenvalues of A are a(i, i) for i in `top`, those of B = A[active][:,
// active], then a(i, i) for i in `bottom`, which is the order of the diagonal of the
// Schur form of the permuted matrix.
struct EigenvalueIsolation {
  std::vector<std::uint64_t> top;
  std::vector<std::uint64_t> active;
  std::vector<std::uint64_t> bottom;
};

// The isolation of the finite n × n row-major matrix a (read only; exact zeros, −0
// included, are what counts). Columns are taken first, in ascending order as they
// appear, then rows, from the highest index as they appear; neither kind of step can
// make an index of the other kind. Costs one pass over a and, per isolated index, one
// pass over its row (columns) or its column (rows).
EigenvalueIsolation isolate_eigenvalues(std::span<const float> a, std::uint64_t n);

// Balances the finite n × n row-major matrix in place by the classical iteration: row
// and column i are scaled by 2^-m and 2^m when that lowers the sum of their
// off-diagonal 1-norms by at least 5%. The sweeps over the indices run to convergence:
// they end when one rescales no index. Each step's factor stays within 2^±102, each
// index's product of factors within 2^±126, and no row or column norm is driven past
// 2^±102, so every entry stays finite. The input may have any finite entries whose row
// and column 1-norms are finite.
// True when any entry changed.
bool balance_pow2(std::span<float> a, std::uint64_t n);

}  // namespace nusk_ops::application::linalg
