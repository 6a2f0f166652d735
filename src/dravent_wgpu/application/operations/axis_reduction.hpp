#pragma once
// Reductions of a rank-2 array along one axis (max, min, sum, mean). Axis 1: rows of
// up to 4,096 elements several to a workgroup in one pass (the packed kernel), longer
// rows a workgroup each (the parallel kernel); axis 0: a lane per column. One pass
// while each lane folds at most 1024 elements per slot; a longer axis is cut into
// chunks, and further passes combine the chunks' partials along the same axis. Every
// kernel adds in the same order, so the bits do not depend on which one ran.
#include <cstdint>

#include "dravent_core/domain/plan.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::operations {

// A new zero-filled C-contiguous output of shape [1, cols] (axis 0) or [rows, 1]
// (axis 1) holding the reduction. An empty reduced axis gives the identity: zeros
// for the sum (the callers refuse empty axes for max and min).
AccelResult<WgpuBuffer> webgpu_axis_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                              const nusk::Layout2& layout, std::uint64_t axis,
                                              std::uint32_t block_width, kernels::ReduceOp op);
AccelResult<WgpuBuffer> webgpu_max_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width);
AccelResult<WgpuBuffer> webgpu_min_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width);
AccelResult<WgpuBuffer> webgpu_sum_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width);

// The mean along `axis` into the caller's output and layout; an empty axis is refused
// ("mean_axis is undefined for empty axis {axis}").
AccelResult<void> webgpu_mean_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   const nusk::Layout2& layout, std::uint64_t axis, const WgpuBuffer& output,
                                   const nusk::Layout2& output_layout, std::uint32_t block_width);

// The step of every pass: uniform, bind group (a one-element placeholder stands in
// for an empty input), one pass "dravent-axis-reduction", submitted without waiting.
AccelResult<void> run_axis_reduction(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                     const WgpuBuffer& input, const WgpuBuffer& output,
                                     const dravent_core::domain::AxisReductionMeta& meta, WorkgroupGrid workgroups);

}  // namespace dravent_wgpu::application::operations
