#pragma once
// The dense f32 matrix product over strided views: out = A*B, or out += A*B.
#include <cstdint>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/view.hpp"

namespace nusk_ops::application::matrix {

// Validates the operands (matmul_operand_layouts, packing.hpp) and picks a route by
// their layouts:
//  - dot: A row-major, B column-major, out row-major (dot_slice per element);
//  - outer: A column-major, B row-major, out row-major (axpy_slice per entry of A);
//  - otherwise the general route: non-row-major operands are copied to row-major,
//    then bands of `block` output rows go to gemm_f32, the 4-column packed panels of
//    gemm_strided_fallback, row-wise axpy_slice or rank1_update, or, when B or out
//    has a non-unit column stride or the shape is degenerate, a strided loop.
// The route decides the summation order, so the last bits depend on the layouts (see
// generic_kernel.cpp). On an error the output is unchanged. `block` must be 1, 2, 4,
// 8, 16 or 32; another value stops once a banded route is reached. The output must
// not share storage with A or B (not checked).
nusk::Result<void> route_matmul(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                                bool accumulate, std::uint64_t block);

}  // namespace nusk_ops::application::matrix
