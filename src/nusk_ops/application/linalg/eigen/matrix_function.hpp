#pragma once
// Whole-matrix helpers over 2-D f32 views of any strides, each returning a fresh
// C-contiguous array or a scalar, and the matrix exponential built from them.
//
// The element-wise helpers make one f32 operation per element, pairing elements in
// logical row-major order. The products go through the dense product over views with
// 32-row bands (fixed-order fused chains); the exponential's Padé denominator is
// inverted through LU, whose substitution follows the processor's `dot_slice` path.
#include <cstdint>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::eigen {

// [n, n]: 1.0 on the diagonal, +0.0 elsewhere.
nusk::OwnedArray2 dense_identity(std::uint64_t n);
// a·t entry by entry, shape of a.
nusk::OwnedArray2 dense_scaled(const nusk::ArrayView& a, float t);
// a + b and a − b entry by entry, shape of a; callers pass equal shapes.
nusk::OwnedArray2 dense_sum(const nusk::ArrayView& a, const nusk::ArrayView& b);
nusk::OwnedArray2 dense_difference(const nusk::ArrayView& a, const nusk::ArrayView& b);
// a·b ([m, k] by [k, p]) into a zero-filled [m, p] array; the product's errors (for
// example ShapeMismatch) pass through unchanged.
nusk::Result<nusk::OwnedArray2> dense_product(const nusk::ArrayView& a, const nusk::ArrayView& b);
// The largest absolute row sum, each row summed in f32 from column 0 and a sum
// replacing the running maximum (from 0) only when strictly larger, so a NaN row is
// never taken; 0 for an empty matrix.
float dense_inf_norm(const nusk::ArrayView& a);

// exp(A) by scaling and squaring around the diagonal (6, 6) Padé approximant. Errors,
// in order: ShapeMismatch { [rows, cols], [rows, rows] }; StorageError "matrix
// exponential requires finite entries"; StorageError "matrix exponential scaling
// exponent overflow" (‖A‖∞ overflowed); the errors of the LU inverse of the Padé
// denominator, unchanged; Overflow "matrix exponential: a result entry exceeds the
// scalar range" when finite input gives a result outside the f32 range.
nusk::Result<nusk::OwnedArray2> matrix_exponential(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::eigen
