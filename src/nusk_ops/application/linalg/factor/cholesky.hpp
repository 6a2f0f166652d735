#pragma once
// Host Cholesky factorisation A = L·Lᵀ of a symmetric positive-definite f32 matrix,
// row by row. Only the lower triangle and the diagonal are read (and checked for NaN
// and infinity); whatever lies above the diagonal is ignored and comes back as +0. Its dot products go
// through `dot_slice`, so the last bits may differ between processors.
#include <cstdint>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::factor {

struct CholeskyFactor {
  // [n, n], C-contiguous, lower triangular with a positive diagonal; strict upper +0.
  nusk::OwnedArray2 l;
  std::uint64_t n = 0;
};

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] };
// StorageError "Cholesky input contains a non-finite value" (on or below the diagonal);
// StorageError "Cholesky pivot {i} is non-positive: matrix is not positive-definite";
// StorageError "Cholesky factor contains a non-finite value" when finite input
// overflows during the factorisation. Symmetry is not checked.
nusk::Result<CholeskyFactor> cholesky_decompose(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::factor
