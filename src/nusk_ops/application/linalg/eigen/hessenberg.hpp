#pragma once
// Reduction of a square matrix to upper Hessenberg form by Householder similarities,
// A = Q·H·Qᵀ. H is exactly +0 below its first subdiagonal; entries above the
// superdiagonal keep whatever the updates left there. The right applications go
// through blocks of `dot_slice` combined pairwise, so H and Q round by the processor's
// vector path; every sum over the order runs in that blocked pairwise order.
#include <cstdint>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::eigen {

// Q first, then H; both C-contiguous [n, n].
struct HessenbergFactors {
  nusk::OwnedArray2 q;
  nusk::OwnedArray2 h;
};

// Row-major values of H (n·n), of Q (n·n, or empty when Q was not formed), and n.
struct HessenbergReduction {
  std::vector<float> h;
  std::vector<float> q;
  std::uint64_t n = 0;
};

// The checked entry: `ShapeMismatch` { lhs: [rows, cols], rhs: [rows, rows] } for a
// non-square view, `StorageError` "Hessenberg input contains a non-finite value" for
// any NaN or infinity, `Overflow` "Hessenberg form entry exceeds the scalar range" when
// an entry of H lies beyond the f32 range. A matrix near the top of the range is reduced
// scaled down by a power of two and H scaled back, so no intermediate overflows.
nusk::Result<HessenbergFactors> hessenberg_decompose(const nusk::ArrayView& a);

// The reduction with Q accumulated (Q = P₀·P₁·…, each reflector applied at once).
nusk::Result<HessenbergReduction> hessenberg_reduce_with_q(const nusk::ArrayView& a);
// The same arithmetic on H without Q; `q` comes back empty.
nusk::Result<HessenbergReduction> hessenberg_reduce_values(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::eigen
