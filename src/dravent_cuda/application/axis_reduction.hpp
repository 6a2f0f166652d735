#pragma once
// Reductions of a 2-D f32 array along one axis: max, min, sum and mean. Axis 0 folds
// each column down the rows, axis 1 each row across the columns. A line of up to 128
// elements is folded in index order by one thread; a longer one is cut into runs of
// 128 folded by one thread each, whose results are reduced the same way in further
// passes. Max and min give NaN for a line holding a NaN. The result is a new
// C-contiguous buffer of cols (axis 0) or rows (axis 1) elements.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application {

// Holes: {0} prelude, {1} element type, {2} kernel name ("axis_reduction_kernel" or
// "mean_axis_kernel"), {3} identity, {4} combine of `lhs` and `rhs`, {5} the written
// value, an expression of the folded `acc` and the reduced length `count`.
extern const std::string_view kAxisReductionKernelTemplate;

// "axis {0} is out of bounds for rank-2 reduction", the plan's errors ("layout
// rejected: {0}", narrowing), and "input|output reachable offset {0} exceeds i32
// range". An empty reduced axis gives the identity (max: -inf); the dispatcher of
// max refuses it before calling.
AccelResult<F32Buffer> cuda_max_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis, std::uint32_t block);
// An empty reduced axis sums to zeros.
AccelResult<F32Buffer> cuda_sum_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis, std::uint32_t block);
// Refuses an empty reduced axis ("min_axis is undefined for empty axis {0}"), then
// runs the unchecked form with 256 threads per block.
AccelResult<F32Buffer> cuda_min_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                     std::uint64_t axis);
AccelResult<F32Buffer> cuda_min_axis_unchecked(const CudaDevice& device, const F32Buffer& input,
                                               const nusk::Layout2& layout, std::uint64_t axis,
                                               std::uint32_t block);
// The sum along the axis divided once by its length; refuses an empty reduced axis
// ("mean_axis is undefined for empty axis {0}").
AccelResult<F32Buffer> cuda_mean_axis(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                      std::uint64_t axis, std::uint32_t block);

}  // namespace dravent_cuda::application
