#pragma once
// Contiguous element-wise operations: eight unary functions, the binary operation of
// two arrays and five array–scalar operations. Operands are flat f32 vectors; each
// call records one pass and submits it without waiting.
#include "dravent_wgpu/application/kernels/elementwise.hpp"
#include "dravent_wgpu/application/operations/common.hpp"

namespace dravent_wgpu::application::operations {

using kernels::UnaryFunction;

// A new buffer of the input's length holding fn(input).
AccelResult<WgpuBuffer> webgpu_unary(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, UnaryFunction fn);
AccelResult<WgpuBuffer> webgpu_log(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_abs(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_cos(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_exp(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_neg(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_sin(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_sqrt(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);
AccelResult<WgpuBuffer> webgpu_recip(const WebgpuDeviceContext& ctx, const WgpuBuffer& input);

// out = lhs <op> rhs, element by element, into the caller's output (allocated with
// the length of `lhs`). The operator names both the WGSL text and the pipeline key.
AccelResult<void> webgpu_binary_elementwise(const WebgpuDeviceContext& ctx, const WgpuBuffer& lhs,
                                            const WgpuBuffer& rhs, const WgpuBuffer& out, BinaryOperator op);

// A new buffer holding input <op> scalar (or scalar <op> input with the scalar on the
// left: division and power only); the scalar's bits reach the kernel unchanged.
AccelResult<WgpuBuffer> webgpu_scalar(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, BinaryOperator op,
                                      float scalar, kernels::ScalarSide side = kernels::ScalarSide::Right);
AccelResult<WgpuBuffer> webgpu_scalar_add(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float scalar);
AccelResult<WgpuBuffer> webgpu_scalar_sub(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float scalar);
AccelResult<WgpuBuffer> webgpu_scalar_mul(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float scalar);
AccelResult<WgpuBuffer> webgpu_scalar_div(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float scalar);
AccelResult<WgpuBuffer> webgpu_scalar_pow(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, float scalar);

}  // namespace dravent_wgpu::application::operations
