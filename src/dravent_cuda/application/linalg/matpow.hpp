#pragma once
// Integer powers of a square f32 matrix by repeated squaring, starting from the power
// of the exponent's lowest set bit; and the identity kernel that the exponent 0 and
// the decomposition passes share.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// Hole: {0} element type. Parameters (out, rows, zero, one); 16 × 16 blocks.
extern const std::string_view kMatrixIdentityKernelTemplate;

// Writes the n × n identity, row-major, into `out` (n · n elements). "matpow row count
// exceeds u32 range" for n ≥ 2^32. Nothing is launched for n = 0.
AccelResult<void> cuda_fill_identity(const CudaDevice& device, const F32Buffer& out, std::uint64_t n);

// A new n × n row-major buffer holding input^exponent. Exponent 0 gives the identity
// without reading the input; exponent 1 a dense copy of it, with no product. "matpow requires a square matrix, got shape {0}",
// "layout rejected: {0}", and the errors of the strided copy and of the products.
AccelResult<F32Buffer> cuda_matpow(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                   std::uint32_t exponent);

}  // namespace dravent_cuda::application::linalg
