#pragma once
// The inclusive cumulative sum of a 2-D f32 array along one axis, forward or reversed,
// into a new C-contiguous buffer of the input's shape. One block per scan line (a
// block takes several lines when there are more than the grid's x range): the lanes
// scan contiguous chunks, lane 0 turns the chunk totals into prefixes in shared
// memory, and a second pass adds each chunk's prefix.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application {

// Holes: {0} prelude, {1} element type, {2} kernel name, {3} block width (decimal),
// {4} identity, {5} combine of `lhs` and `rhs`.
extern const std::string_view kScanKernelTemplate;

// An input with a zero extent gives an empty buffer without any check or launch.
// Errors: those of the scan plan, "input|output reachable offset {0} exceeds i32
// range", and "scan shared-memory byte count overflows u32" for a block width of 2^30
// or more (after the kernel is fetched).
AccelResult<F32Buffer> cuda_cumsum(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                                   std::uint64_t axis, bool reverse, std::uint32_t block);

}  // namespace dravent_cuda::application
