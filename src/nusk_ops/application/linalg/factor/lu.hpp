#pragma once
// LU factorisation with partial (row) pivoting of a square f32 matrix, P·A = L·U,
// the substitution that solves with its packed factor, and the inverse built from it.
//
// The factor gives the same bits on every processor (its updates are fused
// multiply-adds through `axpy_slice`); the substitution and the inverse go through
// `dot_slice` and may differ in the last bits between processors.
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::factor {

struct LuFactors {
  // [n, n], C-contiguous: the multipliers of L strictly below the diagonal (its unit
  // diagonal not stored), U on and above it.
  nusk::OwnedArray2 packed;
  // Row i of L·U is row perm[i] of A.
  std::vector<std::uint64_t> perm;
  // (-1)^(number of row exchanges made).
  std::int8_t sign = 1;
};

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] };
// StorageError "LU input contains a non-finite value";
// StorageError "LU pivot column {k} is exactly zero: matrix is singular";
// StorageError "LU factor contains a non-finite value" when finite input overflows
// during the elimination.
nusk::Result<LuFactors> lu_partial_pivot(const nusk::ArrayView& a);

// Solves L·U·x = b in place on the first n entries of x (n = perm length); x must
// already be permuted (it holds P·b). Fewer than n entries is a caller bug and stops.
void lu_substitute(const LuFactors& factors, std::span<float> x);

// A⁻¹ column by column. StorageError "LU inverse contains a non-finite value" when
// the inverse leaves the f32 range (a nearly singular matrix).
nusk::Result<nusk::OwnedArray2> lu_inverse(const LuFactors& factors);

// lu_partial_pivot then lu_inverse; the first error unchanged.
nusk::Result<nusk::OwnedArray2> lu_factor_inverse(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::factor
