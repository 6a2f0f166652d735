/*
 * Folds a buffer of f32 values to one element in a chain of compute passes, each reading what the
 * one before wrote. Preparing a plan settles which of three forms applies: a value uploaded at
 * once, a one-element copy, or a list of passes whose sizes shrink until one value is left.
 * Encoding replays that form into an encoder, and submitting wraps the encoding in an encoder of
 * its own. The last entry of the plan's outputs is the result in all three forms, so taking it
 * must come after the submission. The one-call forms at the end run prepare, submit and take in
 * that order.
 */
#include "dravent_wgpu/application/operations/reduction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <span>

#include "base/stop.hpp"
#include "dravent_core/domain/plan.hpp"
#include "dravent_wgpu/application/canary.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

namespace {

constexpr std::string_view kPreparedLabel = "dravent-prepared-reduction";
constexpr std::string_view kPreparedPassLabel = "dravent-prepared-reduction-pass";

// Whether a pass over m values is a multi-workgroup pass. Up to w² values one final
// workgroup finishes by striding; a width of 1 would make no progress per pass, so it
// always goes straight to the final pass.
bool needs_partial_pass(std::uint64_t m, std::uint32_t w) {
  // The product is widened to 64 bits first: a width of 65,536 squared is 2^32, which would wrap
  // to 0 in 32 bits and send every non-empty input to a partial pass.
  return w >= 2 && m > std::uint64_t{w} * w;
}

// Follows the same size rule as the loop in `prepare_reduction`, so the two must change together.
// With w = 256, 1,000,000 values exceed 65,536 and leave 3,907 partials, which the final pass
// finishes: 2 passes. Lengths 0 and 1 give 0.
std::size_t pass_count(std::uint64_t n, std::uint32_t w) {
  std::size_t count = 0;
  for (std::uint64_t m = n; m > 1; ++count) m = needs_partial_pass(m, w) ? m / w + (m % w != 0) : 1;
  return count;
}

}  // namespace

AccelResult<PreparedReduction> prepare_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                 std::uint32_t block_width, ReduceOp op) {
  // These checks come before the short cases below, so a bad width or a foreign buffer is rejected
  // even for an empty or one-element input.
  if (auto r = validate_reduction_block_width(block_width); !r) return fail(std::move(r.error()));
  if (auto r = require_same_device(ctx, input, "reduction input"); !r) return fail(std::move(r.error()));
  if (auto r = canary_check_f32(ctx, kernels::reduce_combine_text(op), "reduction"); !r)
    return fail(std::move(r.error()));

  PreparedReduction plan;
  const std::uint64_t n = input.len;
  // A sum is a fold from +0, so a single −0 must pass through the final pass to come
  // out as +0; min and max of one element are that element.
  if (n == 1 && op != ReduceOp::Sum) {
    auto out = infrastructure::alloc_storage_f32(ctx, 1);
    if (!out) return fail(std::move(out.error()));
    // The copy is recorded only when the plan is encoded, so the plan carries the source buffer
    // along. The size is one f32 in bytes.
    plan.kind = CopySingleReduction{input.buffer, 4};
    plan.outputs.push_back(std::move(*out));
    return plan;
  }
  if (n == 0) {
    const float identity = kernels::reduce_identity_value(op);
    auto out = infrastructure::upload_f32_padded(ctx, std::span<const float>(&identity, 1));
    if (!out) return fail(std::move(out.error()));
    // The value is handed over during preparation, which leaves encoding and submission with
    // nothing to do.
    plan.kind = UploadedReduction{};
    plan.outputs.push_back(std::move(*out));
    return plan;
  }

  // Both pipelines, even when only the final one runs.
  auto first = kernels::build_reduction_pipeline(ctx, op, block_width);
  if (!first) return fail(std::move(first.error()));
  auto final_pass = kernels::build_reduction_final_pipeline(ctx, op, block_width);
  if (!final_pass) return fail(std::move(final_pass.error()));

  ReductionPasses passes;
  // `pass_count` gives 0 for a one-element sum, which still runs one pass, hence the minimum of 1.
  const std::size_t expected = std::max<std::size_t>(1, pass_count(n, block_width));
  passes.reserve(expected);
  plan.outputs.reserve(expected);
  // The test for empty outputs lets a one-element sum enter the loop once; longer inputs run until
  // a pass leaves a single value.
  for (std::uint64_t m = n; m > 1 || plan.outputs.empty();) {
    // These defaults describe the final pass: one workgroup writing one value. The partial branch
    // replaces all three.
    std::uint64_t next = 1;
    WorkgroupGrid grid{1, 1, 1};
    const SharedPipeline* pipeline = &*final_pass;
    if (!needs_partial_pass(m, block_width)) {
      // One workgroup strides over what is left, then runs its tree.
      const std::uint64_t trips = m / block_width + (m % block_width != 0 ? 1 : 0) + std::bit_width(block_width);
      // For 65,536 values at width 256 this is 256 strides plus bit_width(256) = 9, so 265 trips.
      // At width 1 every length ends up here, and the trips grow with the input as m + 1.
      if (auto r = check_invocation_trips(kernels::kReductionFinalLabel, trips); !r)
        return fail(std::move(r.error()));
    } else {
      // One partial per block of `block_width` values, a lane per block.
      auto count = infrastructure::workgroup_count(m, block_width);
      if (!count) return fail(std::move(count.error()));
      // The dispatch is sized in workgroups, each covering `kBlockLanes` blocks, while the output
      // is sized in blocks; `next` therefore takes the block count and not the grid's.
      auto folded = fold_on_device(ctx, *count / kernels::kBlockLanes + (*count % kernels::kBlockLanes != 0 ? 1 : 0));
      if (!folded) return fail(std::move(folded.error()));
      grid = *folded;
      next = *count;
      pipeline = &*first;
    }
    auto out = infrastructure::alloc_storage_f32(ctx, next);
    if (!out) return fail(std::move(out.error()));
    // The first pass reads the caller's input, later ones the previous output. The new buffer
    // joins `outputs` only after the bind group is made, otherwise `back()` would name the pass's
    // own output as its source.
    const WgpuBuffer& source = plan.outputs.empty() ? input : plan.outputs.back();
    const std::array<BindEntry, 2> entries{bind(0, source), bind(1, *out)};
    auto group = infrastructure::create_bind_group_checked(ctx, **pipeline, kPreparedLabel, entries);
    if (!group) return fail(std::move(group.error()));
    passes.push_back(ReductionPass{*pipeline, std::move(*group), grid});
    plan.outputs.push_back(std::move(*out));
    m = next;
  }
  passes.shrink_to_fit();
  plan.kind = std::move(passes);
  return plan;
}

