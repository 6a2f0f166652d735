/*
 * Factors a square matrix on the device by handing a copy of it to the shared blocked driver, then
 * clears the part above the diagonal. The driver calls back through WebgpuBlockedBackend into
 * webgpu_syrk_update, which opens a command stream, has encode_syrk_pass record the trailing
 * update into it and submits it. Panel and trailing block are views of the same matrix buffer,
 * told apart by offset and stride. Bad input comes back as an error, while a layout that cannot
 * fail to form stops the program if it does.
 */
#include "dravent_wgpu/application/decomposition/cholesky.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/cholesky.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_wgpu/application/decomposition/backend.hpp"
#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/products.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using dravent_core::domain::decomposition::require_dense_operand;
using dravent_core::domain::decomposition::require_square_operand;
using dravent_core::domain::decomposition::blocked::SyrkArgs;
using infrastructure::bind;
using infrastructure::BindEntry;

namespace {

// An upper limit: webgpu_cholesky uses n itself when the matrix is smaller.
constexpr std::uint64_t kCholeskyBlock = 64;
constexpr std::string_view kSyrkEncoderLabel = "dravent-cholesky-syrk-update";

// Sets every entry above the diagonal of the n × n factor to zero, in one pass.
AccelResult<void> zero_strict_upper(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix, std::uint64_t n) {
  std::uint64_t total = 0;
  // The product is tested for overflow first, since a wrapped total could pass the length and
  // range tests that follow.
  if (__builtin_mul_overflow(n, n, &total))
    return fail(Dispatch{fmt::format("cholesky dimension {} overflows an element count", n)});
  if (total != matrix.len) return fail(LengthMismatch{total, matrix.len});
  // This bound also covers n, so both casts into TriangleMeta are lossless: n = 65535 gives
  // 4294836225, which fits, and n = 65536 gives 4294967296, one too many.
  if (total > kU32Max) return fail(Dispatch{fmt::format("cholesky element count {} exceeds u32", total)});
  const SharedPipeline pipeline =
      strict_upper_zero_pipeline(ctx, f32_key(kernel_ids::kStrictUpperZero, kWorkgroupSize), kStrictUpperZeroLabel);
  const TriangleMeta meta{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(total)};
  // The lease is held in a local until submit_pass has returned, so the uniform is not released
  // while the pass is being set up.
  auto uniform = operations::leased_uniform(ctx, record_bytes(meta), kStrictUpperZeroLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  auto grid = infrastructure::workgroup_grid(ctx, total, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  const std::array<BindEntry, 2> entries{bind(0, matrix), bind(1, infrastructure::lease_buffer(*uniform))};
  return submit_pass(ctx, *pipeline,
                     PassLabels{"dravent-cholesky-strict-upper-zero-bind-group", kStrictUpperZeroLabel,
                                "dravent-cholesky-strict-upper-zero-pass"},
                     entries, grid->x, grid->y);
}

// A signed stride as a u32 kernel field: negative or too large fails, shown signed.
AccelResult<std::uint32_t> syrk_stride(std::int64_t stride, std::string_view name) {
  // A stride of -1 named "row stride" fails with "SYRK row stride -1 exceeds u32", because the
  // message formats the signed value and not the cast one.
  if (stride < 0 || static_cast<std::uint64_t>(stride) > kU32Max)
    return fail(Dispatch{fmt::format("SYRK {} {} exceeds u32", name, stride)});
  return static_cast<std::uint32_t>(stride);
}

}  // namespace

AccelResult<WebgpuCholeskyFactor> webgpu_cholesky(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                                  const nusk::Layout2& layout) {
  auto order = require_square_operand(layout, operand.len);
  if (!order) return fail(std::move(order.error()));
  const std::uint64_t n = *order;
  if (auto r = require_dense_operand("cholesky", layout); !r) return fail(std::move(r.error()));
  if (auto r = operations::require_same_device(ctx, operand, "cholesky input"); !r) return fail(std::move(r.error()));
  // An empty matrix returns here, before the copy and the driver, with an empty storage and no
  // diagonal entries.
  if (n == 0) {
    auto empty = infrastructure::alloc_storage_f32(ctx, 0);
    if (!empty) return fail(std::move(empty.error()));
    return WebgpuCholeskyFactor{std::move(*empty), {}, 0};
  }
  // n·n fits: the layout was checked against the operand's storage.
  auto copy = infrastructure::copy_buffer(ctx, operand, n * n);
  if (!copy) return fail(std::move(copy.error()));
  // The driver takes ownership of the copy and returns it as chol->matrix, which is how the
  // caller's operand stays unmodified. The block size never exceeds the matrix: n = 10 gives 10, n
  // = 200 gives 64.
  auto chol = dravent_core::domain::decomposition::blocked::blocked_cholesky<WebgpuBlockedBackend>(
      ctx, std::move(*copy), n, std::min(n, kCholeskyBlock));
  if (!chol) return fail(std::move(chol.error()));
  // The copy also brought over the operand's entries above the diagonal, so they have to be
  // cleared before the matrix can be returned as L.
  if (auto r = zero_strict_upper(ctx, chol->matrix, n); !r) return fail(std::move(r.error()));
  return WebgpuCholeskyFactor{std::move(chol->matrix), std::move(chol->diagonal), n};
}

AccelResult<void> webgpu_syrk_update(const WebgpuDeviceContext& ctx, const WgpuBuffer& matrix, const SyrkArgs& args) {
  if (auto r = operations::require_same_device(ctx, matrix, "SYRK matrix"); !r) return r;
  // The driver's block lies inside its validated matrix, so the layout always forms.
  auto trailing =
      nusk::layout2_new({args.dim, args.dim}, {static_cast<std::int64_t>(args.stride), std::int64_t{1}}, args.offset);
  // A failure here means the driver broke its own bounds, not that the user's input was bad, so
  // the program stops instead of returning an error.
  if (!trailing) base::stop_with("invariant: submatrix layout derives from a validated parent", trailing.error());
  // The capture exists before the encoder is created and goes to submit_recorded, so it spans
  // encoder creation, recording and submission.
  infrastructure::ErrorCapture capture;
  infrastructure::CommandStream stream{ctx, infrastructure::create_encoder(ctx, kSyrkEncoderLabel), {}};
  // A recording error returns before anything is submitted. When the block or the panel is empty
  // nothing is recorded, and the encoder is still submitted without a pass.
  if (auto r = encode_syrk_pass(ctx, stream, matrix, *trailing, args.panel_cols, args.panel_offset, args.panel_stride);
      !r)
    return r;
  // The pass's uniform stays leased (in `stream`) until the submission is queued.
  return submit_recorded(ctx, kSyrkEncoderLabel, capture, std::move(stream.encoder));
}

AccelResult<void> encode_syrk_pass(const WebgpuDeviceContext& ctx, infrastructure::CommandStream& stream,
                                   const WgpuBuffer& matrix, const nusk::Layout2& trailing, std::uint64_t panel_cols,
                                   std::uint64_t panel_offset, std::uint64_t panel_stride) {
  const auto [rows, cols] = trailing.shape;
  // Comes before the range checks, so an empty update succeeds even if its offsets or strides
  // would not fit in 32 bits.
  if (panel_cols == 0 || rows == 0 || cols == 0) return {};
  auto extents = narrow_fields<Dispatch>(NamedFields<2>{{{"SYRK row count", rows}, {"SYRK col count", cols}}});
  if (!extents) return fail(std::move(extents.error()));
  // Layout strides are signed, unlike the other fields, so they go through syrk_stride and not
  // narrow_fields.
  auto row_stride = syrk_stride(trailing.strides[0], "row stride");
  if (!row_stride) return fail(std::move(row_stride.error()));
  auto col_stride = syrk_stride(trailing.strides[1], "col stride");
  if (!col_stride) return fail(std::move(col_stride.error()));
  auto rest = narrow_fields<Dispatch>(NamedFields<4>{{{"SYRK offset", trailing.offset},
                                                      {"SYRK panel cols", panel_cols},
                                                      {"SYRK panel offset", panel_offset},
                                                      {"SYRK panel stride", panel_stride}}});
  if (!rest) return fail(std::move(rest.error()));

  // The panel's rows (A) against the same rows read transposed (B): no copy of the
  // panel, and only the tiles on and below the diagonal run.
  auto panel = nusk::layout2_new({rows, panel_cols}, {static_cast<std::int64_t>(panel_stride), 1}, panel_offset);
  // Extents, offset and stride were all narrowed to 32 bits above, so a failure here is a broken
  // invariant and not an input error.
  if (!panel) base::stop_with("invariant: a SYRK panel of u32 fields forms", panel.error());
  auto panel_t = nusk::layout2_new({panel_cols, cols}, {1, static_cast<std::int64_t>(panel_stride)}, panel_offset);
  if (!panel_t) base::stop_with("invariant: a SYRK panel of u32 fields forms", panel_t.error());
  return encode_tile_update(ctx, stream, TileOperand{&matrix, *panel}, TileOperand{&matrix, *panel_t},
                            TileOperand{&matrix, trailing}, true, kSyrkLabel,
                            {"SYRK workgroups x", "SYRK workgroups y"});
}

}  // namespace dravent_wgpu::application::decomposition
