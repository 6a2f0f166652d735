#pragma once
// Eigenvalues, the symmetric eigendecomposition, the real Schur form and the
// Hessenberg reduction on a WebGPU device, each as a host round trip: the whole
// storage is downloaded, the host algorithm reads it through the operand's own layout
// (any strides, offset or transposition), and the results are uploaded as new
// storages. The operand is never written.
//
// Every entry first requires a square operand ("Decomposition requires a square
// matrix, got shape [{0}, {1}]") whose layout fits its storage ("layout rejected:
// {0}") and which belongs to this device. n = 0 gives empty results without any
// transfer.
//
// Results the device cannot hold (past the enabled maxBufferSize) are refused with the
// upload's own error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_core/domain/decomposition/round_trip.hpp"
#include "dravent_wgpu/application/decomposition/records.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition::eigen {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

// The Jacobi tolerance of symmetric_eigen: the f32 machine epsilon, bits 0x34000000.
inline constexpr float kSymmetricEigenTolerance =
    dravent_core::domain::decomposition::round_trip::kSymmetricEigenTolerance;

// n eigenvalues as 8-byte (re, im) f32 pairs, in the order the host returns them
// (down the diagonal blocks of the real Schur form), neither sorted nor converted.
// Host failures: "General eigenvalues failed: {0}".
AccelResult<WgpuBuffer> webgpu_eigenvalues(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                           const nusk::Layout2& layout);

// Host failures: "Symmetric eigendecomposition failed: {0}".
AccelResult<DeviceSymmetricEigen> webgpu_symmetric_eigen(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                         const nusk::Layout2& layout);

// Host failures: "Hessenberg reduction failed: {0}".
AccelResult<DeviceHessenbergFactors> webgpu_hessenberg(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                       const nusk::Layout2& layout);

// Host failures: "Schur decomposition failed: {0}".
AccelResult<DeviceSchurFactors> webgpu_schur(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                             const nusk::Layout2& layout);

}  // namespace dravent_wgpu::application::decomposition::eigen
