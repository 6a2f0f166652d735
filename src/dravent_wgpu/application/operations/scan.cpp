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

// Lines up to this length are scanned a lane each, many to a workgroup: a workgroup
// of their own would cost more than their positions.
constexpr std::uint64_t kLaneLineLimit = 4096;
// Columns (axis 0) up to this length. A lane walking a column steps a row's stride at
// every position, so each step touches another page and the lines one lane fetches
// serve its neighbours' lanes only if they are still cached when those run: past a
// couple of thousand rows that costs more per position than the runs' two reads, whose
// lanes walk ⌈len / 256⌉ rows of neighbouring columns together.
constexpr std::uint64_t kLaneColumnLimit = 2048;
// Columns in whole quads past this length go to the runs four columns to a lane
// (below, the runs' per-workgroup cost outweighs the lane walk's strides; above, the
// lane walk costs up to twice the CPU-seconds).
constexpr std::uint64_t kQuadColumnLimit = 768;

std::uint64_t ceil_div(std::uint64_t n, std::uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); }

// Lanes per workgroup of the lane scan. Each lane walks a whole line, so a few
// thousand lines in workgroups of 256 are a dozen long chains that the driver's
// threads cannot share out (one preempted thread holds up the pass); workgroups of 64
// give four times as many. Many lines keep the wide workgroups, whose count is then
// ample and whose per-workgroup cost is spread over more lines.
constexpr std::uint64_t kWideScanLines = 65536;

std::uint32_t scan_lanes_per_workgroup(std::uint64_t lines, std::uint32_t block_width) {
  return lines >= kWideScanLines ? block_width : std::min(block_width, kernels::kScanRunLanes);
}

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
  std::array<BindEntry, 5> entries{bind(0, infrastructure::lease_buffer(*uniform))};
  for (std::size_t i = 0; i < storage.size(); ++i)
    entries[i + 1] = bind(static_cast<std::uint32_t>(i + 1), *storage[i]);
  infrastructure::dispatch_once(ctx, pipeline, label, std::span(entries.data(), storage.size() + 1), *grid);
  return {};
}

AccelResult<void> scan_lines(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, const WgpuBuffer& output,
                             AxisScanMeta meta, std::uint32_t block_width);

// Whether columns (axis 0) can be walked four at a time as vec4s: whole quads of
// contiguous columns at quad-aligned offsets and row strides, forwards along the rows'
// stride, in an input of whole quads (a vec4 binding reads no partial quad).
bool quad_columns(const AxisScanMeta& meta, std::uint64_t input_len) {
  const auto quad = [](auto v) { return v % 4 == 0; };
  return meta.input_strides[1] == 1 && meta.output_strides[1] == 1 && quad(meta.input_strides[0]) &&
         quad(meta.output_strides[0]) && meta.input_strides[0] > 0 && quad(meta.offsets[0]) && quad(meta.offsets[1]) &&
         quad(meta.offsets[3]) && quad(input_len);
}

