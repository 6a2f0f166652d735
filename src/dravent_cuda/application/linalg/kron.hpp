#pragma once
// The Kronecker product of two 2-D f32 operands into a new C-contiguous buffer:
// out[i][j] = lhs[i / r][j / s] · rhs[i mod r][j mod s] for an rhs of shape [r, s].
// One thread per output element in 16 × 16 blocks.
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// Holes: {0} prelude, {1} element type. Declares the full 32-byte MatrixLayout.
extern const std::string_view kKronKernelTemplate;

// A new buffer of (p·r) × (q·s) elements. "Kronecker row count overflows usize: {0} *
// {1}", "Kronecker column count overflows usize: {0} * {1}" (nothing allocated),
// "layout rejected: {0}", "Kronecker output layout must not contain zero-stride
// aliasing", the narrowing errors of narrow_matrix_meta, and "lhs|rhs|output
// reachable offset {0} exceeds i32 range". An empty output launches nothing.
AccelResult<F32Buffer> cuda_kron(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout2& lhs_layout,
                                 const F32Buffer& rhs, const nusk::Layout2& rhs_layout);

}  // namespace dravent_cuda::application::linalg
