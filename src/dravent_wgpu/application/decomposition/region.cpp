/*
 * Moves a rectangle of a matrix between device and host by way of a gap-free compact buffer. Both
 * directions check devices and sizes, then submit one compute pass over three bindings: the
 * matrix, the compact buffer and a uniform with the region's position and shape. Reading gathers,
 * copies to a staging buffer and blocks until that is mapped, so the host has the values on
 * return. Writing queues the host values first and the scatter second, since the pass must find
 * them in the compact buffer. No state is kept between calls.
 */
#include "dravent_wgpu/application/decomposition/region.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "dravent_wgpu/infrastructure/wait.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using infrastructure::bind;
using infrastructure::BindEntry;
using infrastructure::BufferLease;
using infrastructure::BufferObject;

namespace {

constexpr std::string_view kMappingWait = "decomposition region mapping wait";
constexpr PassLabels kGatherLabels{"dravent-region-gather-bind-group", "dravent-matrix-region-download-compact",
                                   "dravent-region-gather-pass"};
constexpr PassLabels kScatterLabels{"dravent-region-scatter-bind-group", "dravent-matrix-region-upload-compact",
                                    "dravent-region-scatter-pass"};

// Capacity checks, byte lengths and dispatch sizes all derive from this product, so it must not
// wrap: 2^32 rows by 2^32 columns would wrap to 0 and pass a capacity check.
AccelResult<std::uint64_t> region_count(const MatrixRegion& region) {
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(region.rows, region.cols, &count))
    return fail(
        Transfer{fmt::format("matrix region shape [{}, {}] overflows element count", region.rows, region.cols)});
  return count;
}

// ⌈count / 256⌉ laid out on the device's grid.
AccelResult<infrastructure::WorkgroupGrid> region_grid(const WebgpuDeviceContext& ctx, std::uint64_t count) {
  // Dividing first and adding one for a remainder cannot overflow, as count + 255 could near the
  // top of u64. 600 elements give 2 + 1 = 3 workgroups, the last covering 88 elements.
  const std::uint64_t w = count / kWorkgroupSize + (count % kWorkgroupSize != 0 ? 1 : 0);
  if (w > std::numeric_limits<std::uint32_t>::max())
    return fail(Dispatch{fmt::format("region kernel workgroup count {} exceeds u32::MAX", w)});
  return operations::fold_on_device(ctx, static_cast<std::uint32_t>(w));
}

AccelResult<void> require_region_buffers(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                         const WgpuBuffer& compact) {
  if (auto r = operations::require_same_device(ctx, matrix, "region matrix"); !r) return r;
  return operations::require_same_device(ctx, compact, "region workspace");
}

// From the mapping request on: the staging buffer is unmapped (a pending mapping is
// cancelled) before its lease returns to the pool, on every path.
struct UnmapOnExit {
  const BufferObject& staging;
  ~UnmapOnExit() {
    infrastructure::ErrorCapture ignored;
    wgpuBufferUnmap(staging.raw);
  }
};

}  // namespace

AccelResult<RegionCopyMeta> region_copy_params(const MatrixRegion& region) {
  // The values come back by position, so the order of these names must match the field order of
  // RegionCopyMeta in the return below.
  auto v = narrow_fields<Transfer>(NamedFields<5>{{{"region stride", region.stride},
                                                   {"region row_start", region.row_start},
                                                   {"region col_start", region.col_start},
                                                   {"region rows", region.rows},
                                                   {"region cols", region.cols}}});
  if (!v) return fail(std::move(v.error()));
  return RegionCopyMeta{(*v)[0], (*v)[1], (*v)[2], (*v)[3], (*v)[4]};
}

