#pragma once
// Integer powers of a square matrix on a WebGPU device: square-and-multiply with the
// tiled matrix product, and an identity filled on the GPU for the exponent 0.
#include <cstdint>

#include "dravent_wgpu/application/products.hpp"

namespace dravent_wgpu::application {

// Fills the C-contiguous n × n `out` (buffer and layout) with the identity. Does
// nothing for an empty matrix.
AccelResult<void> webgpu_fill_identity(const WebgpuDeviceContext& ctx, const WgpuMatrix& out);

// a^exponent as a new C-contiguous n × n buffer; the identity for exponent 0 (whatever
// a holds). `Dispatch` "matpow requires a square matrix, got shape [r, c]" for a
// non-square operand. Starts from the power of the exponent's lowest set bit, so a^1 is
// a copy of a; uses floor(log2 e) squarings and one product per set bit above the
// lowest, each submitted without waiting.
AccelResult<WgpuMatrix> webgpu_matpow(const WebgpuDeviceContext& ctx, const WgpuMatrix& a, std::uint32_t exponent);

}  // namespace dravent_wgpu::application
