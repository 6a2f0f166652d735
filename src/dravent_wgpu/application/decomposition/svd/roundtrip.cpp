/*
 * Binds the shared host round-trip templates for singular values and related results to WebGPU.
 * Each entry hands its arguments to one template under WebgpuRoundTripPolicy and returns what that
 * gives. The entries are independent, share no state and can be called in any order.
 */
#include "dravent_wgpu/application/decomposition/svd/roundtrip.hpp"

#include "dravent_wgpu/application/decomposition/host_frame.hpp"

namespace dravent_wgpu::application::decomposition::svd {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

AccelResult<DeviceSvdFactors> webgpu_svd(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::svd<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<WgpuBuffer> webgpu_singular_values(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::singular_values<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

AccelResult<WgpuBuffer> webgpu_pinv(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::pinv<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

// The extra argument names the operation for the template, and the messages for empty and
// non-finite operands begin with the same words. The result is a plain host integer, so there is
// no buffer to return.
AccelResult<std::uint64_t> webgpu_matrix_rank(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::matrix_rank<WebgpuRoundTripPolicy>(ctx, operand, layout, "matrix rank");
}

AccelResult<DeviceBidiagonalFactors> webgpu_bidiagonalize(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout) {
  return round_trip::bidiagonalize<WebgpuRoundTripPolicy>(ctx, operand, layout);
}

}  // namespace dravent_wgpu::application::decomposition::svd
