#pragma once
// Bunch–Kaufman factorisation P·A·Pᵀ = L·D·Lᵀ of a symmetric, possibly indefinite f32
// matrix: L unit lower triangular, D block diagonal with 1 × 1 and symmetric 2 × 2
// blocks, P a symmetric permutation chosen by the Bunch–Kaufman partial pivoting rule.
// The factors give the same bits on every processor.
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::factor {

struct BunchKaufmanFactors {
  std::vector<float> l;  // n·n row-major, unit lower triangular
  std::vector<float> d;  // n·n row-major, zero outside the diagonal blocks
  // (P·A·Pᵀ)[i][j] = A[perm[i]][perm[j]].
  std::vector<std::uint64_t> perm;
  // 1 at the first index of each 2 × 2 block, 0 elsewhere.
  std::vector<std::uint8_t> markers;
  std::uint64_t n = 0;
};

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] };
// StorageError "Bunch-Kaufman input contains a non-finite value";
// StorageError "Bunch-Kaufman requires a symmetric matrix" (a pair beyond the shared
// tolerance of `first_asymmetric_pair`, f32(n + 2)·2^-23·‖A‖_F); StorageError
// "Bunch-Kaufman encountered a singular 2x2 pivot";
// StorageError "Bunch-Kaufman factors contain a non-finite value" when finite input
// overflows during the elimination. A zero 1 × 1 pivot is accepted (D singular).
// The elimination reads and updates the lower triangle only, the upper one by symmetry,
// so an accepted asymmetry is resolved in favour of the lower triangle. The pivot test
// and the 2 × 2 pivot form their products in units of a power of two near the pivot
// column's largest entry, so no scale of the input makes them overflow or underflow
// where the entries themselves do not; at ordinary scales they give the plain
// formulas' bits.
nusk::Result<BunchKaufmanFactors> bunch_kaufman_decompose(const nusk::ArrayView& a);

// L and D as owned [n, n] arrays (copies).
nusk::OwnedArray2 bunch_kaufman_l(const BunchKaufmanFactors& factors);
nusk::OwnedArray2 bunch_kaufman_d(const BunchKaufmanFactors& factors);

// Steps of the factorisation on its n × n working matrix w, which holds the lower
// triangle of the trailing block [c, n) (rows and columns from the current step on)
// transposed: a(i, j) for i ≥ j at w[j·n + i], so that a column below the diagonal is
// contiguous. Nothing else of w is read. (For a symmetric w the two layouts agree.)
//
// Exchanges, when i ≠ j: rows and columns i and j of that lower triangle (entries that
// cross the diagonal move to their mirrored place), then the first c entries (the
// finished columns) of rows i and j of l, then perm[i] and perm[j].
void symmetric_interchange(std::span<float> w, std::span<float> l, std::span<std::uint64_t> perm, std::uint64_t n,
                           std::uint64_t i, std::uint64_t j, std::uint64_t c);

// Elimination with the 2 × 2 pivot block at rows and columns k, k+1 (k + 1 < n). It
// reads w(k+1, k) for both off-diagonal places (never w(k, k+1)). StorageError
// "Bunch-Kaufman encountered a singular 2x2 pivot" when the block's determinant, formed
// in units of 2^x with 2^x ≤ |w(k+1, k)| < 2^(x+1), is exactly zero.
nusk::Result<void> bunch_kaufman_pivot_2x2(std::span<float> w, std::span<float> l, std::span<float> d,
                                           std::span<std::uint8_t> markers, std::uint64_t k, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::factor
