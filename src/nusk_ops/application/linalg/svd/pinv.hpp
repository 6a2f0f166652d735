#pragma once
// The Moore–Penrose pseudo-inverse A⁺ = V·diag(r)·Uᵀ from the thin SVD, where r
// inverts every singular value above a cut-off and drops the others.
#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::svd {

// A new C-contiguous [n, m] array for an m × n view. It inverts the r largest singular
// values, r the numerical rank of `svd_numerical_rank` (rank.hpp: the values above
// τ(m, n)·σmax, τ a few units of f32 rounding growing with log2 of the long side), the
// rank matrix_rank answers on the same input; the others count as zero, being
// indistinguishable from f32 rounding of A, so inverting them would blow rounding
// noise up into the result.
// A matrix the scaling gate moves (singular values beyond or far below the f32 range)
// is inverted as its power-of-two scaled copy, and each entry scaled back rounded once
// into f32: ±inf beyond the range, subnormal or zero below it, as float32 LAPACK gives.
// Errors of the finiteness check and the gate pass through; a non-finite entry of the
// scaled copy's inverse (which the gate's range rules out) would be `Overflow`
// "pseudoinverse: a retained singular value's reciprocal exceeds the scalar range". The
// product takes the r kept columns of U and V only (n·m·r multiply-adds, through the
// GEMM in blocks combined in a fixed order) and is formed in units of 1/σmax, so the
// result rounds only as the decomposition does.
nusk::Result<nusk::OwnedArray2> svd_pseudoinverse(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::svd
