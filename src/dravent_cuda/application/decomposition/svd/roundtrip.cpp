/*
 * Connects the singular value family and the bidiagonal reduction to CUDA by instantiating the
 * shared round-trip routines with CudaRoundTripPolicy. The functions forward their arguments and
 * return the routine's outcome unaltered, so numerical behaviour and error handling are decided in
 * those routines.
 */
#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"

#include "dravent_cuda/application/decomposition/host_frame.hpp"

namespace dravent_cuda::application::decomposition::svd {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

AccelResult<DeviceSvdFactors> cuda_svd(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::svd<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<F32Buffer> cuda_singular_values(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::singular_values<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<F32Buffer> cuda_pinv(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::pinv<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<std::uint64_t> cuda_matrix_rank(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  // The extra string is the subject of the routine's empty-operand message, "matrix rank/det is
  // undefined for empty matrix", so editing it changes text that callers see.
  return round_trip::matrix_rank<CudaRoundTripPolicy>(device, operand, layout, "matrix rank/det");
}

AccelResult<DeviceBidiagonalFactors> cuda_bidiagonalize(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::bidiagonalize<CudaRoundTripPolicy>(device, operand, layout);
}

}  // namespace dravent_cuda::application::decomposition::svd
