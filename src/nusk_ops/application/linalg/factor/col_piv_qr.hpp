#pragma once
// Column-pivoted Householder QR with rank detection, A·P = Q·R, for any m × n shape.
//
// R, the permutation and the rank are the same bits on every processor (the pivot
// norms are scalar sums and R sees only left applications); Q goes through the right
// application, whose dot products round by the processor's vector path. The column
// norms, recomputed at every step, and every reflector sum run over the rows in blocks
// combined pairwise (pairwise_sum.hpp).
#include <cstdint>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::factor {

struct ColPivQR {
  std::vector<float> q;               // m·m, row-major: the product of the reflectors, from the identity
  std::vector<float> r;               // m·n, row-major: exactly +0 strictly below the diagonal
  std::vector<std::uint64_t> perm;    // column j of A·P is column perm[j] of A
  std::uint64_t rank = 0;             // pivot steps taken before the rank test fired
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// The entry callers use: the column-pivoted QR gate first, so squares of very large
// or very small entries stay in range; R comes back in the units of A. Gate refusals
// pass through; an R entry that leaves the f32 range when scaled back is `Overflow`
// "R entry exceeds the scalar range". Q, perm and rank are never rescaled.
nusk::Result<ColPivQR> col_piv_qr_scaled(const nusk::ArrayView& a);

// The factorisation on the view as it stands. Non-finite input is `StorageError`
// "ColPivQR input contains a non-finite value". The pivot search recomputes every
// remaining column norm at each step (a column whose plain sum of squares is below
// 2^-110, where squares underflow, is summed again moved up by 2^100). The rank is the
// first step at which 1e-12 times the largest initial column norm is at least the best
// remaining norm; the reduction
// continues past it until every remaining column below the diagonal is within 1e-12
// of that column's own norm, so that every column, however small beside the others,
// is rebuilt to its own accuracy.
nusk::Result<ColPivQR> col_piv_qr_decompose(const nusk::ArrayView& a);

// Copies of the factors as C-contiguous arrays [m, m] and [m, n].
nusk::OwnedArray2 col_piv_qr_q(const ColPivQR& f);
nusk::OwnedArray2 col_piv_qr_r(const ColPivQR& f);

}  // namespace nusk_ops::application::linalg::factor