AccelResult<PreparedReduction> prepare_max_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width) {
  return prepare_reduction(ctx, input, block_width, ReduceOp::Max);
}
AccelResult<PreparedReduction> prepare_min_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width) {
  return prepare_reduction(ctx, input, block_width, ReduceOp::Min);
}
AccelResult<PreparedReduction> prepare_sum_reduction(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                                     std::uint32_t block_width) {
  return prepare_reduction(ctx, input, block_width, ReduceOp::Sum);
}

// Only the copy form uses `destination`; the passes write to the buffers fixed in their bind
// groups. They must be recorded in list order, since each reads its predecessor's output. An
// uploaded plan matches neither branch and records nothing.
void encode_prepared_reduction(const PreparedReduction& plan, WGPUCommandEncoder encoder,
                               const WgpuBuffer& destination) {
  if (const auto* copy = std::get_if<CopySingleReduction>(&plan.kind)) {
    wgpuCommandEncoderCopyBufferToBuffer(encoder, copy->source->raw, 0, destination.buffer->raw, 0,
                                         copy->copy_size);
  } else if (const auto* passes = std::get_if<ReductionPasses>(&plan.kind)) {
    for (const ReductionPass& pass : *passes)
      infrastructure::encode_dispatch_1d(encoder, *pass.pipeline, pass.bind_group.get(), pass.workgroups,
                                         kPreparedPassLabel);
  }
}

const WgpuBuffer& prepared_reduction_result(const PreparedReduction& plan) {
  if (plan.outputs.empty()) base::stop("invariant: prepared reduction always owns a 1-element output");
  return plan.outputs.back();
}

// Leaves the plan unchanged, so the result can still be taken from it afterwards.
void submit_prepared_reduction(const PreparedReduction& plan, const WebgpuDeviceContext& ctx) {
  if (std::holds_alternative<UploadedReduction>(plan.kind)) return;
  record_and_submit(ctx, kPreparedLabel, [&](WGPUCommandEncoder encoder) {
    encode_prepared_reduction(plan, encoder, prepared_reduction_result(plan));
  });
}

WgpuBuffer take_reduction_output(PreparedReduction plan) {
  prepared_reduction_result(plan);  // stops when there is none
  WgpuBuffer result = std::move(plan.outputs.back());
  // Drops the moved-from entry. What remains of the plan, including the intermediate buffers, is
  // released when the by-value parameter is destroyed.
  plan.outputs.pop_back();
  return result;
}

namespace {

// Returns without waiting for the device, so the buffer may be handed back before its value has
// been computed.
AccelResult<WgpuBuffer> reduce(const WebgpuDeviceContext& ctx, const WgpuBuffer& input, std::uint32_t block_width,
                               ReduceOp op) {
  auto plan = prepare_reduction(ctx, input, block_width, op);
  if (!plan) return fail(std::move(plan.error()));
  submit_prepared_reduction(*plan, ctx);
  return take_reduction_output(std::move(*plan));
}

}  // namespace

AccelResult<WgpuBuffer> webgpu_max(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width) {
  return reduce(ctx, input, block_width, ReduceOp::Max);
}
AccelResult<WgpuBuffer> webgpu_min(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width) {
  return reduce(ctx, input, block_width, ReduceOp::Min);
}
AccelResult<WgpuBuffer> webgpu_sum(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                   std::uint32_t block_width) {
  return reduce(ctx, input, block_width, ReduceOp::Sum);
}

}  // namespace dravent_wgpu::application::operations
