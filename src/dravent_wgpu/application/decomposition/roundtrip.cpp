/*
 * Binds the shared host round-trip templates to WebGPU. Each entry passes its context, operand and
 * layout unchanged to the template for its operation, with WebgpuRoundTripPolicy as the backend,
 * and returns the result or error as it comes. Nothing is checked or stored here, so a change of
 * behaviour belongs in the template or the policy.
 */
#include "dravent_wgpu/application/decomposition/roundtrip.hpp"

#include "dravent_wgpu/application/decomposition/host_frame.hpp"

namespace dravent_wgpu::application::decomposition {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

AccelResult<WgpuBuffer> webgpu_matexp(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::matexp<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceColPivQrFactors> webgpu_col_piv_qr(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::col_piv_qr<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceFullPivLuFactors> webgpu_full_piv_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::full_piv_lu<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceBunchKaufmanFactors> webgpu_bunch_kaufman(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::bunch_kaufman<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

}  // namespace dravent_wgpu::application::decomposition
