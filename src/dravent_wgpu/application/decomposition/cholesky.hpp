#pragma once
// Cholesky A = L·Lᵀ on a WebGPU device: the blocked driver factors a device copy of the
// operand, its panels on the host and its trailing lower triangles as SYRK passes; a
// final pass zeroes everything above the diagonal.
#include <cstdint>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

struct WebgpuCholeskyFactor {
  WgpuBuffer factor;            // n × n row-major L, zeros above the diagonal
  std::vector<float> diagonal;  // L's n diagonal entries, gathered from the host panels
  std::uint64_t n = 0;
};

// The operand must be square, fit its storage, be dense C-contiguous with offset 0 and
// live on this device; only its lower triangle is read, and it is never modified.
// Block size min(n, 64).
AccelResult<WebgpuCholeskyFactor> webgpu_cholesky(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                  const nusk::Layout2& layout);

// The lower triangle of the dim × dim trailing block -= panel·panelᵀ, submitted
// without waiting.
AccelResult<void> webgpu_syrk_update(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                     const dravent_core::domain::decomposition::blocked::SyrkArgs& args);

// Records one SYRK pass over the trailing block (`trailing`: its shape, strides and
// offset in the matrix) into the stream's encoder; the uniform it leases joins the
// stream's retained leases, so it cannot be handed to anyone else before the caller
// submits. Records nothing when panel_cols, rows or cols is 0.
AccelResult<void> encode_syrk_pass(const WebgpuDeviceContext& ctx, infrastructure::CommandStream& stream,
                                   const WgpuBuffer& matrix, const nusk::Layout2& trailing, std::uint64_t panel_cols,
                                   std::uint64_t panel_offset, std::uint64_t panel_stride);

}  // namespace dravent_wgpu::application::decomposition
