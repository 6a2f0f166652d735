#include "dravent_wgpu/application/operations/axis_reduction.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "dravent_wgpu/application/canary.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;
using kernels::ReduceOp;

namespace {

constexpr std::string_view kAxisReductionLabel = "dravent-axis-reduction";

AccelResult<void> check_axis(std::uint64_t axis) {
  if (axis >= 2) return fail(Dispatch{fmt::format("axis {} is out of bounds for rank-2 reduction", axis)});
  return {};
}

// The kernel for the plan's axis and its workgroups: axis 1 one workgroup per output
// element, axis 0 one per `tile` adjacent output columns.
struct KernelChoice {
  SharedPipeline pipeline;
  WorkgroupGrid grid;
};

template <typename Parallel, typename Tiled>
AccelResult<KernelChoice> choose_kernel(const WebgpuDeviceContext& ctx, const AxisReductionPlan& plan,
                                        std::uint32_t block_width, Parallel&& parallel, Tiled&& tiled) {
  const std::uint32_t output_len = plan.meta.offsets[3];
  if (plan.meta.offsets[2] != 0) {
    auto grid = fold_on_device(ctx, output_len);
    if (!grid) return fail(std::move(grid.error()));
    return KernelChoice{parallel(), *grid};
  }
  const std::uint32_t tile = infrastructure::split_workgroups(block_width).first;
  auto count = infrastructure::workgroup_count(output_len, tile);
  if (!count) return fail(std::move(count.error()));
  auto grid = fold_on_device(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));
  return KernelChoice{tiled(), *grid};
}

}  // namespace

AccelResult<WgpuBuffer> webgpu_axis_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                              const nusk::Layout2& layout, std::uint64_t axis,
                                              std::uint32_t block_width, ReduceOp op) {
  if (auto r = check_axis(axis); !r) return fail(std::move(r.error()));
  if (auto r = require_same_device(ctx, input, "axis reduction input"); !r) return fail(std::move(r.error()));
  std::array<std::uint64_t, 2> out_shape = layout.shape;
  out_shape[axis] = 1;
  auto out_layout = nusk::layout2_c_contiguous(out_shape);
  if (!out_layout) return fail(layout_rejected_error(out_layout.error()));
  auto out_len = nusk::checked_shape_product(out_shape);
  if (!out_len) return fail(layout_rejected_error(out_len.error()));
  auto out = infrastructure::alloc_storage_f32(ctx, *out_len);
  if (!out) return out;

  auto plan = validate_axis_reduction_plan(layout, input.len, *out_layout, out->len, axis, block_width,
                                           buffers_alias(*out, input));
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return out;
  if (auto r = canary_check_f32(ctx, kernels::reduce_combine_text(op), "axis reduction"); !r)
    return fail(std::move(r.error()));

  auto choice = choose_kernel(
      ctx, **plan, block_width, [&] { return kernels::axis_parallel_pipeline(ctx, op, block_width); },
      [&] { return kernels::axis0_tiled_pipeline(ctx, op, block_width); });
  if (!choice) return fail(std::move(choice.error()));
  if (auto r = run_axis_reduction(ctx, *choice->pipeline, input, *out, (*plan)->meta, choice->grid); !r)
    return fail(std::move(r.error()));
  return out;
}

AccelResult<WgpuBuffer> webgpu_max_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width) {
  return webgpu_axis_reduction(ctx, input, layout, axis, block_width, ReduceOp::Max);
}
AccelResult<WgpuBuffer> webgpu_min_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width) {
  return webgpu_axis_reduction(ctx, input, layout, axis, block_width, ReduceOp::Min);
}
AccelResult<WgpuBuffer> webgpu_sum_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                        const nusk::Layout2& layout, std::uint64_t axis, std::uint32_t block_width) {
  return webgpu_axis_reduction(ctx, input, layout, axis, block_width, ReduceOp::Sum);
}

AccelResult<void> webgpu_mean_axis(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   const nusk::Layout2& layout, std::uint64_t axis, const WgpuBuffer& output,
                                   const nusk::Layout2& output_layout, std::uint32_t block_width) {
  if (auto r = check_axis(axis); !r) return r;
  if (auto r = require_same_device(ctx, input, "axis reduction input"); !r) return r;
  if (auto r = require_same_device(ctx, output, "axis reduction output"); !r) return r;
  if (auto r = require_nonempty_axis(layout.shape[axis], "mean_axis", axis); !r) return r;
  auto plan = validate_axis_reduction_plan(layout, input.len, output_layout, output.len, axis, block_width,
                                           buffers_alias(output, input));
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return {};
  auto choice = choose_kernel(
      ctx, **plan, block_width, [&] { return kernels::mean_axis_parallel_pipeline(ctx, block_width); },
      [&] { return kernels::mean_axis0_tiled_pipeline(ctx, block_width); });
  if (!choice) return fail(std::move(choice.error()));
  return run_axis_reduction(ctx, *choice->pipeline, input, output, (*plan)->meta, choice->grid);
}

AccelResult<void> run_axis_reduction(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                     const WgpuBuffer& input, const WgpuBuffer& output,
                                     const AxisReductionMeta& meta, WorkgroupGrid workgroups) {
  auto uniform = leased_uniform(ctx, meta_bytes(meta), kAxisReductionLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  // wgpu refuses to bind an empty buffer. The kernel never reads the stand-in: its
  // loop along the empty axis ends at once and each output gets the identity.
  std::optional<WgpuBuffer> placeholder;
  if (input.len == 0) {
    auto made = infrastructure::alloc_storage_f32(ctx, 1);
    if (!made) return fail(std::move(made.error()));
    placeholder = std::move(*made);
  }
  const std::array<BindEntry, 3> entries{bind(0, infrastructure::lease_buffer(*uniform)),
                                         bind(1, placeholder ? *placeholder : input), bind(2, output)};
  infrastructure::dispatch_once(ctx, pipeline, kAxisReductionLabel, entries, workgroups);
  return {};
}

}  // namespace dravent_wgpu::application::operations
