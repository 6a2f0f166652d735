/*
 * Copies a rectangle of a row-major device matrix to or from a tightly packed host block. Both
 * directions first turn the region into a checked byte address, pitch and width, then describe one
 * driver copy from those numbers, and finish by waiting for the default stream. Writes read
 * straight from the caller's span, while reads land in a pinned block before reaching the caller's
 * vector. Pinned blocks whose copy cannot be shown to have ended go to a process-wide list guarded
 * by a mutex.
 */
#include "dravent_cuda/application/decomposition/region.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/immortal.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;
using infrastructure::CUDA_MEMCPY2D;
using infrastructure::PinnedHostBuffer;

namespace {

// At 4 bytes per float, element 2^62 lies at byte 2^64, the first offset that 64 bits cannot hold.
// Indices below this limit can be multiplied by sizeof(float) without wrapping.
constexpr std::uint64_t kMaxElementIndex = std::uint64_t{1} << 62;

AcceleratorError extent_overflow() { return Transfer{"matrix region extent overflows its address space"}; }

// Staging blocks that a copy may still be writing into. They are kept, with their
// context references, for the rest of the process and never destroyed, not even at exit.
struct RetainedStaging {
  std::mutex lock;
  std::vector<PinnedHostBuffer> blocks;
};
RetainedStaging& retained_staging() {
  static infrastructure::Immortal<RetainedStaging> retained;
  return retained.value;
}

// Takes the block by value so that ownership passes to the list and the failing read does not
// release the memory when it returns.
void retain_staging(PinnedHostBuffer staging) {
  RetainedStaging& retained = retained_staging();
  std::lock_guard guard(retained.lock);
  retained.blocks.push_back(std::move(staging));
}

// The 2-D copy between the region and a compact host block: from `source` to the
// device when it is given, else from the device to `destination`. Unused fields stay 0.
CUDA_MEMCPY2D describe_copy(const RegionExtent& extent, std::uint64_t rows, const float* source, float* destination) {
  // The row and column offsets inside the descriptor stay 0 because extent.address already points
  // at the region's first element.
  CUDA_MEMCPY2D copy{};
  if (source != nullptr) {
    copy.srcMemoryType = infrastructure::CU_MEMORYTYPE_HOST;
    copy.srcHost = source;
    // Host rows are packed, so their pitch equals the row width, while device rows are a full
    // matrix stride apart.
    copy.srcPitch = extent.width;
    copy.dstMemoryType = infrastructure::CU_MEMORYTYPE_DEVICE;
    copy.dstDevice = extent.address;
    copy.dstPitch = extent.pitch;
  } else {
    copy.srcMemoryType = infrastructure::CU_MEMORYTYPE_DEVICE;
    copy.srcDevice = extent.address;
    copy.srcPitch = extent.pitch;
    copy.dstMemoryType = infrastructure::CU_MEMORYTYPE_HOST;
    copy.dstHost = destination;
    copy.dstPitch = extent.width;
  }
  copy.WidthInBytes = extent.width;
  copy.Height = rows;
  return copy;
}

}  // namespace

AccelResult<RegionExtent> check_matrix_region_extent(const MatrixRegion& region, CUdeviceptr buffer,
                                                     std::uint64_t buffer_len) {
  // Callers return early on empty regions. Without this rule, rows - 1 below could wrap around for
  // zero rows.
  DRAVENT_INVARIANT(!region.empty());
  std::uint64_t col_end = 0;
  if (__builtin_add_overflow(region.col_start, region.cols, &col_end)) return fail(extent_overflow());
  // A row running past the stride would spill into the next one: with stride 10, columns 8 to 10
  // give col_end 11 and are refused.
  if (col_end > region.stride)
    return fail(
        Transfer{fmt::format("matrix region column end {0} exceeds stride {1}", col_end, region.stride)});
  std::uint64_t first = 0;
  if (__builtin_mul_overflow(region.row_start, region.stride, &first) ||
      __builtin_add_overflow(first, region.col_start, &first))
    return fail(extent_overflow());
  std::uint64_t end = 0;
  // The end stops at the last row's last wanted column, not at a full stride. For stride 10,
  // row_start 2, col_start 3, 4 rows and 5 columns, first is 23 and end is 30 + 23 + 5 = 58, so a
  // buffer of 58 elements is enough.
  if (__builtin_mul_overflow(region.rows - 1, region.stride, &end) || __builtin_add_overflow(end, first, &end) ||
      __builtin_add_overflow(end, region.cols, &end))
    return fail(extent_overflow());
  if (end > buffer_len) return fail(LengthMismatch{end, buffer_len});
  if (first >= kMaxElementIndex || region.stride >= kMaxElementIndex || region.cols >= kMaxElementIndex)
    return fail(extent_overflow());
  CUdeviceptr address = 0;
  std::uint64_t count = 0;
  if (__builtin_add_overflow(buffer, first * sizeof(float), &address) ||
      __builtin_mul_overflow(region.rows, region.cols, &count))
    return fail(extent_overflow());
  // For that same example the address is buffer + 92 bytes, the pitch 40 bytes, the width 20 bytes
  // and the count 20 elements.
  return RegionExtent{address, region.stride * sizeof(float), region.cols * sizeof(float), count};
}

