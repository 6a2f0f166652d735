#include "dravent_wgpu/application/matrix_power.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/operations/strided.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;
using infrastructure::bind;
using infrastructure::BindEntry;

namespace {

AccelResult<WgpuMatrix> alloc_square(const WebgpuDeviceContext& ctx, const nusk::Layout2& layout) {
  auto buffer = infrastructure::alloc_storage_f32(ctx, nusk::shape_element_count(layout.shape));
  if (!buffer) return fail(std::move(buffer.error()));
  return WgpuMatrix{std::move(*buffer), layout};
}

}  // namespace

AccelResult<void> webgpu_fill_identity(const WebgpuDeviceContext& ctx, const WgpuMatrix& out) {
  const auto [rows, cols] = out.layout.shape;
  if (rows == 0 || cols == 0) return {};
  auto layout_block = infrastructure::to_gpu_matrix_layout(out.layout);
  if (!layout_block) return fail(std::move(layout_block.error()));
  // 0.0 at byte 0 and 1.0 at byte A, A the smallest multiple of the device's uniform
  // offset alignment that is at least 4, so both can be bound from one lease.
  const std::uint64_t alignment =
      std::max<std::uint64_t>(infrastructure::device_limits(ctx).minUniformBufferOffsetAlignment, 4);
  const std::uint64_t one_at = (4 + alignment - 1) / alignment * alignment;
  std::vector<std::byte> values(one_at + 4);
  const float zero = 0.0f;
  const float one = 1.0f;
  std::memcpy(values.data(), &zero, 4);
  std::memcpy(values.data() + one_at, &one, 4);

  auto layout_lease = operations::leased_uniform(ctx, *layout_block, kMatrixIdentityLabel);
  if (!layout_lease) return fail(std::move(layout_lease.error()));
  auto value_lease = operations::leased_uniform(ctx, values, kMatrixIdentityLabel);
  if (!value_lease) return fail(std::move(value_lease.error()));
  auto pipeline = build_matrix_identity_pipeline(ctx);
  if (!pipeline) return fail(std::move(pipeline.error()));
  auto grid = tile_grid(ctx, rows, cols, "identity workgroups x", "identity workgroups y");
  if (!grid) return fail(std::move(grid.error()));

  const infrastructure::BufferObject& value_buffer = infrastructure::lease_buffer(*value_lease);
  const std::array<BindEntry, 4> entries{bind(0, out.buffer), bind(1, infrastructure::lease_buffer(*layout_lease)),
                                         BindEntry{2, value_buffer.raw, 0, 4},
                                         BindEntry{3, value_buffer.raw, one_at, 4}};
  auto group = operations::bind_group_or_stop(ctx, **pipeline, kMatrixIdentityLabel, entries);
  operations::record_and_submit(ctx, kMatrixIdentityLabel, [&](WGPUCommandEncoder encoder) {
    infrastructure::record_compute_dispatch(encoder, **pipeline, group.get(), kMatrixIdentityLabel, grid->x, grid->y);
  });
  return {};
}

AccelResult<WgpuMatrix> webgpu_matpow(const WebgpuDeviceContext& ctx, const WgpuMatrix& a, std::uint32_t exponent) {
  const auto [rows, cols] = a.layout.shape;
  if (rows != cols)
    return fail(Dispatch{fmt::format("matpow requires a square matrix, got shape {}",
                                     base::format_list(std::span<const std::uint64_t>(a.layout.shape)))});
  if (auto r = operations::require_same_device(ctx, a.buffer, "matpow input"); !r) return fail(std::move(r.error()));
  if (auto r = nusk::check_layout_in_storage(a.layout, a.buffer.len); !r) return fail(layout_rejected_error(r.error()));
  auto layout = nusk::layout2_c_contiguous({rows, rows});
  if (!layout) return fail(layout_rejected_error(layout.error()));

  auto result = alloc_square(ctx, *layout);
  if (!result) return result;
  if (exponent == 0) {
    if (auto r = webgpu_fill_identity(ctx, *result); !r) return fail(std::move(r.error()));
    return result;
  }

  // A dense copy of the operand, whatever its strides and offset, then two scratch
  // buffers: a product never lands in one of its own inputs.
  auto base = alloc_square(ctx, *layout);
  if (!base) return base;
  if (auto r = operations::webgpu_strided_unary(ctx, a.buffer, a.layout, base->buffer, base->layout, kWorkgroupSize);
      !r)
    return fail(std::move(r.error()));
  auto t1 = alloc_square(ctx, *layout);
  if (!t1) return t1;
  auto t2 = alloc_square(ctx, *layout);
  if (!t2) return t2;

  // The result starts as the power of the lowest set bit itself, not as I times it:
  // A^1 is then A bit for bit, and no 0 · inf is formed that the power does not hold.
  std::uint32_t e = exponent;
  for (; (e & 1u) == 0; e >>= 1) {
    if (auto r = webgpu_matmul_into(ctx, *base, *base, *t2); !r) return fail(std::move(r.error()));
    std::swap(base->buffer, t2->buffer);
  }
  std::swap(result->buffer, base->buffer);
  const WgpuMatrix* power = &*result;  // where the running power lives until it is squared
  for (e >>= 1; e != 0; e >>= 1) {
    if (auto r = webgpu_matmul_into(ctx, *power, *power, *t2); !r) return fail(std::move(r.error()));
    std::swap(base->buffer, t2->buffer);
    power = &*base;
    if (e & 1u) {
      if (auto r = webgpu_matmul_into(ctx, *result, *base, *t1); !r) return fail(std::move(r.error()));
      std::swap(result->buffer, t1->buffer);
    }
  }
  return result;
}

}  // namespace dravent_wgpu::application
