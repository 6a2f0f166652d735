#pragma once
// The matrix product A*B written into an existing writable window of any strides.
#include <cstdint>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/view.hpp"

namespace nusk_ops::application::matrix {

// Overwrites `out` ([m, n]) with lhs ([m, k]) * rhs ([k, n]) through route_matmul:
//  - a row-major contiguous output directly;
//  - a column-major contiguous output as its transpose: route_matmul(rhs^T, lhs^T,
//    out^T), so a shape mismatch names the transposed operands in exchanged order;
//  - any other output through a zero-filled row-major temporary, copied back row by
//    row after the product. That path stops for a shared window (after the product)
//    and tests no injectivity: where output elements share storage, the last write
//    in row-major order wins.
// Every returned error leaves `out` unchanged. `block` is passed on (1 to 32, a power
// of two; the host matrix functions pass 32).
nusk::Result<void> matmul_into_view(const nusk::ArrayView& lhs, const nusk::ArrayView& rhs,
                                    const nusk::ArrayViewMut& out, std::uint64_t block);

}  // namespace nusk_ops::application::matrix
