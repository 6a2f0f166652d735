#pragma once
// Dense matrix products on a CUDA device: C = A × B over three strided 2-D layouts,
// the same into a new C-contiguous output, and the batched product of two 3-D
// operands. One thread per output element, 16 × 16 blocks staging 16 × 16 tiles of
// both operands in shared memory; outputs too few to fill the device split their
// inner dimension instead (split_product.hpp), with the same bits. Nothing waits for
// the device.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// Holes: {0} the product step (split_product.hpp), {1} element type, {2} the fold.
extern const std::string_view kMatmulKernelTemplate;
extern const std::string_view kBatchedMatmulKernelTemplate;
// The device function both product templates call to fold their sums, filled into
// their hole {2}.
extern const std::string_view kMatmulFoldSums;

// The kernels' parameter block for one 2-D layout. The kernels declare the first 20
// bytes; the three zero words complete the 32-byte record the launch points at.
struct MatrixLayout {
  std::uint32_t shape[2];
  std::int32_t strides[2];
  std::uint32_t offset;
  std::uint32_t _pad[3];
};
static_assert(sizeof(MatrixLayout) == 32);

// "dimension {0} exceeds u32 range" (rows, then columns), "stride {0} exceeds i32
// range" (row, then column stride), "offset {0} exceeds u32 range".
AccelResult<MatrixLayout> narrow_matrix_meta(const nusk::Layout2& layout);

// C = A × B through the three layouts, writing exactly the elements C's layout
// addresses. "matmul dimension mismatch: lhs {0}, rhs {1}, out {2}", "output buffer
// must not alias either input buffer", "layout rejected: {0}", "matmul output layout
// must not contain zero-stride aliasing", the narrowing errors, and "lhs|rhs|output
// reachable offset {0} exceeds i32 range". k = 0 writes zeros.
AccelResult<void> cuda_matmul(const CudaDevice& device, const F32Buffer& a, const nusk::Layout2& a_layout,
                              const F32Buffer& b, const nusk::Layout2& b_layout, const F32Buffer& c,
                              const nusk::Layout2& c_layout);

// A × B into a new C-contiguous m × n buffer; "matmul dimension mismatch: lhs {0},
// rhs {1}" when the inner dimensions differ.
AccelResult<F32Buffer> cuda_matmul_2d(const CudaDevice& device, const F32Buffer& a, const nusk::Layout2& a_layout,
                                      const F32Buffer& b, const nusk::Layout2& b_layout);

// [ba, m, k] × [bb, k, n] into a new C-contiguous [batch, m, n] buffer; a batch
// count of 1 is used for every item of the other operand. "batched matmul shape
// mismatch: lhs {0}, rhs {1}"; launches go in z-slices of at most 65,535 items.
AccelResult<F32Buffer> cuda_batched_matmul(const CudaDevice& device, const F32Buffer& a,
                                           const nusk::Layout3& a_layout, const F32Buffer& b,
                                           const nusk::Layout3& b_layout);

// Batch items per launch: the grid's z limit.
inline constexpr std::uint32_t kMaxBatchSlice = 65535;

}  // namespace dravent_cuda::application::linalg
