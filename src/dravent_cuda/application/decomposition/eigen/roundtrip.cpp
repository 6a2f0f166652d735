/*
 * Binds the shared host round-trip templates to CUDA. Each entry passes its arguments unchanged to
 * one template instantiated with CudaRoundTripPolicy, whose static members supply the operand
 * checks, the capacity check and the transfers. No state is held here between calls, so a change
 * to a check or a copy belongs in the policy and reaches all four entries.
 */
#include "dravent_cuda/application/decomposition/eigen/roundtrip.hpp"

#include "dravent_cuda/application/decomposition/host_frame.hpp"

namespace dravent_cuda::application::decomposition::eigen {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

AccelResult<EigenvalueBuffer> cuda_eigenvalues(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::eigenvalues<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<DeviceSymmetricEigen> cuda_symmetric_eigen(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::symmetric_eigen<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<DeviceHessenbergFactors> cuda_hessenberg(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::hessenberg<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<DeviceSchurFactors> cuda_schur(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::schur<CudaRoundTripPolicy>(device, operand, layout);
}

}  // namespace dravent_cuda::application::decomposition::eigen
