/*
 * Factors a square matrix on the device and supplies the trailing update which that factorization
 * uses. The operand is cloned, the blocked driver works in the clone, and the result passes
 * through the host to have its upper triangle cleared before it is written back. The caller thus
 * gets the same factor as a host matrix and as a device buffer. During the run the driver reaches
 * the SYRK kernel through `CudaBlockedBackend`, whose arguments are turned into a layout, checked
 * against index ranges and buffer lengths, and launched over the lower triangle.
 */
#include "dravent_cuda/application/decomposition/cholesky.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/cholesky.hpp"
#include "dravent_cuda/application/decomposition/backend.hpp"
#include "dravent_cuda/application/decomposition/kernels.hpp"
#include "dravent_cuda/application/decomposition/operand.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/factor/cholesky.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;
namespace linalg = nusk_ops::application::linalg;

AccelResult<DeviceCholeskyFactor> cuda_cholesky(const CudaDevice& device, const F32Buffer& operand,
                                                const nusk::Layout2& layout) {
  auto order = require_square_dense("cholesky", layout, operand.len);
  if (!order) return fail(std::move(order.error()));
  const std::uint64_t n = *order;
  if (n == 0) {
    // Order 0 never reaches the driver: the host routine supplies the empty factor, paired with a
    // zero-length device buffer.
    auto host = linalg::factor::cholesky_decompose(empty_host_matrix());
    if (!host)
      return fail(Dispatch{fmt::format("Cholesky decomposition failed: {0}", nusk::to_string(host.error()))});
    auto empty = infrastructure::cuda_alloc_f32(device, 0);
    if (!empty) return fail(std::move(empty.error()));
    return DeviceCholeskyFactor{std::move(host->l), std::move(*empty), 0};
  }
  // The driver overwrites its matrix, so it gets a clone and the caller's operand keeps its
  // values.
  auto copy = infrastructure::clone_matrix_buffer(device, operand, n * n);
  if (!copy) return fail(std::move(copy.error()));
  auto run =
      blocked::blocked_cholesky<CudaBlockedBackend>(device, std::move(*copy), n, std::min<std::uint64_t>(n, 64));
  if (!run) return fail(std::move(run.error()));

  // The driver leaves the input's values above the diagonal blocks; the host factor
  // takes each row's lower part and zeros for the strict upper triangle, in one pass,
  // and goes back to the device.
  auto host = infrastructure::cuda_download_f32(device, run->matrix);
  if (!host) return fail(std::move(host.error()));
  std::vector<float> factor;
  factor.reserve(n * n);
  // Row i contributes i + 1 values and n - i - 1 zeros, so each row adds exactly n. For n = 3, row
  // 1 takes two values from index 3 onward, then one zero.
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto row = host->begin() + static_cast<std::ptrdiff_t>(i * n);
    factor.insert(factor.end(), row, row + static_cast<std::ptrdiff_t>(i + 1));
    factor.insert(factor.end(), n - i - 1, 0.0f);
  }
  // The download is no longer needed; dropping it here avoids holding two n × n host arrays during
  // the upload.
  host->clear();
  host->shrink_to_fit();
  // The upload has to come before the return, which moves `factor` into the host matrix.
  if (auto r = infrastructure::write_buffer<float>(device, run->matrix, factor); !r)
    return fail(std::move(r.error()));
  return DeviceCholeskyFactor{linalg::wrap_row_major(std::move(factor), n, n, "valid square factor"),
                              std::move(run->matrix), n};
}

// Views the trailing block as a dim × dim layout inside the full matrix. The same buffer is passed
// as panel and as target, so only offsets and strides tell the two regions apart.
AccelResult<void> cuda_syrk_update(const CudaDevice& device, F32Buffer& matrix, const blocked::SyrkArgs& args) {
  auto layout = nusk::layout2_new({args.dim, args.dim}, {static_cast<std::int64_t>(args.stride), 1}, args.offset);
  // A layout failure here means the driver's arguments are inconsistent, so it stops the program
  // instead of returning an error.
  if (!layout) base::stop("invariant: submatrix layout derives from a validated parent");
  return launch_syrk_kernel(device, matrix, *layout, matrix, args.panel_cols, args.panel_offset, args.panel_stride);
}

AccelResult<void> launch_syrk_kernel(const CudaDevice& device, const F32Buffer& panel,
                                     const nusk::Layout2& trail_layout, F32Buffer& trail, std::uint64_t panel_cols,
                                     std::uint64_t panel_offset, std::uint64_t panel_stride) {
  const auto [rows, cols] = trail_layout.shape;
  // Returning early also keeps a launch with zero blocks from being attempted.
  if (panel_cols == 0 || rows == 0 || cols == 0) return {};
  // Narrowed in the order rows, cols, the two strides (signed), offset, then the panel.
  auto shape = check_u32_arguments({{rows, "SYRK rows"}, {cols, "SYRK cols"}});
  if (!shape) return fail(std::move(shape.error()));
  auto row_stride = check_i32_argument(trail_layout.strides[0], "SYRK row stride");
  if (!row_stride) return fail(std::move(row_stride.error()));
  auto col_stride = check_i32_argument(trail_layout.strides[1], "SYRK col stride");
  if (!col_stride) return fail(std::move(col_stride.error()));
  auto rest = check_u32_arguments({{trail_layout.offset, "SYRK offset"},
                                   {panel_cols, "SYRK panel cols"},
                                   {panel_offset, "SYRK panel offset"},
                                   {panel_stride, "SYRK panel stride"}});
  if (!rest) return fail(std::move(rest.error()));

  // The trailing index is signed 32-bit, the panel's unsigned 32-bit: refuse what
  // either would wrap, and anything outside its buffer. Panel rows past the block's
  // rows are never read (a column index never exceeds its row).
  if (auto r = require_i32_reach(trail_layout, "SYRK trailing offset"); !r) return r;
  if (auto r = nusk::check_layout_in_storage(trail_layout, trail.len); !r)
    return fail(layout_rejected_error(std::move(r.error())));
  // The panel has no row count of its own; it is taken to be as tall as the trailing block.
  if (auto r = require_u32_block(block_end(panel_offset, rows, panel_stride, panel_cols), panel.len,
                                 "SYRK panel last index");
      !r)
    return r;

  auto kernel = get_or_compile_syrk_kernel(device, KernelKey::fixed(KernelKind::Syrk), "syrk_kernel");
  if (!kernel) return fail(std::move(kernel.error()));
  const auto& r = *rest;
  // `r` follows the order of the list above: trailing offset, panel columns, panel offset, panel
  // stride. Reordering either side alone would silently swap fields.
  const SyrkMeta meta{{(*shape)[0], (*shape)[1]}, {*row_stride, *col_stride}, r[0], r[1], r[2], r[3]};
  // One block per 16 × 16 tile on or below the diagonal, in a linear grid.
  const std::uint64_t tiles = (rows + 15) / 16;
  // For 40 rows there are 3 tile rows and 3 · 4 / 2 = 6 blocks, against 9 for the full square.
  // Since `rows` fits 32 bits the product cannot overflow 64, but its half can exceed 32 bits,
  // hence the check.
  auto blocks = check_u32_argument(tiles * (tiles + 1) / 2, "SYRK block count");
  if (!blocks) return fail(std::move(blocks.error()));
  // Parameters bind by position, so panel, trailing buffer and meta must stay in the kernel's
  // order.
  return launch(device, **kernel, LaunchConfig{{*blocks, 1, 1}, {16, 16, 1}, 0}, panel.ptr, trail.ptr, meta);
}

}  // namespace dravent_cuda::application::decomposition
