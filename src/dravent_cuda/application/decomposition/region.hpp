#pragma once
// Rectangular parts of a dense row-major device matrix moved to and from compact
// host blocks, each as one strided two-dimensional copy of the driver. Both
// directions wait for the default stream, so a read sees every kernel launched
// before it and a write is on the device before any later launch.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::decomposition {

using dravent_core::domain::decomposition::blocked::MatrixRegion;

// Where a region lies in device memory.
struct RegionExtent {
  CUdeviceptr address = 0;  // the region's first element
  std::uint64_t pitch = 0;  // bytes between row starts on the device
  std::uint64_t width = 0;  // bytes per row
  std::uint64_t count = 0;  // rows·cols elements
  bool operator==(const RegionExtent&) const = default;
};

// The extent of a non-empty region of the matrix at `buffer` (`buffer_len` f32).
// Transfer "matrix region column end {0} exceeds stride {1}"; LengthMismatch {end,
// buffer_len} for a region reaching past the buffer; Transfer "matrix region extent
// overflows its address space" for any arithmetic overflow.
AccelResult<RegionExtent> check_matrix_region_extent(const MatrixRegion& region, CUdeviceptr buffer,
                                                     std::uint64_t buffer_len);

// `values` (exactly rows·cols, compact row-major) into the region, then a wait for
// the default stream. An empty region touches nothing. The workspace is not used.
AccelResult<void> cuda_write_region(const CudaDevice& device, const F32Buffer& matrix, const MatrixRegion& region,
                                    const F32Buffer& workspace, std::span<const float> values);

// The region into `host` (replaced by exactly rows·cols values), staged through
// page-locked memory. A failed read leaves `host` as it was. When the wait after the
// copy fails, the copy may still be writing: the staging block is then never freed
// (see retained_region_staging_count). The workspace is not used.
AccelResult<void> cuda_read_region(const CudaDevice& device, const F32Buffer& matrix, const MatrixRegion& region,
                                   const F32Buffer& workspace, std::vector<float>& host);

// How many staging blocks failed reads have left allocated in this process.
std::size_t retained_region_staging_count();

}  // namespace dravent_cuda::application::decomposition
