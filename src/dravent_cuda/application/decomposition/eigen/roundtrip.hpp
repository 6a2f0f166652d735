#pragma once
// Eigenvalues, the symmetric eigendecomposition, the real Schur form and the
// Hessenberg reduction on a CUDA device, each as a host round trip: the whole buffer
// is downloaded, the host algorithm reads it through the operand's own layout (any
// strides, offset or transposition), and the results are uploaded as new buffers. All
// copies are synchronous on the default stream. The operand is never written.
//
// Every entry first requires a square operand (its own message, listed below) whose
// layout fits its buffer ("layout rejected: {0}") and which was made in the device's
// context ("<operation> input must belong to the dispatch device").
//
// Results the device cannot hold (past its total memory) are refused with an
// `Allocation` error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_core/domain/decomposition/round_trip.hpp"
#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/application/decomposition/records.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition::eigen {

// n eigenvalues, 8 bytes each: (re, im) as f32.
using EigenvalueBuffer = infrastructure::CudaBuffer<infrastructure::F32Pair>;

// The Jacobi tolerance of symmetric_eigen: the f32 machine epsilon, bits 0x34000000.
inline constexpr float kSymmetricEigenTolerance =
    dravent_core::domain::decomposition::round_trip::kSymmetricEigenTolerance;

// The eigenvalues in the order the host returns them (down the diagonal blocks of the
// real Schur form), neither sorted nor converted; n = 0 gives an empty buffer. "Eigenvalues
// require square matrix, got shape [{0}, {1}]"; host failures "General eigenvalues
// failed: {0}".
AccelResult<EigenvalueBuffer> cuda_eigenvalues(const CudaDevice& device, const F32Buffer& operand,
                                               const nusk::Layout2& layout);

// "Symmetric eigendecomposition requires square matrix, got shape [{0}, {1}]"; host
// failures "Symmetric eigendecomposition failed: {0}". n = 0 gives two empty buffers
// and the host solver's own record of the 0 × 0 matrix ("Symmetric eigendecomposition
// empty failed: {0}" should it refuse).
AccelResult<DeviceSymmetricEigen> cuda_symmetric_eigen(const CudaDevice& device, const F32Buffer& operand,
                                                       const nusk::Layout2& layout);

// "Hessenberg requires square matrix, got shape [{0}, {1}]"; host failures "Hessenberg
// reduction failed: {0}". n = 0 runs the host reduction too.
AccelResult<DeviceHessenbergFactors> cuda_hessenberg(const CudaDevice& device, const F32Buffer& operand,
                                                     const nusk::Layout2& layout);

// "Schur decomposition requires square matrix, got shape [{0}, {1}]"; host failures
// "Schur decomposition failed: {0}". n = 0 gives two empty buffers.
AccelResult<DeviceSchurFactors> cuda_schur(const CudaDevice& device, const F32Buffer& operand,
                                           const nusk::Layout2& layout);

}  // namespace dravent_cuda::application::decomposition::eigen
