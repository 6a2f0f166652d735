#pragma once
// The strided, broadcasting unary copy: reads a rank-2 input through any layout that
// fits its buffer, broadcast to the output's shape, and writes it through the output's
// own layout. Also the launch of any kernel with a `Meta` uniform at binding 0.
#include <cstdint>
#include <span>
#include <string_view>

#include "dravent_wgpu/application/kernels/elementwise.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::operations {

// Copies input (layout `input_layout`, broadcast to the output's shape) into output
// (layout `output_layout`), which must be injective and must not share the input's
// buffer. Submits without waiting.
AccelResult<void> webgpu_strided_unary(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                       const nusk::Layout2& input_layout, const WgpuBuffer& output,
                                       const nusk::Layout2& output_layout, std::uint32_t workgroup_size);

// One pass of `pipeline` over `count` logical elements: binding 0 the `Meta` uniform,
// binding k (k >= 1) the k-th slot buffer, bound whole.
AccelResult<void> dispatch_strided(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                   const kernels::Meta& meta, std::span<const WgpuBuffer* const> slots,
                                   std::uint64_t count, std::uint32_t workgroup_size, std::string_view label);

}  // namespace dravent_wgpu::application::operations
