/*
 * Adapts this backend's buffers and passes to the static interface that the blocked factorization
 * drivers are templated on. A driver allocates a workspace here, moves matrix regions between
 * device and host through it, and calls the update functions for the work that stays on the
 * device. The struct holds no state: context, matrix and workspace arrive with each call, and
 * every result or error is handed back as the forwarded function gave it.
 */
#pragma once
// The WebGPU instance of the blocked drivers' backend: device buffers are `WgpuBuffer`s,
// region transfers go through the compact workspace, and the GEMM and SYRK updates are
// the passes of this directory. The QR driver finishes its last two panels on the host.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/application/decomposition/cholesky.hpp"
#include "dravent_wgpu/application/decomposition/lu.hpp"
#include "dravent_wgpu/application/decomposition/qr.hpp"
#include "dravent_wgpu/application/decomposition/region.hpp"
#include "dravent_wgpu/application/decomposition/row_permute.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"

namespace dravent_wgpu::application::decomposition {

// Context is const-qualified, so each `Context&` below is a reference to a const device context.
struct WebgpuBlockedBackend {
  using Context = const WebgpuDeviceContext;
  using Buffer = WgpuBuffer;
  static constexpr bool qr_host_finish = true;

  static AccelResult<Buffer> alloc_workspace(Context& ctx, std::uint64_t count) {
    return infrastructure::alloc_storage_f32(ctx, count);
  }
  static AccelResult<void> read_region(Context& ctx, const Buffer& matrix, const MatrixRegion& region,
                                       Buffer& workspace, std::vector<float>& host) {
    // The compact transfers take the workspace before the region, the reverse of this interface,
    // here and in write_region.
    return download_matrix_region_compact(ctx, matrix, workspace, region, host);
  }
  static AccelResult<void> write_region(Context& ctx, Buffer& matrix, const MatrixRegion& region, Buffer& workspace,
                                        std::span<const float> values) {
    return write_matrix_region_compact(ctx, matrix, workspace, values, region);
  }
  static AccelResult<void> gemm_update(Context& ctx,
                                       const dravent_core::domain::decomposition::blocked::GemmArgs<Buffer>& args) {
    return webgpu_gemm_update(ctx, args);
  }
  static AccelResult<void> syrk_update(Context& ctx, Buffer& matrix,
                                       const dravent_core::domain::decomposition::blocked::SyrkArgs& args) {
    return webgpu_syrk_update(ctx, matrix, args);
  }
  static AccelResult<void> upload_reflectors(Context& ctx, Buffer& buffer, std::span<const float> values) {
    // Writing starts at offset 0, so each upload replaces the front of whatever the buffer held
    // before.
    return infrastructure::write_buffer_f32(ctx, buffer, 0, values);
  }
  static AccelResult<void> permute_rows(Context& ctx, Buffer& matrix,
                                        const dravent_core::domain::decomposition::blocked::RowPermutation& moves,
                                        Buffer& scratch) {
    return webgpu_permute_rows(ctx, matrix, moves, scratch);
  }
};

// Checks the whole interface at compile time, so a changed signature is reported here rather than
// inside a driver's template.
static_assert(dravent_core::domain::decomposition::blocked::BlockedFactorBackend<WebgpuBlockedBackend>);

}  // namespace dravent_wgpu::application::decomposition
