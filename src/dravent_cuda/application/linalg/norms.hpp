#pragma once
// Map reductions to one value: the L1, max-abs and L2 norms of 1-D and 2-D arrays, the
// dot product of two vectors and the trace of a square matrix. A first stage maps each
// logical element (walked through its strided layout) and folds every block of 256
// into a partial; from two partials on, a prepared full reduction folds the partials;
// the L2 norms end with a square root. The result is a new one-element buffer.
#include <array>
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::linalg {

// Holes: {0} element type, {1} identity, {2} map of `lhs` and `rhs`, {3} block width,
// {4} combine of `lhs` and `rhs`.
extern const std::string_view kMapReductionKernelTemplate;

// The kernel's parameter block (112 bytes): operands packed into the trailing
// dimensions, leading extents 1 and strides 0.
struct MapReductionMeta {
  std::array<std::uint32_t, 8> shape;
  std::array<std::int32_t, 8> a_strides;
  std::array<std::int32_t, 8> b_strides;
  std::array<std::uint32_t, 4> offsets;  // lhs offset, rhs offset, 0, logical element count
};
static_assert(sizeof(MapReductionMeta) == 112);

// "dimension {0} exceeds u32 range" (rows before cols).
AccelResult<std::array<std::uint32_t, 8>> pack_shape_1d(std::uint64_t n);
AccelResult<std::array<std::uint32_t, 8>> pack_shape_2d(std::uint64_t rows, std::uint64_t cols);
// "stride {0} exceeds i32 range" (row stride before column stride).
AccelResult<std::array<std::int32_t, 8>> pack_strides_1d(std::int64_t stride);
AccelResult<std::array<std::int32_t, 8>> pack_strides_2d(std::int64_t row_stride, std::int64_t col_stride);

// The dispatchers pass the array's buffer and layout as both lhs and rhs. An empty
// operand gives 0 (also for the max-abs norm) without any check or launch. Errors:
// "layout rejected: {0}", "dimension {0} exceeds u32 range", "stride {0} exceeds i32
// range", "input offset {0} exceeds u32 range", "logical size {0} exceeds u32 range",
// "input reachable offset {0} exceeds i32 range".
AccelResult<F32Buffer> cuda_norm_l1(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout1& lhs_layout,
                                    const F32Buffer& rhs, const nusk::Layout1& rhs_layout);
AccelResult<F32Buffer> cuda_norm_l1_strided(const CudaDevice& device, const F32Buffer& lhs,
                                            const nusk::Layout2& lhs_layout, const F32Buffer& rhs,
                                            const nusk::Layout2& rhs_layout);
AccelResult<F32Buffer> cuda_norm_max(const CudaDevice& device, const F32Buffer& lhs,
                                     const nusk::Layout1& lhs_layout, const F32Buffer& rhs,
                                     const nusk::Layout1& rhs_layout);
AccelResult<F32Buffer> cuda_norm_max_strided(const CudaDevice& device, const F32Buffer& lhs,
                                             const nusk::Layout2& lhs_layout, const F32Buffer& rhs,
                                             const nusk::Layout2& rhs_layout);
AccelResult<F32Buffer> cuda_norm_l2(const CudaDevice& device, const F32Buffer& x, const nusk::Layout1& layout);
AccelResult<F32Buffer> cuda_norm_l2_strided(const CudaDevice& device, const F32Buffer& x,
                                            const nusk::Layout2& layout);
// "dot product shape mismatch: lhs [3], rhs [4]" before anything else, the empty case included.
AccelResult<F32Buffer> cuda_dot(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout1& lhs_layout,
                                const F32Buffer& rhs, const nusk::Layout1& rhs_layout);
// "trace requires a square matrix, got shape [2, 3]"; "trace diagonal stride overflows
// isize". Only the diagonal is checked against the buffer.
AccelResult<F32Buffer> cuda_trace(const CudaDevice& device, const F32Buffer& matrix, const nusk::Layout2& layout);

}  // namespace dravent_cuda::application::linalg
