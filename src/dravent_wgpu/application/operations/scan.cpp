#include "dravent_wgpu/application/operations/scan.hpp"

#include <array>

#include "dravent_core/domain/plan.hpp"
#include "dravent_wgpu/application/canary.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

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

  SharedPipeline pipeline = kernels::axis_scan_pipeline(ctx, block_width);
  auto grid = fold_on_device(ctx, (*plan)->dispatch_count);
  if (!grid) return fail(std::move(grid.error()));
  auto uniform = leased_uniform(ctx, meta_bytes((*plan)->meta), kernels::kAxisScanLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  const std::array<BindEntry, 3> entries{bind(0, infrastructure::lease_buffer(*uniform)), bind(1, input),
                                         bind(2, *out)};
  infrastructure::dispatch_once(ctx, *pipeline, kernels::kAxisScanLabel, entries, *grid);
  return out;
}

}  // namespace dravent_wgpu::application::operations
