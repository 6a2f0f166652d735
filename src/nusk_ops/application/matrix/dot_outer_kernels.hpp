#pragma once
// The dot and outer routes of the dense matrix product over views.
#include "nusk/iter.hpp"
#include "nusk/view.hpp"
#include "nusk_ops/application/matrix/packing.hpp"

namespace nusk_ops::application::matrix {

// A row-major, B column-major, out row-major (all contiguous), operands validated:
// out(i, j) = dot_slice(row i of A, column j of B), plus the old value when
// accumulating. The output is not cleared first and no entry of A is skipped.
void matmul_dot_form(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                     const MatmulDims& dims, bool accumulate);

// A column-major, B row-major, out row-major (all contiguous): one axpy_slice of row p
// of B into row i of out per entry A(i, p), skipping entries equal to zero (a NaN is
// not skipped). When overwriting, the operands are validated again (a failure is a
// stop) and the output is cleared first.
void matmul_outer_form(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                       const MatmulDims& dims, bool accumulate);

}  // namespace nusk_ops::application::matrix
