/*
 * Binds the shared host round-trip frame to this backend: each entry instantiates one frame
 * function with WebgpuRoundTripPolicy, which supplies the operand checks, transfers and empty
 * storages.
 */
#include "dravent_wgpu/application/decomposition/eigen/roundtrip.hpp"

#include "dravent_wgpu/application/decomposition/host_frame.hpp"

namespace dravent_wgpu::application::decomposition::eigen {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

// Like the entries below, this adds no check of its own; the frame's result or error is returned
// unchanged, so a change in behaviour belongs in the policy or the frame.
AccelResult<WgpuBuffer> webgpu_eigenvalues(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::eigenvalues<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceSymmetricEigen> webgpu_symmetric_eigen(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::symmetric_eigen<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceHessenbergFactors> webgpu_hessenberg(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::hessenberg<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<DeviceSchurFactors> webgpu_schur(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::schur<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

}  // namespace dravent_wgpu::application::decomposition::eigen