AccelResult<void> cuda_write_region(const CudaDevice& device, const F32Buffer& matrix, const MatrixRegion& region,
                                    const F32Buffer& /*workspace*/, std::span<const float> values) {
  if (region.empty()) return {};
  auto extent = check_matrix_region_extent(region, matrix.ptr, matrix.len);
  if (!extent) return fail(std::move(extent.error()));
  // The driver copies rows times width bytes from values.data() without knowing the span's length,
  // so a shorter span would be read past its end. A match also means the pointer is not null,
  // which describe_copy uses to pick the direction.
  if (values.size() != extent->count) return fail(LengthMismatch{values.size(), extent->count});
  auto scope = infrastructure::enter_device_context(device);
  if (!scope) return fail(std::move(scope.error()));

  const CUDA_MEMCPY2D copy = describe_copy(*extent, region.rows, values.data(), nullptr);
  if (const auto status = device.context->driver->cuMemcpy2D_v2(&copy); status != infrastructure::CUDA_SUCCESS)
    return fail(Transfer{fmt::format("cuMemcpy2D_v2 -> {0}", static_cast<int>(status))});
  return infrastructure::synchronize_default_stream(device);
}

AccelResult<void> cuda_read_region(const CudaDevice& device, const F32Buffer& matrix, const MatrixRegion& region,
                                   const F32Buffer& /*workspace*/, std::vector<float>& host) {
  if (region.empty()) {
    host.clear();
    // The empty staging block makes no driver call; taken only to keep one path.
    auto staging = infrastructure::allocate_pinned_host(device.context, 0);
    if (!staging) return fail(std::move(staging.error()));
    return {};
  }
  auto extent = check_matrix_region_extent(region, matrix.ptr, matrix.len);
  if (!extent) return fail(std::move(extent.error()));
  auto scope = infrastructure::enter_device_context(device);
  if (!scope) return fail(std::move(scope.error()));
  auto staging = infrastructure::allocate_pinned_host(device.context, extent->count);
  if (!staging) return fail(std::move(staging.error()));

  const CUDA_MEMCPY2D copy = describe_copy(*extent, region.rows, nullptr, staging->ptr);
  // The null stream is the default stream, the one drained next. The status is kept and tested
  // only after the drain, since returning at once would release the staging block while the device
  // might still write to it.
  const auto copied = device.context->driver->cuMemcpy2DAsync_v2(&copy, nullptr);
  if (auto drained = infrastructure::synchronize_default_stream(device); !drained) {
    retain_staging(std::move(*staging));
    return fail(Transfer{fmt::format("cuMemcpy2DAsync_v2 -> {0}; stream drain failed ({1}); pinned destination retained",
                                     static_cast<int>(copied), to_string(drained.error()))});
  }
  if (copied != infrastructure::CUDA_SUCCESS)
    return fail(Transfer{fmt::format("cuMemcpy2DAsync_v2 -> {0}", static_cast<int>(copied))});

  const std::span<const float> staged = std::as_const(*staging).data();
  // Both the drain and the copy have succeeded by now, so the staged values are complete and the
  // caller's vector may be replaced.
  host.clear();
  host.reserve(staged.size());
  host.insert(host.end(), staged.begin(), staged.end());
  return {};
}

// Takes the same lock as retain_staging, so counting is sound while another thread's read is
// failing.
std::size_t retained_region_staging_count() {
  RetainedStaging& retained = retained_staging();
  std::lock_guard guard(retained.lock);
  return retained.blocks.size();
}

}  // namespace dravent_cuda::application::decomposition
