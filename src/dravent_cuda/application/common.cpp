/*
 * Turns layouts and sizes into what a CUDA launch needs, or into an error before anything runs.
 * Kernel fetches pass straight to the device cache, the tile configurations round sizes up to
 * whole blocks, and the layout helpers wrap `nusk` failures as "layout rejected" errors, so
 * callers handle one error type.
 */
#include "dravent_cuda/application/common.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nusk/array.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;

AccelResult<SharedKernel> fetch_kernel(const CudaDevice& device, const KernelKey& key, std::string_view name,
                                       std::string_view tmpl, std::initializer_list<std::string_view> holes) {
  return infrastructure::get_or_compile_kernel(device, key, name, tmpl,
                                               std::span<const std::string_view>(holes.begin(), holes.size()));
}

namespace {
// Rounds up, so 16 gives 1 and 17 gives 2; the cast relies on the caller having narrowed `n`.
std::uint32_t tiles(std::uint64_t n) { return static_cast<std::uint32_t>((n + kTile - 1) / kTile); }
}  // namespace

LaunchConfig tile_config(std::uint64_t rows, std::uint64_t cols, std::uint32_t depth) {
  // Columns run along grid x and rows along y: 40 rows by 100 columns give 7 × 3 blocks.
  return LaunchConfig{{tiles(cols), tiles(rows), depth}, {kTile, kTile, 1}, 0};
}

LaunchConfig folded_tile_config(std::uint64_t rows, std::uint64_t cols, std::uint32_t depth) {
  LaunchConfig config = tile_config(rows, cols, depth);
  // For 2,000,000 rows the 125,000 row tiles are cut to 65,535 blocks, and block 0 then walks
  // tiles 0 and 65,535.
  config.grid[1] = std::min(config.grid[1], infrastructure::kMaxGridYZ);
  return config;
}

AcceleratorError alias_error(std::string_view name) {
  return Dispatch{fmt::format("output buffer must not alias {0} input", name)};
}

AccelResult<void> require_i32_reach(nusk::ShapeSpan shape, nusk::StrideSpan strides, std::uint64_t offset,
                                    std::string_view label) {
  if (nusk::shape_is_empty(shape)) return {};
  auto range = nusk::layout_offset_range(shape, strides, offset);
  if (!range) return fail(layout_rejected_error(std::move(range.error())));
  // Only the largest offset is tested here; a negative lower end is left to the storage check.
  if (auto r = narrow_to_i32(range->second, label); !r) return fail(std::move(r.error()));
  return {};
}

AccelResult<std::uint64_t> element_count(std::uint64_t rows, std::uint64_t cols) {
  const std::array<std::uint64_t, 2> shape{rows, cols};
  auto n = nusk::checked_shape_product(shape);
  if (!n) return fail(layout_rejected_error(std::move(n.error())));
  return *n;
}

AccelResult<nusk::Layout2> c_contiguous2(std::uint64_t rows, std::uint64_t cols) {
  auto layout = nusk::layout2_c_contiguous({rows, cols});
  if (!layout) return fail(layout_rejected_error(std::move(layout.error())));
  return *layout;
}

}  // namespace dravent_cuda::application
