#pragma once
// LU with partial pivoting, P·A = L·U, on a WebGPU device: the blocked driver factors
// a device copy of the operand, its panels on the host and its trailing updates as
// GEMM passes; the packed factor is then split into L and U by one more pass.
#include <cstdint>
#include <utility>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_wgpu/application/products.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "nusk/error.hpp"
#include "nusk/layout.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"

namespace dravent_wgpu::application::decomposition {

using dravent_core::domain::AcceleratorError;
using dravent_core::domain::AccelResult;
using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

struct DeviceLuFactors {
  // The packed factor on the host (n × n: L strictly below the diagonal, its unit
  // diagonal implied, U on and above), the permutation (row i of L·U is row perm[i] of
  // A) and its parity.
  nusk_ops::application::linalg::factor::LuFactors factors;
  WgpuBuffer factor;  // the same packed factor on the device, n·n elements
  std::uint64_t n = 0;
};

// `Dispatch` "LU decomposition failed: <host error>".
AcceleratorError lu_failed_error(const nusk::NuskError& err);

// The operand must be square, fit its storage, be dense C-contiguous with offset 0 and
// live on this device; it is never modified. Block size min(n, 64).
AccelResult<DeviceLuFactors> webgpu_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                       const nusk::Layout2& layout);

// c <- c − a·b (the three views may share one buffer, and may be strided or
// transposed); nothing for m, k or n of 0. Any inner dimension: the product's passes
// take it in slices, each output summed in blocks. Submitted without waiting.
AccelResult<void> webgpu_gemm_update(const WebgpuDeviceContext& ctx,
                                     const dravent_core::domain::decomposition::blocked::GemmArgs<WgpuBuffer>& args);

// One operand of a tile update: its buffer and its view.
struct TileOperand {
  const WgpuBuffer* buffer = nullptr;
  nusk::Layout2 layout;
};
// Records c -= a·b through the matrix product's tile (only c's entries with col <= row
// when `lower`) into the stream's encoder, passes labelled `label`; the uniform leases
// join the stream's retained ones. Each view must fit its buffer ("layout rejected: ..").
AccelResult<void> encode_tile_update(const WebgpuDeviceContext& ctx, infrastructure::CommandStream& stream,
                                     const TileOperand& a, const TileOperand& b, const TileOperand& c, bool lower,
                                     std::string_view label, GridNames names);

// The packed n × n factor as two new n × n buffers, unit-lower L then U.
AccelResult<std::pair<WgpuBuffer, WgpuBuffer>> webgpu_split_packed_lu(const WebgpuDeviceContext& ctx,
                                                                      const WgpuBuffer& packed, std::uint64_t n);

}  // namespace dravent_wgpu::application::decomposition
