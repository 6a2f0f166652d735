#pragma once
// Thin singular value decomposition A = U·diag(s)·Vᵀ of any non-empty m × n matrix,
// and its singular values alone, by bidiagonalisation and bidiagonal QR.
//
// Both entries check the input, move it into a safe exponent range by a power of two
// when needed (the singular values are scaled back by the same power), and turn a wide matrix
// into a tall one through its transpose. The two bidiagonalise differently (with
// factors on a row-major copy, values only on a column-major copy), so their singular
// values may differ in the last bits; both round by the processor's vector path. A matrix
// that the move down would leave with a row or column below f32's normal range gets its
// values from its own entries reduced in double instead, by both entries alike.
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::svd {

// k = min(m, n): s holds k descending values (≥ 0; a zero may carry a negative sign);
// column j of u [m, k] and of v [n, k] (both C-contiguous) belong to s[j].
struct SvdFactors {
  std::vector<float> s;
  nusk::OwnedArray2 u;
  nusk::OwnedArray2 v;
};

// Errors, in the order they are tested: an empty shape is `ShapeMismatch`
// { lhs: [m, n], rhs: [max(m, 1), max(n, 1)] }; a NaN or infinity is `StorageError`
// "SVD input contains a non-finite value"; a refusal of the scaling gate passes
// through; failure of the bidiagonal QR passes through; a singular value that leaves
// the f32 range when scaled back is `Overflow` "singular value exceeds the scalar range".
// Where the gate's copy loses a row or column below the normal range, U and V are the copy's
// and s is `svd_singular_values`' answer (the same overflow error beyond the range).
nusk::Result<SvdFactors> svd_decompose(const nusk::ArrayView& a);

// The k singular values, descending, every sign bit clear. When the gate scaled the
// matrix, the values of the scaled copy are scaled back each rounded once into f32: +inf
// beyond the range, subnormal or zero below it (never an error); where the copy would lose
// a row or column below the normal range, the values of the unscaled matrix reduced in
// double, rounded the same way. Other errors as `svd_decompose`, but for the bidiagonal
// QR's: the values come from the bands by bisection, which always ends.
nusk::Result<std::vector<float>> svd_singular_values(const nusk::ArrayView& a);

// The shape and finiteness checks of both entries.
nusk::Result<void> svd_check_finite(const nusk::ArrayView& a);

// The decomposition without checks or scaling: a wide view goes through its transpose,
// whose factors then exchange places.
nusk::Result<SvdFactors> svd_orient(const nusk::ArrayView& a);

// For m ≥ n: U [m, n], n values and V [n, n]. The vectors come from the bidiagonal QR
// iteration, the values from the bands it started from, by bisection in double.
nusk::Result<SvdFactors> svd_vectors_path(const nusk::ArrayView& a);

// The singular values of any shape, without checks or scaling: the values of the bands
// (f32's, exactly, or the double reduction's) by bisection in double, each rounded once
// into f32. With `in_double` the matrix is reduced in double whatever its pattern (see
// `bidiagonalize_values`).
nusk::Result<std::vector<float>> svd_values_path(const nusk::ArrayView& a, bool in_double = false);

// Aᵀ as a new C-contiguous [c, r] array. An element of a strided view whose offset
// cannot be computed passes that error on; one past the storage is `StorageError`
// "physical offset {0} exceeds backing slice length {1}".
nusk::Result<nusk::OwnedArray2> transpose_to_owned(const nusk::ArrayView& a);

// The transpose of the row-major n × n matrix in x[0 … n²), as a new buffer.
std::vector<float> transpose_square(std::span<const float> x, std::uint64_t n);

// Stable sorts into descending order (equal values keep their order). A NaN among two
// or more values stops with "singular values are finite (not NaN)" and, for the index
// sort, "singular values are finite"; an index outside `values` stops too.
void singular_value_sort(std::span<float> values);
void singular_index_sort(std::span<std::uint64_t> indices, std::span<const float> values);

}  // namespace nusk_ops::application::linalg::svd
