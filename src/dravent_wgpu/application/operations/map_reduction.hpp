#pragma once
// Map reductions: the L1, L2 and max-abs norms of 1-D and 2-D arrays, the dot product
// of two vectors and the trace of a square matrix. One strided map pass reduces each
// group of 256 mapped values to a partial result; a prepared full reduction folds the
// partials; the L2 norm ends with a square-root pass. All passes share one encoder
// and one submission, and the one-element result stays on the device.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "dravent_wgpu/application/kernels/elementwise.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/operations/reduction.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::operations {

using kernels::MapVariant;

struct PreparedMapReduction {
  std::optional<BufferLease> uniform;                  // the `Meta` uniform; absent for an empty input
  std::optional<PreparedReduction> partial_reduction;  // present from two partials on
  WgpuBuffer partials;  // one value per map workgroup, or the uploaded identity of an empty input
  SharedPipeline pipeline;  // absent for an empty input
  OwnedBindGroup bind_group;
  WorkgroupGrid workgroups;  // 0 for an empty input
};

// The eight lanes of one `Meta` field for a rank-1 or rank-2 operand. Shapes fail with
// "dimension {0} exceeds u32 range", strides with "stride {0} exceeds i32 range".
AccelResult<std::array<std::uint32_t, 8>> meta_shape_1d(std::uint64_t n);
AccelResult<std::array<std::uint32_t, 8>> meta_shape_2d(std::uint64_t rows, std::uint64_t cols);
AccelResult<std::array<std::int32_t, 8>> meta_strides_1d(std::int64_t stride);
AccelResult<std::array<std::int32_t, 8>> meta_strides_2d(std::int64_t row_stride, std::int64_t col_stride);

// Operand b is broadcast to a's shape; both layouts must fit their buffers.
AccelResult<PreparedMapReduction> prepare_map_reduction(const WebgpuDeviceContext& ctx, MapVariant variant,
                                                        const WgpuBuffer& a, const nusk::Layout1& a_layout,
                                                        const WgpuBuffer& b, const nusk::Layout1& b_layout);
AccelResult<PreparedMapReduction> prepare_map_reduction(const WebgpuDeviceContext& ctx, MapVariant variant,
                                                        const WgpuBuffer& a, const nusk::Layout2& a_layout,
                                                        const WgpuBuffer& b, const nusk::Layout2& b_layout);

// The plan's one-element result buffer.
const WgpuBuffer& map_reduction_result(const PreparedMapReduction& plan);
// Records the map pass and the partial reduction under an encoder labelled `label`
// and submits without waiting (an empty plan submits an empty command buffer).
void submit_map_reduction(const PreparedMapReduction& plan, const WebgpuDeviceContext& ctx,
                          std::string_view label);
// The same under "dravent-prepared-l2-norm", followed by the square-root pass.
void submit_l2_norm(const PreparedMapReduction& plan, const PipelineObject& sqrt_pipeline,
                    const OwnedBindGroup& sqrt_bind_group, const WebgpuDeviceContext& ctx);
// The result; the rest of the plan goes with the call.
WgpuBuffer take_map_reduction_output(PreparedMapReduction plan);

// The dispatchers pass the array and its layout in both slots.
AccelResult<WgpuBuffer> webgpu_norm_l1(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                       const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                       const nusk::Layout1& b_layout);
AccelResult<WgpuBuffer> webgpu_norm_l1_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                          const nusk::Layout2& a_layout, const WgpuBuffer& b,
                                          const nusk::Layout2& b_layout);
AccelResult<WgpuBuffer> webgpu_norm_max(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                        const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                        const nusk::Layout1& b_layout);
AccelResult<WgpuBuffer> webgpu_norm_max_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                           const nusk::Layout2& a_layout, const WgpuBuffer& b,
                                           const nusk::Layout2& b_layout);
AccelResult<WgpuBuffer> webgpu_norm_l2(const WebgpuDeviceContext& ctx, const WgpuBuffer& x,
                                       const nusk::Layout1& layout);
AccelResult<WgpuBuffer> webgpu_norm_l2_2d(const WebgpuDeviceContext& ctx, const WgpuBuffer& x,
                                          const nusk::Layout2& layout);
// "dot product shape mismatch: lhs [3], rhs [4]" when the lengths differ.
AccelResult<WgpuBuffer> webgpu_dot(const WebgpuDeviceContext& ctx, const WgpuBuffer& a,
                                   const nusk::Layout1& a_layout, const WgpuBuffer& b,
                                   const nusk::Layout1& b_layout);
// "trace requires a square matrix, got shape [2, 3]" for a non-square layout.
AccelResult<WgpuBuffer> webgpu_trace(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                     const nusk::Layout2& layout);

}  // namespace dravent_wgpu::application::operations
