#include "dravent_wgpu/application/operations/scan.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "dravent_core/domain/plan.hpp"
#include "dravent_wgpu/application/canary.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

namespace {

// Positions one lane scans in a pass (each twice). A longer line is cut into segments
// of wg · kLaneSpan positions, scanned side by side; a carry pass then adds the running
// total of the segments before each one.
constexpr std::uint64_t kLaneSpan = 1024;

// Lines up to this length are scanned a lane each, many to a workgroup: a workgroup
// of their own would cost more than their positions.
constexpr std::uint64_t kLaneLineLimit = 4096;

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// One dispatch of `workgroups` workgroups, `depth` deep in the grid's z.
AccelResult<void> dispatch_axis_pass(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                     std::string_view label, const AxisScanMeta& meta,
                                     std::span<const WgpuBuffer* const> storage, std::uint64_t workgroups,
                                     std::uint32_t depth = 1) {
  auto count = narrow_to_u32(workgroups, "scan workgroup count");
  if (!count) return fail(std::move(count.error()));
  auto grid = fold_on_device(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));
  grid->z = depth;
  auto uniform = leased_uniform(ctx, meta_bytes(meta), label);
  if (!uniform) return fail(std::move(uniform.error()));
  std::array<BindEntry, 3> entries{bind(0, infrastructure::lease_buffer(*uniform))};
  for (std::size_t i = 0; i < storage.size(); ++i)
    entries[i + 1] = bind(static_cast<std::uint32_t>(i + 1), *storage[i]);
  infrastructure::dispatch_once(ctx, pipeline, label, std::span(entries.data(), storage.size() + 1), *grid);
  return {};
}

// Inclusive scans of the plan's lines from `input` into `output`.
AccelResult<void> scan_lines(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, const WgpuBuffer& output,
                             AxisScanMeta meta, std::uint32_t block_width) {
  const std::size_t a = (meta.offsets[2] & 1) == 0 ? 0 : 1;
  const bool reverse = (meta.offsets[2] & 2) != 0;
  const std::uint64_t len = meta.input_shape[a];
  const std::uint64_t lines = meta.offsets[3];
  const std::uint64_t span = std::min<std::uint64_t>(block_width * kLaneSpan, UINT32_MAX);
  const std::uint64_t segments = std::max<std::uint64_t>(1, ceil_div(len, span));
  meta._pre_offsets_pad[0] = static_cast<std::uint32_t>(span);
  if (len <= std::min(kLaneLineLimit, span)) {
    // A lane per line, one pass: each lane walks its line once and its runs' totals.
    if (auto r = check_invocation_trips(kernels::kAxisScanLanesLabel, len + block_width); !r) return r;
    const std::array<const WgpuBuffer*, 2> storage{&input, &output};
    const std::uint32_t unrolled = kernels::scan_unrolled_positions(len, block_width);
    return dispatch_axis_pass(ctx, *kernels::axis_scan_lanes_pipeline(ctx, block_width, unrolled),
                              kernels::kAxisScanLanesLabel, meta, storage, ceil_div(lines, block_width));
  }
  // Two walks over a lane's positions, then lane 0's walk over the chunk totals.
  if (auto r = check_invocation_trips(kernels::kAxisScanLabel,
                                      2 * ceil_div(std::min(len, span), block_width) + block_width);
      !r)
    return r;

  SharedPipeline scan = kernels::axis_scan_pipeline(ctx, block_width);
  const std::array<const WgpuBuffer*, 2> scan_storage{&input, &output};
  // Segments go in the grid's z. A later slice scans the rest of the line, which
  // starts further along in memory unless the scan runs from the end.
  if (auto r = for_grid_slices(ctx, segments,
                               [&](std::uint32_t first, std::uint32_t depth) {
                                 const std::uint64_t dropped = first * span, skip = reverse ? 0 : dropped;
                                 return dispatch_axis_pass(ctx, *scan, kernels::kAxisScanLabel,
                                                           axis_from(meta, a, dropped, skip, skip), scan_storage,
                                                           lines, depth);
                               });
      !r)
    return r;
  if (segments == 1) return {};

  // Each segment's total is its last scanned value. Those of all segments but the
  // last, viewed in scan order as [segments - 1, lines], are scanned down each column
  // into `scanned`, which the carry pass reads at [segment - 1, line].
  const std::uint64_t first_end = reverse ? len - span : span - 1;  // along the axis, in memory order
  auto step = narrow_to_i32((reverse ? -1 : 1) * static_cast<std::int64_t>(span) * meta.output_strides[a],
                            "scan segment stride");
  if (!step) return fail(std::move(step.error()));
  const std::uint64_t total_count = lines * (segments - 1);
  auto scanned = infrastructure::alloc_storage_f32(ctx, total_count);
  if (!scanned) return fail(std::move(scanned.error()));
  AxisScanMeta totals_meta{};
  totals_meta.input_shape[0] = static_cast<std::uint32_t>(segments - 1);
  totals_meta.input_shape[1] = static_cast<std::uint32_t>(lines);
  totals_meta.input_strides[0] = *step;
  totals_meta.input_strides[1] = meta.output_strides[1 - a];
  totals_meta.output_strides[0] = static_cast<std::int32_t>(lines);
  totals_meta.output_strides[1] = 1;
  totals_meta.offsets[0] =
      static_cast<std::uint32_t>(meta.offsets[1] + static_cast<std::int64_t>(first_end) * meta.output_strides[a]);
  totals_meta.offsets[2] = 0;  // down each column, forwards
  totals_meta.offsets[3] = static_cast<std::uint32_t>(lines);
  if (auto r = scan_lines(ctx, output, *scanned, totals_meta, block_width); !r) return r;

  SharedPipeline carry = kernels::axis_scan_carry_pipeline(ctx, block_width);
  const std::array<const WgpuBuffer*, 2> carry_storage{&*scanned, &output};
  return dispatch_axis_pass(ctx, *carry, kernels::kAxisScanCarryLabel, meta, carry_storage,
                            ceil_div(lines * (len - span), block_width));
}

}  // namespace

AccelResult<WgpuBuffer> webgpu_cumsum(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                      const nusk::Layout2& layout, std::uint64_t axis, bool reverse,
                                      std::uint32_t block_width) {
  if (nusk::shape_is_empty(layout.shape)) return infrastructure::alloc_storage_f32(ctx, 0);
  if (auto r = require_same_device(ctx, input, "scan input"); !r) return fail(std::move(r.error()));

  auto count = nusk::checked_shape_product(layout.shape);
  if (!count) return fail(layout_rejected_error(count.error()));
  auto out_layout = nusk::layout2_c_contiguous(layout.shape);
  if (!out_layout) return fail(layout_rejected_error(out_layout.error()));
  auto out = infrastructure::alloc_storage_f32(ctx, *count);
  if (!out) return out;

  auto plan = validate_scan_plan(layout, input.len, *out_layout, out->len, axis, reverse, block_width,
                                 buffers_alias(*out, input));
  if (!plan) return fail(std::move(plan.error()));
  if (!*plan) return out;  // not reached: the output is not empty
  if (auto r = canary_check_f32(ctx, "lhs + rhs", "axis scan"); !r) return fail(std::move(r.error()));
  if (auto r = scan_lines(ctx, input, *out, (*plan)->meta, block_width); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace dravent_wgpu::application::operations
