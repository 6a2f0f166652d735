#include "dravent_wgpu/application/operations/axis_reduction.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// Elements one lane folds in a pass. A longer axis is cut into chunks whose partials a
// further pass combines: the kernels stay far within the invocation trip bound, and a
// tall axis keeps many workgroups busy instead of a few lanes walking it alone.
constexpr std::uint64_t kLaneSpan = 1024;

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

std::uint64_t log2_of(std::uint32_t w) { return static_cast<std::uint64_t>(std::bit_width(w)) - 1; }

// Rows up to this length go to the packed kernel: a workgroup of their own would cost
// more than their elements.
constexpr std::uint64_t kPackedLineLimit = 4096;

// The kernels of one reduction; a mean divides in its last pass only, so the earlier
// passes are sums.
struct AxisKernels {
  ReduceOp op;
  bool mean;
  std::uint32_t block_width;
};

// One pass's kernel and its workgroups for one chunk of the axis.
struct PassKernel {
  SharedPipeline pipeline;
  std::uint64_t workgroups;
  std::uint64_t trips;  // loop iterations of one invocation
};

PassKernel pass_kernel(const WebgpuDeviceContext& ctx, const AxisKernels& k, bool last, bool axis0,
                       std::uint64_t axis_len, std::uint64_t span, std::uint64_t out_len) {
  const bool mean = k.mean && last;
  const ReduceOp op = k.mean ? ReduceOp::Sum : k.op;
  const std::uint32_t w = k.block_width;
  if (axis0) {
    const auto [tile, rows] = infrastructure::split_workgroups(w);
    const std::uint32_t unrolled = kernels::column_unrolled_rows(axis_len);
    return {mean ? kernels::mean_axis0_columns_pipeline(ctx, w, unrolled)
                 : kernels::axis0_columns_pipeline(ctx, op, w, unrolled),
            ceil_div(out_len, kernels::kColumnLanes), ceil_div(std::min(axis_len, span), rows)};
  }
  if (axis_len <= std::min(kPackedLineLimit, span)) {
    const kernels::PackedLines shape = kernels::packed_lines_for(axis_len, w);
    return {mean ? kernels::mean_axis_packed_pipeline(ctx, w, shape) : kernels::axis_packed_pipeline(ctx, op, w, shape),
            ceil_div(out_len, w / shape.lanes_per_line),
            shape.slots_per_lane * ceil_div(axis_len, w) + shape.lanes_per_line + log2_of(w)};
  }
  return {mean ? kernels::mean_axis_parallel_pipeline(ctx, w) : kernels::axis_parallel_pipeline(ctx, op, w), out_len,
          ceil_div(std::min(axis_len, span), w) + log2_of(w)};
}

// One pass of `meta`, whose split words are set, for each chunk of the axis, the chunk
// in the grid's z. Chunks beyond the grid's depth go in further dispatches.
AccelResult<void> axis_pass(const WebgpuDeviceContext& ctx, const AxisKernels& k, bool last, const WgpuBuffer& input,
                            const WgpuBuffer& output, const AxisReductionMeta& meta) {
  const std::size_t a = meta.offsets[2] == 0 ? 0 : 1;
  const std::uint64_t axis_len = meta.input_shape[a];
  const std::uint64_t span = meta._pre_offsets_pad[0];
  const std::uint64_t chunks = std::max<std::uint64_t>(1, ceil_div(axis_len, span));
  const PassKernel kernel = pass_kernel(ctx, k, last, a == 0, axis_len, span, meta.offsets[3]);
  if (auto r = check_invocation_trips(kAxisReductionLabel, kernel.trips); !r) return r;
  auto count = narrow_to_u32(kernel.workgroups, "axis reduction workgroup count");
  if (!count) return fail(std::move(count.error()));
  auto grid = fold_on_device(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));
  return for_grid_slices(ctx, chunks, [&](std::uint32_t first, std::uint32_t depth) -> AccelResult<void> {
    // Chunk c of the input's axis writes position c of the output's.
    const AxisReductionMeta slice = axis_from(meta, a, first * span, first * span, first);
    WorkgroupGrid sliced = *grid;
    sliced.z = depth;
    return run_axis_reduction(ctx, *kernel.pipeline, input, output, slice, sliced);
  });
}

// Reduces along the plan's axis into `output`, chunk partials first when the axis is
// longer than one pass covers; `mean_len` is the length a mean divides by.
AccelResult<void> reduce_axis(const WebgpuDeviceContext& ctx, const AxisKernels& k, const WgpuBuffer& input,
                              const WgpuBuffer& output, AxisReductionMeta meta, std::uint32_t mean_len) {
  const bool axis0 = meta.offsets[2] == 0;
  const std::uint32_t axis_len = meta.input_shape[axis0 ? 0 : 1];
  const auto [tile, rows] = infrastructure::split_workgroups(k.block_width);
  const std::uint64_t span = std::min<std::uint64_t>((axis0 ? rows : k.block_width) * kLaneSpan, UINT32_MAX);
  const std::uint64_t chunks = std::max<std::uint64_t>(1, ceil_div(axis_len, span));
  if (chunks == 1) {
    meta._pre_offsets_pad[0] = static_cast<std::uint32_t>(span);
    meta._pre_offsets_pad[1] = mean_len;
    return axis_pass(ctx, k, true, input, output, meta);
  }
  // The partials: chunk c of output i at [c, i] (axis 0) or [i, c] (axis 1),
  // row-major, so the next pass reduces them along the same axis.
  const std::uint32_t out_len = meta.offsets[3];
  const std::uint64_t partial_count = chunks * out_len;
  auto partials = infrastructure::alloc_storage_f32(ctx, partial_count);
  if (!partials) return fail(std::move(partials.error()));
  auto row_stride = narrow_to_i32(axis0 ? out_len : chunks, "axis reduction partial stride");
  if (!row_stride) return fail(std::move(row_stride.error()));
  AxisReductionMeta first = meta;
  first._pre_offsets_pad[0] = static_cast<std::uint32_t>(span);
  first._pre_offsets_pad[1] = 0;
  first.offsets[1] = 0;
  first.output_strides[0] = *row_stride;
  first.output_strides[1] = 1;
  if (auto r = axis_pass(ctx, k, false, input, *partials, first); !r) return r;
  AxisReductionMeta next = meta;
  next.input_shape[0] = axis0 ? static_cast<std::uint32_t>(chunks) : out_len;
  next.input_shape[1] = axis0 ? out_len : static_cast<std::uint32_t>(chunks);
  next.input_strides[0] = *row_stride;
  next.input_strides[1] = 1;
  next.offsets[0] = 0;
  return reduce_axis(ctx, k, *partials, output, next, mean_len);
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

  const AxisReductionMeta& meta = (*plan)->meta;
  if (auto r = reduce_axis(ctx, {op, false, block_width}, input, *out, meta, meta.input_shape[axis]); !r)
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
  const AxisReductionMeta& meta = (*plan)->meta;
  return reduce_axis(ctx, {ReduceOp::Sum, true, block_width}, input, output, meta, meta.input_shape[axis]);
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
