#include "dravent_wgpu/application/operations/map_reduction.hpp"

#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_wgpu::application::operations {

using namespace dravent_core::domain;
using infrastructure::bind;

namespace {

constexpr std::string_view kMapPassLabel = "dravent-prepared-map-reduction";
constexpr std::string_view kMapEncoderLabel = "dravent-map-reduction";
constexpr std::string_view kDotEncoderLabel = "dravent-prepared-dot";
constexpr std::string_view kL2EncoderLabel = "dravent-prepared-l2-norm";
constexpr std::string_view kL2SqrtLabel = "dravent-prepared-l2-norm-sqrt";

template <typename T, std::size_t N>
void fill_tail(std::array<T, 8>& lanes, T pad, const std::array<T, N>& tail) {
  lanes.fill(pad);
  for (std::size_t k = 0; k < N; ++k) lanes[8 - N + k] = tail[k];
}

template <std::size_t N>
AccelResult<std::array<std::uint32_t, 8>> meta_shape(const std::array<std::uint64_t, N>& extents) {
  std::array<std::uint32_t, N> narrowed{};
  for (std::size_t k = 0; k < N; ++k) {
    auto v = narrow_to_u32(extents[k], "dimension");
    if (!v) return fail(std::move(v.error()));
    narrowed[k] = *v;
  }
  std::array<std::uint32_t, 8> lanes{};
  fill_tail(lanes, 1u, narrowed);
  return lanes;
}

template <std::size_t N>
AccelResult<std::array<std::int32_t, 8>> meta_strides(const std::array<std::int64_t, N>& strides) {
  std::array<std::int32_t, N> narrowed{};
  for (std::size_t k = 0; k < N; ++k) {
    auto v = narrow_to_i32(strides[k], "stride");
    if (!v) return fail(std::move(v.error()));
    narrowed[k] = *v;
  }
  std::array<std::int32_t, 8> lanes{};
  fill_tail(lanes, 0, narrowed);
  return lanes;
}

AccelResult<void> require_operands_on_device(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                             const WgpuBuffer& b) {
  if (auto r = require_same_device(ctx, a, "map reduction lhs"); !r) return r;
  return require_same_device(ctx, b, "map reduction rhs");
}

PreparedMapReduction empty_plan(WgpuBuffer identity) {
  return PreparedMapReduction{std::nullopt, std::nullopt, std::move(identity), nullptr, {}, WorkgroupGrid{0, 1, 0}};
}

AccelResult<PreparedMapReduction> upload_identity(const WebgpuDeviceContext& ctx, MapVariant variant) {
  const float identity = kernels::map_identity_value(variant);
  auto buf = infrastructure::upload_f32_padded(ctx, std::span<const float>(&identity, 1));
  if (!buf) return fail(std::move(buf.error()));
  return empty_plan(std::move(*buf));
}

// The one stride that walks a checked rank-2 layout's elements in row-major order,
// if there is one.
std::optional<std::int64_t> single_stride(const nusk::Layout2& layout) {
  const auto [rows, cols] = layout.shape;
  if (cols == 1) return layout.strides[0];
  if (rows == 1) return layout.strides[1];
  std::int64_t row_stride = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(cols), layout.strides[1], &row_stride) ||
      row_stride != layout.strides[0])
    return std::nullopt;
  return layout.strides[1];
}