AccelResult<void> download_matrix_region_compact(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                                 const WgpuBuffer& compact, const MatrixRegion& region,
                                                 std::vector<float>& host) {
  if (region.empty()) {
    host.clear();
    return {};
  }
  if (auto r = require_region_buffers(ctx, matrix, compact); !r) return r;
  auto count = region_count(region);
  if (!count) return fail(std::move(count.error()));
  // A larger compact buffer is accepted: the region fills its first count elements and the rest is
  // neither copied nor read back.
  if (compact.len < *count)
    return fail(Transfer{
        fmt::format("reusable temp buffer has insufficient capacity: {}, expected at least {}", compact.len, *count)});
  auto bytes = infrastructure::byte_size_f32(*count);
  if (!bytes) return fail(std::move(bytes.error()));

  auto staging_lease = infrastructure::acquire_staging_buffer(ctx, *bytes);
  if (!staging_lease) return fail(std::move(staging_lease.error()));
  auto meta = region_copy_params(region);
  if (!meta) return fail(std::move(meta.error()));
  auto uniform = operations::leased_uniform(ctx, record_bytes(*meta), kRegionGatherLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  const SharedPipeline pipeline =
      region_gather_pipeline(ctx, f32_key(kernel_ids::kRegionCopy, kRegionGatherParameter), kRegionGatherLabel);
  auto grid = region_grid(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));

  const BufferObject& staging = infrastructure::lease_buffer(*staging_lease);
  const std::array<BindEntry, 3> entries{bind(0, matrix), bind(1, compact),
                                         bind(2, infrastructure::lease_buffer(*uniform))};
  // The copy is recorded through the callback into the same encoder as the gather, so one
  // submission carries both. A staging buffer is needed because standard WebGPU lets a map-read
  // buffer serve otherwise only as a copy destination, never as storage.
  auto submitted = submit_pass(ctx, *pipeline, kGatherLabels, entries, grid->x, grid->y, [&](WGPUCommandEncoder e) {
    wgpuCommandEncoderCopyBufferToBuffer(e, compact.buffer->raw, 0, staging.raw, 0, *bytes);
  });
  if (!submitted) return submitted;

  // A reused staging buffer may be larger than the copy: map all of it.
  auto channel = infrastructure::map_async_to_channel(staging, 0, staging.size);
  // Declared after staging_lease on purpose: locals are destroyed in reverse order, so the unmap
  // runs before the lease ends, also on the timeout and failure returns below.
  UnmapOnExit unmap{staging};
  // State 0 means the mapping is still pending, 1 that it succeeded, and any other value that it
  // failed, with the reason in channel->error.
  const bool completed = infrastructure::poll_until(
      ctx, [&] { return channel->state.load(std::memory_order_acquire) != 0; }, infrastructure::kWaitDeadline);
  if (!completed) return fail(Timeout{std::string(kMappingWait), infrastructure::kWaitDeadline});
  if (channel->state.load(std::memory_order_acquire) != 1)
    return fail(Transfer{fmt::format("buffer mapping failed: {}", channel->error)});
  const void* view = wgpuBufferGetConstMappedRange(staging.raw, 0, staging.size);
  if (view == nullptr) return fail(Transfer{"mapped-range acquisition failed: no mapped range"});
  // The host vector is first touched here, after the last check that can fail. The copy must
  // finish before the return, because unmapping then invalidates the view; only the bytes of the
  // region are taken, though the whole staging buffer is mapped.
  host.resize(*count);
  std::memcpy(host.data(), view, *bytes);
  return {};
}

AccelResult<void> write_matrix_region_compact(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix,
                                              const WgpuBuffer& compact, std::span<const float> host,
                                              const MatrixRegion& region) {
  // This comes before the length check, so the host span is not examined for an empty region.
  if (region.empty()) return {};
  if (auto r = require_region_buffers(ctx, matrix, compact); !r) return r;
  const SharedPipeline pipeline =
      region_scatter_pipeline(ctx, f32_key(kernel_ids::kRegionCopy, kRegionScatterParameter), kRegionScatterLabel);
  auto count = region_count(region);
  if (!count) return fail(std::move(count.error()));
  // The length must match exactly. Values are placed by row × cols + column, so a span of another
  // length would signal a different region shape.
  if (host.size() != *count)
    return fail(Transfer{fmt::format("write_matrix_region_compact length mismatch: compact_host len {}, expected {}",
                                     host.size(), *count)});
  if (compact.len < host.size())
    return fail(Transfer{fmt::format("reusable temp_compact_buf has insufficient capacity: {}, expected at least {}",
                                     compact.len, host.size())});
  // A queue write takes effect before work submitted later, so the scatter reads these values. If
  // a step after this one fails, the compact buffer has already been overwritten but the matrix is
  // unchanged.
  if (auto r = infrastructure::write_buffer_f32(ctx, compact, 0, host); !r) return r;
  auto meta = region_copy_params(region);
  if (!meta) return fail(std::move(meta.error()));
  auto uniform = operations::leased_uniform(ctx, record_bytes(*meta), kRegionScatterLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  auto grid = region_grid(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));
  const std::array<BindEntry, 3> entries{bind(0, matrix), bind(1, compact),
                                         bind(2, infrastructure::lease_buffer(*uniform))};
  return submit_pass(ctx, *pipeline, kScatterLabels, entries, grid->x, grid->y);
}

}  // namespace dravent_wgpu::application::decomposition
