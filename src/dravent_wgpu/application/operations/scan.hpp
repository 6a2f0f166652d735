#pragma once
// The inclusive cumulative sum of a rank-2 array along one axis (a scan line is a
// column for axis 0, a row for axis 1), in the order of a workgroup of 256 lanes per
// segment of 256 × 1024 positions: each segment cut into 256 runs, each position its
// run's running sum added to the running sum of the runs before it, and past the first
// segment the running sum of the segments before added to that. Lines of up to 4,096
// positions: one pass with a lane per line. Longer ones: a pass with a lane per run for
// the runs' totals, a pass with a lane per line and segment for their running sums (the
// segments' totals scanned in turn), and a pass with a lane per run writing the line.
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
