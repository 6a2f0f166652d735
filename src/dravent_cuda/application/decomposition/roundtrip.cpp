/*
 * Binds the shared host round-trip routines to CUDA by giving them CudaRoundTripPolicy as their
 * template argument. Each function passes its device, operand and layout on unchanged and returns
 * the routine's result or error as it comes, keeping no state between calls.
 */
#include "dravent_cuda/application/decomposition/roundtrip.hpp"

#include "dravent_cuda/application/decomposition/host_frame.hpp"

namespace dravent_cuda::application::decomposition {

namespace round_trip = dravent_core::domain::decomposition::round_trip;

AccelResult<F32Buffer> cuda_matexp(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::matexp<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<DeviceColPivQrFactors> cuda_col_piv_qr(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::col_piv_qr<CudaRoundTripPolicy>(device, operand, layout);
}

// The square-shape rule is applied inside the shared routine, so a change to it belongs there.
AccelResult<DeviceFullPivLuFactors> cuda_full_piv_lu(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::full_piv_lu<CudaRoundTripPolicy>(device, operand, layout);
}

AccelResult<DeviceBunchKaufmanFactors> cuda_bunch_kaufman(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout) {
  return round_trip::bunch_kaufman<CudaRoundTripPolicy>(device, operand, layout);
}

}  // namespace dravent_cuda::application::decomposition
