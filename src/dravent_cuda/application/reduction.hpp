#pragma once
// Full reductions of a whole f32 device buffer to one element: max, min and sum. Each
// pass of "reduction_kernel" folds blocks of the input through a shared-memory tree
// into one value per block; passes repeat until one value is left. The one-element
// result is a new buffer, complete once the default stream has run.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application {

// Holes: {0} prelude, {1} element type, {2} block width, {3} identity, {4} combine of
// `lhs` and `rhs`.
extern const std::string_view kReductionKernelTemplate;

enum class ReduceOp : std::uint8_t { Max, Min, Sum };

// What a reducing kernel splices in for an operator, and the value an empty input
// reduces to. Max and min start from -inf and +inf, so no finite input is ever
// beaten by the identity of an idle lane.
struct ReduceOperator {
  Identity128 id;                 // kernel identity of the cache key
  std::string_view identity;      // CUDA C literal of the identity
  float identity_value;           // the same value on the host
  std::string_view combine;       // expression of `lhs` and `rhs`
};
const ReduceOperator& reduce_operator(ReduceOp op);

// "reduction_kernel" of `op` for `block` threads per block.
AccelResult<SharedKernel> fetch_reduction_kernel(const CudaDevice& device, ReduceOp op, std::uint32_t block);

// The number of passes that bring n ≥ 1 elements down to one value (at least 1).
std::uint64_t reduction_pass_count(std::uint64_t n, std::uint32_t block);

// A new one-element buffer holding the reduction of every element of `input`. An
// empty input gives the identity (-inf, +inf, 0); the max and min of one element are
// copied without a launch (its sum is the kernel's, so −0 gives +0). Max and min of an
// input holding a NaN are NaN. "reduction block width {0} must be a power of two".
AccelResult<F32Buffer> cuda_max(const CudaDevice& device, const F32Buffer& input, std::uint32_t block);
AccelResult<F32Buffer> cuda_min(const CudaDevice& device, const F32Buffer& input, std::uint32_t block);
AccelResult<F32Buffer> cuda_sum(const CudaDevice& device, const F32Buffer& input, std::uint32_t block);

}  // namespace dravent_cuda::application