// The steps both ranks share once the operands are checked: partials, `Meta`,
// pipeline, uniform, bind group and the partial reduction. `shape` and the strides
// are the operands' own rank-1 or rank-2 values.
template <std::size_t N>
AccelResult<PreparedMapReduction> prepare_checked(const WebgpuDeviceContext& ctx, MapVariant variant,
                                                  const WgpuBuffer& a, const nusk::StridedLayout<N>& a_layout,
                                                  const WgpuBuffer& b, const nusk::StridedLayout<N>& b_layout,
                                                  std::uint64_t n) {
  // Operands that each walk their elements with one stride are read as vectors: the
  // kernel then needs no index decomposition.
  std::optional<std::int64_t> a_step;
  std::optional<std::int64_t> b_step;
  if constexpr (N == 2) {
    a_step = single_stride(a_layout);
    b_step = single_stride(b_layout);
  }
  const kernels::MapWalk walk = N == 1 || (a_step && b_step) ? kernels::MapWalk::Vector : kernels::MapWalk::Strided;
  // One partial per block of kWorkgroupSize elements.
  auto count = infrastructure::workgroup_count(n, kWorkgroupSize);
  if (!count) return fail(std::move(count.error()));
  const std::uint32_t per_workgroup = kernels::map_blocks_per_workgroup(kWorkgroupSize, walk);
  auto grid = fold_on_device(ctx, *count / per_workgroup + (*count % per_workgroup != 0 ? 1 : 0));
  if (!grid) return fail(std::move(grid.error()));
  auto partials = infrastructure::alloc_storage_f32(ctx, *count);
  if (!partials) return fail(std::move(partials.error()));

  kernels::Meta meta;
  auto shape = meta_shape(a_layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  meta.shape = *shape;
  auto a_strides = meta_strides(a_layout.strides);
  if (!a_strides) return fail(std::move(a_strides.error()));
  meta.a_strides = *a_strides;
  auto b_strides = meta_strides(b_layout.strides);
  if (!b_strides) return fail(std::move(b_strides.error()));
  meta.b_strides = *b_strides;
  if constexpr (N == 2) {
    // The strides were narrowed above, and each single stride is one of them.
    if (a_step && b_step) {
      auto flat = meta_shape(std::array<std::uint64_t, 1>{n});
      if (!flat) return fail(std::move(flat.error()));
      meta.shape = *flat;
      auto a_flat = meta_strides(std::array<std::int64_t, 1>{*a_step});
      auto b_flat = meta_strides(std::array<std::int64_t, 1>{*b_step});
      if (!a_flat || !b_flat) base::stop("invariant: a single stride is one of the narrowed strides");
      meta.a_strides = *a_flat;
      meta.b_strides = *b_flat;
    }
  }
  meta.out_strides.fill(1);
  auto a_offset = narrow_to_u32(a_layout.offset, "input offset");
  if (!a_offset) return fail(std::move(a_offset.error()));
  auto b_offset = narrow_to_u32(b_layout.offset, "input offset");
  if (!b_offset) return fail(std::move(b_offset.error()));
  auto elements = narrow_to_u32(n, "dispatch size");
  if (!elements) return fail(std::move(elements.error()));
  meta.offsets = {*a_offset, *b_offset, 0, *elements};

  PreparedMapReduction plan{std::nullopt, std::nullopt, std::move(*partials), nullptr, {}, *grid};
  plan.pipeline = kernels::map_reduction_pipeline(ctx, variant, kWorkgroupSize, walk);
  auto uniform = leased_uniform(ctx, kernels::meta_bytes(meta), kernels::kMapReductionLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  plan.uniform = std::move(*uniform);
  const std::array<BindEntry, 4> entries{bind(0, infrastructure::lease_buffer(*plan.uniform)), bind(1, a),
                                         bind(2, b), bind(3, plan.partials)};
  plan.bind_group = bind_group_or_stop(ctx, *plan.pipeline, kernels::kMapReductionLabel, entries);
  if (*count >= 2) {
    auto partial = prepare_reduction(ctx, plan.partials, kWorkgroupSize, kernels::map_combine(variant));
    if (!partial) return fail(std::move(partial.error()));
    plan.partial_reduction = std::move(*partial);
  }
  return plan;
}

void encode_map_reduction(const PreparedMapReduction& plan, WGPUCommandEncoder encoder) {
  if (plan.pipeline && plan.bind_group)
    infrastructure::encode_dispatch_1d(encoder, *plan.pipeline, plan.bind_group.get(), plan.workgroups,
                                       kMapPassLabel);
  if (plan.partial_reduction)
    encode_prepared_reduction(*plan.partial_reduction, encoder, prepared_reduction_result(*plan.partial_reduction));
}

AccelResult<WgpuBuffer> run_map_reduction(const WebgpuDeviceContext& ctx,
                                          AccelResult<PreparedMapReduction> plan, std::string_view label) {
  if (!plan) return fail(std::move(plan.error()));
  submit_map_reduction(*plan, ctx, label);
  return take_map_reduction_output(std::move(*plan));
}

template <std::size_t N>
AccelResult<WgpuBuffer> l2_norm(const WebgpuDeviceContext& ctx, const WgpuBuffer& x,
                                const nusk::StridedLayout<N>& layout) {
  auto plan = prepare_map_reduction(ctx, MapVariant::Product, x, layout, x, layout);
  if (!plan) return fail(std::move(plan.error()));
  auto result = infrastructure::alloc_storage_f32(ctx, 1);
  if (!result) return fail(std::move(result.error()));
  SharedPipeline sqrt_pipeline = kernels::sqrt_pipeline(ctx, kWorkgroupSize);
  const std::array<BindEntry, 2> entries{bind(0, map_reduction_result(*plan)), bind(1, *result)};
  OwnedBindGroup sqrt_group = bind_group_or_stop(ctx, *sqrt_pipeline, kL2SqrtLabel, entries);
  submit_l2_norm(*plan, *sqrt_pipeline, sqrt_group, ctx);
  return result;
}

}  // namespace

AccelResult<std::array<std::uint32_t, 8>> meta_shape_1d(std::uint64_t n) {
  return meta_shape(std::array<std::uint64_t, 1>{n});
}
AccelResult<std::array<std::uint32_t, 8>> meta_shape_2d(std::uint64_t rows, std::uint64_t cols) {
  return meta_shape(std::array<std::uint64_t, 2>{rows, cols});
}
AccelResult<std::array<std::int32_t, 8>> meta_strides_1d(std::int64_t stride) {
  return meta_strides(std::array<std::int64_t, 1>{stride});
}
AccelResult<std::array<std::int32_t, 8>> meta_strides_2d(std::int64_t row_stride, std::int64_t col_stride) {
  return meta_strides(std::array<std::int64_t, 2>{row_stride, col_stride});
}

AccelResult<PreparedMapReduction> prepare_map_reduction(const WebgpuDeviceContext& ctx, MapVariant variant,
                                                        const WgpuBuffer& a, const nusk::Layout1& a_layout,
                                                        const WgpuBuffer& b, const nusk::Layout1& b_layout) {
  if (auto r = require_operands_on_device(ctx, a, b); !r) return fail(std::move(r.error()));
  const std::uint64_t n = a_layout.shape[0];
  if (n == 0) return upload_identity(ctx, variant);
  auto b_wide = nusk::layout1_broadcast_to(b_layout, n);
  if (!b_wide) return fail(layout_rejected_error(b_wide.error()));
  if (auto r = nusk::check_layout_in_storage(a_layout, a.len); !r) return fail(layout_rejected_error(r.error()));
  if (auto r = nusk::check_layout_in_storage(*b_wide, b.len); !r) return fail(layout_rejected_error(r.error()));
  return prepare_checked(ctx, variant, a, a_layout, b, *b_wide, n);
}

AccelResult<PreparedMapReduction> prepare_map_reduction(const WebgpuDeviceContext& ctx, MapVariant variant,
                                                        const WgpuBuffer& a, const nusk::Layout2& a_layout,
                                                        const WgpuBuffer& b, const nusk::Layout2& b_layout) {
  if (auto r = require_operands_on_device(ctx, a, b); !r) return fail(std::move(r.error()));
  if (nusk::shape_is_empty(a_layout.shape)) return upload_identity(ctx, variant);
  auto total = nusk::checked_shape_product(a_layout.shape);
  if (!total) return fail(layout_rejected_error(total.error()));
  std::array<std::int64_t, 2> strides{};
  if (auto r = nusk::broadcast_strides(b_layout.shape, b_layout.strides, a_layout.shape, strides); !r)
    return fail(layout_rejected_error(r.error()));
  auto b_wide = nusk::layout2_new(a_layout.shape, strides, b_layout.offset);
  if (!b_wide) return fail(layout_rejected_error(b_wide.error()));
  if (auto r = nusk::check_layout_in_storage(a_layout, a.len); !r) return fail(layout_rejected_error(r.error()));
  if (auto r = nusk::check_layout_in_storage(*b_wide, b.len); !r) return fail(layout_rejected_error(r.error()));
  return prepare_checked(ctx, variant, a, a_layout, b, *b_wide, *total);
}

const WgpuBuffer& map_reduction_result(const PreparedMapReduction& plan) {
  if (plan.partial_reduction) return prepared_reduction_result(*plan.partial_reduction);
  return plan.partials;
}

void submit_map_reduction(const PreparedMapReduction& plan, const WebgpuDeviceContext& ctx,
                          std::string_view label) {
  record_and_submit(ctx, label, [&](WGPUCommandEncoder encoder) { encode_map_reduction(plan, encoder); });
}

void submit_l2_norm(const PreparedMapReduction& plan, const PipelineObject& sqrt_pipeline,
                    const OwnedBindGroup& sqrt_bind_group, const WebgpuDeviceContext& ctx) {
  record_and_submit(ctx, kL2EncoderLabel, [&](WGPUCommandEncoder encoder) {
    encode_map_reduction(plan, encoder);
    infrastructure::record_compute_dispatch(encoder, sqrt_pipeline, sqrt_bind_group.get(), kL2SqrtLabel, 1, 1);
  });
}

WgpuBuffer take_map_reduction_output(PreparedMapReduction plan) {
  if (plan.partial_reduction) return take_reduction_output(std::move(*plan.partial_reduction));
  return std::move(plan.partials);
}

AccelResult<WgpuBuffer> webgpu_norm_l1(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                       const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                       const nusk::Layout1& b_layout) {
  return run_map_reduction(ctx, prepare_map_reduction(ctx, MapVariant::L1, a, a_layout, b, b_layout),
                           kMapEncoderLabel);
}

AccelResult<WgpuBuffer> webgpu_norm_l1_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                          const nusk::Layout2& a_layout, const WgpuBuffer& b,
                                          const nusk::Layout2& b_layout) {
  return run_map_reduction(ctx, prepare_map_reduction(ctx, MapVariant::L1, a, a_layout, b, b_layout),
                           kMapEncoderLabel);
}

