#pragma once
// The matrix exponential and the pivoted factorisations (column-pivoted QR, full-pivot
// LU, Bunch–Kaufman) on a WebGPU device, each as a host round trip: the whole storage
// is downloaded, the host algorithm reads it through the operand's own layout (any
// strides, offset or transposition), and the results are uploaded as new storages.
// Permutations stay on the host. The operand is never written.
//
// Every entry requires a layout that fits its storage ("layout rejected: {0}") and an
// operand of this device ("WGPU <operation> input buffer belongs to a different
// device").
//
// Results the device cannot hold (past the enabled maxBufferSize) are refused with the
// upload's own error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_wgpu/application/decomposition/records.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

// exp(A), [n, n] row-major. "Matrix exponential requires square matrix, got shape
// [{0}, {1}]"; host failures "Matrix exponential failed: {0}"; n = 0 gives an empty
// storage.
AccelResult<WgpuBuffer> webgpu_matexp(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                      const nusk::Layout2& layout);

// Any shape; only a 0 × 0 operand skips the host (empty Q and R, no host record, rank
// 0). Host failures: "ColPivQR decomposition failed: {0}".
AccelResult<DeviceColPivQrFactors> webgpu_col_piv_qr(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                     const nusk::Layout2& layout);

// Square ("Decomposition requires a square matrix, got shape [{0}, {1}]"); n = 0 gives
// empty parts and no host record. Host failures: "FullPivLU decomposition failed: {0}".
AccelResult<DeviceFullPivLuFactors> webgpu_full_piv_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                       const nusk::Layout2& layout);

// Square, as above; n = 0 gives empty parts. Host failures: "Bunch-Kaufman
// decomposition failed: {0}".
AccelResult<DeviceBunchKaufmanFactors> webgpu_bunch_kaufman(const WebgpuDeviceContext& ctx,
                                                            const WgpuBuffer& operand, const nusk::Layout2& layout);

}  // namespace dravent_wgpu::application::decomposition
