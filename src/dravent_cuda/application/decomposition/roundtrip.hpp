#pragma once
// The matrix exponential and the pivoted factorisations (column-pivoted QR, full-pivot
// LU, Bunch–Kaufman) on a CUDA device, each as a host round trip: the whole buffer is
// downloaded, the host algorithm reads it through the operand's own layout (any
// strides, offset or transposition), and the results are uploaded as new buffers.
// Permutations stay on the host. All copies are synchronous on the default stream.
// The operand is never written.
//
// Every entry requires a layout that fits its buffer ("layout rejected: {0}") and an
// operand made in the device's context ("<operation> input must belong to the
// dispatch device").
//
// Results the device cannot hold (past its total memory) are refused with an
// `Allocation` error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/application/decomposition/records.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition {

// exp(A), [n, n] row-major; n = 0 gives an empty buffer. "Matrix exponential requires
// square matrix, got shape [{0}, {1}]"; host failures "Matrix exponential failed: {0}".
AccelResult<F32Buffer> cuda_matexp(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout);

// Any shape, every one through the host factorisation (0 × 0 included, so `factors`
// is always present). Host failures: "ColPivQR decomposition failed: {0}".
AccelResult<DeviceColPivQrFactors> cuda_col_piv_qr(const CudaDevice& device, const F32Buffer& operand,
                                                   const nusk::Layout2& layout);

// "FullPivLU requires square matrix, got shape [{0}, {1}]"; every order through the
// host factorisation, 0 included. Host failures: "FullPivLU decomposition failed: {0}".
AccelResult<DeviceFullPivLuFactors> cuda_full_piv_lu(const CudaDevice& device, const F32Buffer& operand,
                                                     const nusk::Layout2& layout);

// "Bunch-Kaufman requires square matrix, got shape [{0}, {1}]"; n = 0 gives empty
// parts. Host failures: "Bunch-Kaufman decomposition failed: {0}".
AccelResult<DeviceBunchKaufmanFactors> cuda_bunch_kaufman(const CudaDevice& device, const F32Buffer& operand,
                                                          const nusk::Layout2& layout);

}  // namespace dravent_cuda::application::decomposition