AccelResult<WgpuBuffer> webgpu_norm_max(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                        const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                        const nusk::Layout1& b_layout) {
  return run_map_reduction(ctx, prepare_map_reduction(ctx, MapVariant::MaxAbs, a, a_layout, b, b_layout),
                           kMapEncoderLabel);
}

AccelResult<WgpuBuffer> webgpu_norm_max_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                           const nusk::Layout2& a_layout, const WgpuBuffer& b,
                                           const nusk::Layout2& b_layout) {
  return run_map_reduction(ctx, prepare_map_reduction(ctx, MapVariant::MaxAbs, a, a_layout, b, b_layout),
                           kMapEncoderLabel);
}

AccelResult<WgpuBuffer> webgpu_norm_l2(const WebgpuDeviceContext& ctx, const WgpuBuffer& x,
                                       const nusk::Layout1& layout) {
  return l2_norm(ctx, x, layout);
}

AccelResult<WgpuBuffer> webgpu_norm_l2_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& x,
                                          const nusk::Layout2& layout) {
  return l2_norm(ctx, x, layout);
}

AccelResult<WgpuBuffer> webgpu_dot(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                   const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                   const nusk::Layout1& b_layout) {
  if (a_layout.shape[0] != b_layout.shape[0])
    return fail(Dispatch{fmt::format("dot product shape mismatch: lhs {}, rhs {}", base::format_list(a_layout.shape),
                                     base::format_list(b_layout.shape))});
  return run_map_reduction(ctx, prepare_map_reduction(ctx, MapVariant::Product, a, a_layout, b, b_layout),
                           kDotEncoderLabel);
}

AccelResult<WgpuBuffer> webgpu_trace(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                     const nusk::Layout2& layout) {
  if (layout.shape[0] != layout.shape[1])
    return fail(Dispatch{
        fmt::format("trace requires a square matrix, got shape {}", base::format_list(layout.shape))});
  const std::uint64_t n = layout.shape[0];
  if (n == 0) {
    const float zero = 0.0f;
    return infrastructure::upload_f32_padded(ctx, std::span<const float>(&zero, 1));
  }
  std::int64_t diagonal_stride = 0;
  if (__builtin_add_overflow(layout.strides[0], layout.strides[1], &diagonal_stride))
    return fail(Dispatch{"trace diagonal stride overflows isize"});
  auto diagonal = nusk::layout1_new({n}, {diagonal_stride}, layout.offset);
  if (!diagonal) base::stop_with("invariant: submatrix layout derives from a validated parent", diagonal.error());
  return run_map_reduction(
      ctx, prepare_map_reduction(ctx, MapVariant::Trace, matrix, *diagonal, matrix, *diagonal), kMapEncoderLabel);
}

}  // namespace dravent_wgpu::application::operations
