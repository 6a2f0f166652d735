#pragma once
// The singular value decomposition, the singular values alone, the pseudo-inverse and
// the bidiagonal reduction on a WebGPU device, each as a host round trip: the whole
// storage is downloaded, the host algorithm reads it through the operand's own layout
// (any strides, offset or transposition), and the results are uploaded as new
// storages. The operand is never written.
//
// Every entry requires a layout that fits its storage ("layout rejected: {0}") and an
// operand of this device ("WGPU <operation> input buffer belongs to a different
// device"). Operands without elements get their empty results without any transfer,
// except a bidiagonalisation of rows without columns, whose U is the identity.
//
// Results the device cannot hold (past the enabled maxBufferSize) are refused with the
// upload's own error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_wgpu/application/decomposition/records.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::decomposition::svd {

using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

// The thin SVD of any shape: U [m, k], Vᵀ [k, n] and S [k] on the device, the host
// record beside them. An operand with no rows or no columns gives three empty
// storages and a record with empty host arrays [0, 0]. Host failures: "SVD
// decomposition failed: {0}".
AccelResult<DeviceSvdFactors> webgpu_svd(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                         const nusk::Layout2& layout);

// min(rows, cols) values, descending. Host failures: "Singular values failed: {0}".
AccelResult<WgpuBuffer> webgpu_singular_values(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                               const nusk::Layout2& layout);

// The [cols, rows] pseudo-inverse, row-major. Host failures: "Pseudoinverse failed: {0}".
AccelResult<WgpuBuffer> webgpu_pinv(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                    const nusk::Layout2& layout);

// The numerical rank: the singular values above τ(m, n)·σmax (nusk_ops rank.hpp),
// from the host route `singular_values` takes, the rank `pinv` inverts. Nothing is
// uploaded. "matrix rank is undefined for empty matrix with shape {0}" for an operand without elements; "matrix rank is undefined for a
// matrix containing NaN" and "... containing an infinite entry" for non-finite ones.
// Host failures: "Matrix rank failed: {0}".
AccelResult<std::uint64_t> webgpu_matrix_rank(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand, const nusk::Layout2& layout);

// rows ≥ cols, else "Bidiagonalization requires m ≥ n, got shape [{0}, {1}]". Host
// failures: "Bidiagonalization failed: {0}".
AccelResult<DeviceBidiagonalFactors> webgpu_bidiagonalize(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                          const nusk::Layout2& layout);

}  // namespace dravent_wgpu::application::decomposition::svd
