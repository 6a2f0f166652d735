#pragma once
// Householder QR, A = Q·R (m ≥ n), on a WebGPU device, and the formation of Q.
// - Up to 128 columns the matrix is read back and factored on the host.
// - Wider matrices run the blocked driver on a device copy: 32-column panels on the
//   host, their reflectors applied to the trailing columns by GEMM passes.
// Both routes give the same record; Q (m × m) is then formed on the device from an
// identity by the blocked driver's GEMM passes, a panel of reflectors at a time.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/application/decomposition/kernels.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "nusk/layout.hpp"
#include "nusk_ops/application/linalg/factor/householder_qr.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

struct DeviceQrFactors {
  // Host record: packed m·n (R on and above the diagonal, reflector tails below),
  // heads and betas (n each), m and n. A = H_0·H_1·…·H_{n−1}·R.
  nusk_ops::application::linalg::factor::HouseholderQr qr;
  WgpuBuffer r;  // m·n, R row-major with zeros below the diagonal
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// Widest matrix factored on the host.
inline constexpr std::uint64_t kQrHostMaxColumns = 128;
// Columns per panel, in the factorisation and in Q formation.
inline constexpr std::uint64_t kQrBlock = 32;

// The operand must have m ≥ n, fit its storage, be dense C-contiguous with offset 0 and
// live on this device; it is never modified.
AccelResult<DeviceQrFactors> webgpu_qr(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                       const nusk::Layout2& layout);
// The host route, for any layout that fits the storage.
AccelResult<DeviceQrFactors> webgpu_qr_on_host(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                               const nusk::Layout2& layout);

// Q = H_0·H_1·…·H_{k−1} (m × m, row-major) as a new buffer, k = min(m, n). The record
// is only read.
AccelResult<WgpuBuffer> webgpu_qr_accumulate_q(const DeviceQrFactors& factors, const WebgpuDeviceContext& ctx);

// A new buffer of rows·cols elements holding the identity through `layout`.
AccelResult<WgpuBuffer> webgpu_fill_identity(const WebgpuDeviceContext& ctx, const nusk::Layout2& layout);

}  // namespace dravent_wgpu::application::decomposition
