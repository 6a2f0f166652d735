/*
 * Runs a rank-2 strided copy as one compute pass. webgpu_strided_unary checks the devices, the
 * aliasing and both layouts in 64-bit terms, then narrows each number to the 32-bit words of a
 * Meta. It passes that Meta and the two buffers to dispatch_strided, which sizes the workgroup
 * grid, leases the uniform and issues the pass. A rejected layout or a number too wide returns
 * before a pipeline is requested.
 */
#include "dravent_wgpu/application/operations/strided.hpp"

#include <vector>

#include "base/stop.hpp"
#include "dravent_wgpu/application/canary.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

namespace {

// The output must fit its buffer and reach each element once; returns its element count.
AccelResult<std::uint64_t> check_strided_output_layout(const nusk::Layout2& layout, std::uint64_t storage_len) {
  if (auto r = nusk::check_layout_in_storage(layout, storage_len); !r) return fail(layout_rejected_error(r.error()));
  auto injective = nusk::layout_is_injective(layout);
  if (!injective) return fail(layout_rejected_error(injective.error()));
  // Invocations run in no fixed order, so two of them writing one element would leave an
  // unpredictable value. Shape [2, 3] with strides [0, 1] is refused: both rows land on the same
  // three elements.
  if (!*injective) return fail(Dispatch{"output layout must be non-overlapping"});
  auto count = nusk::checked_shape_product(layout.shape);
  if (!count) return fail(layout_rejected_error(count.error()));
  return *count;
}

// Rank 2 sits in dimensions 6 (rows) and 7 (columns); the rest have extent 1, stride 0.
template <typename T, typename U>
void put_rank2(std::array<T, 8>& lanes, U first, U second) {
  // Clearing first keeps lanes 0 to 5 at zero: strides 4 and 1 give {0, 0, 0, 0, 0, 0, 4, 1}.
  lanes.fill(T{0});
  lanes[6] = static_cast<T>(first);
  lanes[7] = static_cast<T>(second);
}

}  // namespace

AccelResult<void> webgpu_strided_unary(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                       const nusk::Layout2& input_layout, const WgpuBuffer& output,
                                       const nusk::Layout2& output_layout, std::uint32_t workgroup_size) {
  DRAVENT_INVARIANT(workgroup_size != 0);
  if (auto r = canary_check_f32(ctx, "x", "strided unary elementwise"); !r) return r;
  if (auto r = require_same_device(ctx, input, "strided input"); !r) return r;
  if (auto r = require_same_device(ctx, output, "strided output"); !r) return r;
  // Within one buffer, an invocation could read an element that another has already overwritten.
  if (buffers_alias(output, input)) return fail(alias_error("strided"));

  // An input of shape [1, 3] and strides [3, 1] broadcast to [2, 3] gets strides [0, 1], so both
  // output rows read the same three elements.
  std::array<std::int64_t, 2> strides{};
  if (auto r = nusk::broadcast_strides(input_layout.shape, input_layout.strides, output_layout.shape, strides); !r)
    return fail(layout_rejected_error(r.error()));
  auto source = nusk::layout2_new(output_layout.shape, strides, input_layout.offset);
  if (!source) return fail(layout_rejected_error(source.error()));
  // The check uses the broadcast layout because that is the one the kernel walks. Overlap is fine
  // here, since these elements are only read.
  if (auto r = nusk::check_layout_in_storage(*source, input.len); !r) return fail(layout_rejected_error(r.error()));
  auto count = check_strided_output_layout(output_layout, output.len);
  if (!count) return fail(std::move(count.error()));
  // An empty output succeeds without GPU work, but only after both layouts have passed, so a bad
  // layout is still reported.
  if (*count == 0) return {};

  auto rows = narrow_to_u32(output_layout.shape[0], "dimension");
  if (!rows) return fail(std::move(rows.error()));
  auto cols = narrow_to_u32(output_layout.shape[1], "dimension");
  if (!cols) return fail(std::move(cols.error()));
  std::array<std::int32_t, 4> narrowed_strides{};
  const std::array<std::int64_t, 4> wide_strides{source->strides[0], source->strides[1], output_layout.strides[0],
                                                 output_layout.strides[1]};
  // Strides stay signed, unlike extents and offsets. The order, source pair then output pair, is
  // what the put_rank2 calls below index.
  for (std::size_t k = 0; k < 4; ++k) {
    auto s = narrow_to_i32(wide_strides[k], "stride");
    if (!s) return fail(std::move(s.error()));
    narrowed_strides[k] = *s;
  }
  auto in_offset = narrow_to_u32(source->offset, "input offset");
  if (!in_offset) return fail(std::move(in_offset.error()));
  auto out_offset = narrow_to_u32(output_layout.offset, "output offset");
  if (!out_offset) return fail(std::move(out_offset.error()));
  // Each extent can fit while the product does not: 65,536 × 65,536 is 2^32, one past the largest
  // u32.
  auto n = narrow_to_u32(*count, "dispatch size");
  if (!n) return fail(std::move(n.error()));

  kernels::Meta meta;
  meta.shape.fill(1);
  meta.shape[6] = *rows;
  meta.shape[7] = *cols;
  put_rank2(meta.a_strides, narrowed_strides[0], narrowed_strides[1]);
  meta.b_strides.fill(0);
  put_rank2(meta.out_strides, narrowed_strides[2], narrowed_strides[3]);
  // The second offset, like b_strides, is zero because a unary kernel has no second operand.
  meta.offsets = {*in_offset, 0, *out_offset, *n};

  SharedPipeline pipeline = kernels::strided_unary_pipeline(ctx, workgroup_size);
  // Slot order decides the bindings: input becomes 1, output 2.
  const std::array<const WgpuBuffer*, 2> slots{&input, &output};
  return dispatch_strided(ctx, *pipeline, meta, slots, *count, workgroup_size, kernels::kStridedUnaryLabel);
}

AccelResult<void> dispatch_strided(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline,
                                   const kernels::Meta& meta, std::span<const WgpuBuffer* const> slots,
                                   std::uint64_t count, std::uint32_t workgroup_size, std::string_view label) {
  auto grid = infrastructure::workgroup_grid(ctx, count, workgroup_size);
  if (!grid) return fail(std::move(grid.error()));
  auto uniform = leased_uniform(ctx, kernels::meta_bytes(meta), label);
  if (!uniform) return fail(std::move(uniform.error()));
  // Keeps the cast of k + 1 below from wrapping.
  if (slots.size() >= UINT32_MAX) base::stop("invariant: strided bind slot count fits u32");
  std::vector<BindEntry> entries;
  entries.reserve(slots.size() + 1);
  // The lease is held by a local, so it outlives the dispatch_once call that uses its buffer.
  entries.push_back(bind(0, infrastructure::lease_buffer(*uniform)));
  for (std::size_t k = 0; k < slots.size(); ++k) entries.push_back(bind(static_cast<std::uint32_t>(k + 1), *slots[k]));
  infrastructure::dispatch_once(ctx, pipeline, label, entries, *grid);
  return {};
}

}  // namespace dravent_wgpu::application::operations
