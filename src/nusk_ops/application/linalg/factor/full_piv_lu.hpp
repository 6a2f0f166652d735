#pragma once
// LU factorisation with complete pivoting, P·A·Q = L·U, of a square f32 matrix, with
// the rank detected against a threshold fixed once from the input's largest
// magnitude. The factor gives the same bits on every processor.
#include <cstdint>
#include <vector>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::factor {

struct FullPivLU {
  // n·n row-major: L's multipliers below the diagonal (unit diagonal not stored) and U
  // on and above it for the first `rank` steps; rows and columns from `rank` on hold
  // the unreduced remainder's upper triangle (every entry at most the threshold in
  // magnitude) and zeros below its diagonal, so that L·U is P·A·Q up to the remainder's
  // strictly lower entries.
  std::vector<float> packed;
  // (P·A·Q)[i][j] = A[row_perm[i]][col_perm[j]].
  std::vector<std::uint64_t> row_perm;
  std::vector<std::uint64_t> col_perm;
  std::uint64_t rank = 0;
  std::uint64_t n = 0;
  // (-1)^(row exchanges + column exchanges made).
  std::int8_t sign = 1;
};

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] };
// StorageError "FullPivLU input contains a non-finite value";
// StorageError "FullPivLU factor contains a non-finite value" when finite input
// overflows during the elimination. A rank-deficient matrix is no error.
nusk::Result<FullPivLU> full_piv_lu_decompose(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::factor
