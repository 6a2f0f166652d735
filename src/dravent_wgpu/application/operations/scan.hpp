#pragma once
// The inclusive cumulative sum of a rank-2 array along one axis (a scan line is a
// column for axis 0, a row for axis 1): one pass with a lane per line up to 4,096
// positions, a workgroup per line up to 256 × 1024. Longer lines are scanned in
// segments of that length side by side, the segment totals scanned in turn, and a
// carry pass adds them in. Both passes add in the workgroup's order.
#include <cstdint>

#include "dravent_wgpu/application/operations/common.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application::operations {

// A new C-contiguous buffer of the input's shape. `reverse` scans each line from its
// last element to its first. An empty input gives an empty output before any check.
AccelResult<WgpuBuffer> webgpu_cumsum(const WebgpuDeviceContext& ctx, const WgpuBuffer& input,
                                      const nusk::Layout2& layout, std::uint64_t axis, bool reverse,
                                      std::uint32_t block_width);

}  // namespace dravent_wgpu::application::operations