// Lines longer than the lane form takes, in the workgroup kernel's runs over lanes of
// their own: the runs' totals, their running sums per segment (and the scan of the
// segments' totals for lines of several), then the runs written. `quads`: the plan
// block counts in quads of columns (one segment only).
AccelResult<void> scan_runs(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, const WgpuBuffer& output,
                            const AxisScanMeta& meta, std::uint32_t block_width, std::uint64_t len,
                            std::uint64_t span, std::uint64_t segments, bool quads = false) {
  using kernels::ScanRunsPass;
  const std::uint64_t lines = meta.offsets[3];
  // A run walks at most ⌈span / block width⌉ positions, the prefix pass the block width.
  if (auto r = check_invocation_trips(kernels::kAxisScanRunWriteLabel, ceil_div(std::min(len, span), block_width));
      !r)
    return r;
  if (auto r = check_invocation_trips(kernels::kAxisScanRunPrefixLabel, block_width); !r) return r;
  const std::uint64_t width = quads ? 4 : 1;
  auto totals = infrastructure::alloc_storage_f32(ctx, lines * segments * block_width * width);
  if (!totals) return fail(std::move(totals.error()));
  auto segment_totals =
      infrastructure::alloc_storage_f32(ctx, std::max<std::uint64_t>(1, lines * (segments - 1)) * width);
  if (!segment_totals) return fail(std::move(segment_totals.error()));
  // Every pass takes the segment from the grid's z, from `split.y` on.
  const auto by_segment = [&](ScanRunsPass pass, std::string_view label, std::span<const WgpuBuffer* const> storage,
                              std::uint64_t lanes) {
    SharedPipeline pipeline = kernels::axis_scan_runs_pipeline(ctx, pass, block_width, quads);
    return for_grid_slices(ctx, segments, [&](std::uint32_t first, std::uint32_t depth) {
      AxisScanMeta slice = meta;
      slice._pre_offsets_pad[1] = first;
      return dispatch_axis_pass(ctx, *pipeline, label, slice, storage, ceil_div(lanes, kernels::kScanRunLanes),
                                depth);
    });
  };
  const std::array<const WgpuBuffer*, 2> totals_storage{&input, &*totals};
  if (auto r = by_segment(ScanRunsPass::Totals, kernels::kAxisScanRunTotalsLabel, totals_storage,
                          lines * block_width);
      !r)
    return r;
  const std::array<const WgpuBuffer*, 2> prefix_storage{&*totals, &*segment_totals};
  if (auto r = by_segment(ScanRunsPass::Prefix, kernels::kAxisScanRunPrefixLabel, prefix_storage, lines); !r)
    return r;
  WgpuBuffer carries = std::move(*segment_totals);
  if (segments > 1) {
    // The segments' totals, [segments - 1, lines], scanned down each column.
    auto scanned = infrastructure::alloc_storage_f32(ctx, lines * (segments - 1));
    if (!scanned) return fail(std::move(scanned.error()));
    AxisScanMeta totals_meta{};
    totals_meta.input_shape[0] = static_cast<std::uint32_t>(segments - 1);
    totals_meta.input_shape[1] = static_cast<std::uint32_t>(lines);
    totals_meta.input_strides[0] = static_cast<std::int32_t>(lines);
    totals_meta.input_strides[1] = 1;
    totals_meta.output_strides[0] = static_cast<std::int32_t>(lines);
    totals_meta.output_strides[1] = 1;
    totals_meta.offsets[2] = 0;  // down each column, forwards
    totals_meta.offsets[3] = static_cast<std::uint32_t>(lines);
    if (auto r = scan_lines(ctx, carries, *scanned, totals_meta, block_width); !r) return r;
    carries = std::move(*scanned);
  }
  const std::array<const WgpuBuffer*, 4> write_storage{&input, &*totals, &carries, &output};
  return by_segment(ScanRunsPass::Write, kernels::kAxisScanRunWriteLabel, write_storage, lines * block_width);
}

// Inclusive scans of the plan's lines from `input` into `output`.
AccelResult<void> scan_lines(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, const WgpuBuffer& output,
                             AxisScanMeta meta, std::uint32_t block_width) {
  const std::size_t a = (meta.offsets[2] & 1) == 0 ? 0 : 1;
  const std::uint64_t len = meta.input_shape[a];
  const std::uint64_t lines = meta.offsets[3];
  // The segments of the workgroup kernel's order: wg runs of up to 1024 positions.
  const std::uint64_t span = std::min<std::uint64_t>(std::uint64_t{block_width} * kernels::kScanSegmentPerLane, UINT32_MAX);
  const std::uint64_t segments = std::max<std::uint64_t>(1, ceil_div(len, span));
  meta._pre_offsets_pad[0] = static_cast<std::uint32_t>(span);
  const bool quads = a == 0 && segments == 1 && len > kQuadColumnLimit && quad_columns(meta, input.len);
  if (!quads && len <= std::min(a == 0 ? kLaneColumnLimit : kLaneLineLimit, span)) {
    // A lane per line, one pass: each lane walks its line once and its runs' totals.
    if (auto r = check_invocation_trips(kernels::kAxisScanLanesLabel, len + block_width); !r) return r;
    const std::array<const WgpuBuffer*, 2> storage{&input, &output};
    const std::uint32_t unrolled = kernels::scan_unrolled_positions(len, block_width);
    const std::uint32_t lanes = scan_lanes_per_workgroup(lines, block_width);
    return dispatch_axis_pass(ctx, *kernels::axis_scan_lanes_pipeline(ctx, block_width, unrolled, lanes),
                              kernels::kAxisScanLanesLabel, meta, storage, ceil_div(lines, lanes));
  }
  if (quads) {
    // Four neighbouring columns per lane: a quarter of the loads, stores and loop steps
    // for the same additions, and each workgroup's rows four times as wide.
    AxisScanMeta quads = meta;
    quads.input_shape[1] /= 4;
    quads.input_strides[0] /= 4;
    quads.output_strides[0] /= 4;
    quads.offsets[0] /= 4;
    quads.offsets[1] /= 4;
    quads.offsets[3] /= 4;
    return scan_runs(ctx, input, output, quads, block_width, len, span, segments, true);
  }
  return scan_runs(ctx, input, output, meta, block_width, len, span, segments);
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
