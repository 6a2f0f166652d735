/*
 * Factors a square matrix by LU on the device, applies c -= a·b updates, and splits a packed
 * factor into separate L and U buffers. webgpu_lu validates the operand, then gives a copy to
 * blocked_lu, instantiated with WebgpuBlockedBackend, and returns the packed factor on both host
 * and device. webgpu_gemm_update turns its arguments into three views and opens a command stream;
 * encode_tile_update records the product passes into that stream, which is then submitted. The
 * split is a separate step that takes the packed device buffer and runs one pass of its own.
 */
#include "dravent_wgpu/application/decomposition/lu.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/decomposition/blocked/lu.hpp"
#include "dravent_core/domain/decomposition/operand.hpp"
#include "dravent_wgpu/application/decomposition/backend.hpp"
#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/products.hpp"
#include "nusk/array.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using dravent_core::domain::decomposition::require_dense_operand;
using dravent_core::domain::decomposition::require_square_operand;
using dravent_core::domain::decomposition::blocked::GemmArgs;
using infrastructure::bind;
using infrastructure::BindEntry;

namespace {

// Upper limit of the block size: a 40 × 40 matrix is factored with a block of 40, a 200 × 200 one
// with a block of 64.
constexpr std::uint64_t kLuBlock = 64;

}  // namespace

AcceleratorError lu_failed_error(const nusk::NuskError& err) {
  return Dispatch{fmt::format("LU decomposition failed: {}", nusk::to_string(err))};
}

// All checks run before anything is allocated, and the driver receives a copy, which is what keeps
// the caller's operand unchanged. From the driver's result, the host data, permutation and parity
// become `factors`, and the device matrix becomes `factor`.
AccelResult<DeviceLuFactors> webgpu_lu(const WebgpuDeviceContext& ctx, const WgpuBuffer& operand,
                                       const nusk::Layout2& layout) {
  auto order = require_square_operand(layout, operand.len);
  if (!order) return fail(std::move(order.error()));
  const std::uint64_t n = *order;
  // The copy below takes the first n·n elements of the buffer and the driver is told only n, so an
  // offset or a stride in the layout would be lost.
  if (auto r = require_dense_operand("LU", layout); !r) return fail(std::move(r.error()));
  if (auto r = operations::require_same_device(ctx, operand, "LU input"); !r) return fail(std::move(r.error()));

  // Handled apart because the block size min(n, 64) would be 0. The host routine factors an empty
  // view, so the caller still gets a regular LuFactors, beside a zero-length device buffer.
  if (n == 0) {
    auto empty = infrastructure::alloc_storage_f32(ctx, 0);
    if (!empty) return fail(std::move(empty.error()));
    auto empty_layout = nusk::layout2_new({0, 0}, {0, 1}, 0);
    if (!empty_layout) base::stop_with("invariant: the empty matrix layout is valid", empty_layout.error());
    auto factors = nusk_ops::application::linalg::factor::lu_partial_pivot(nusk::ArrayView{nullptr, 0, *empty_layout});
    if (!factors) return fail(lu_failed_error(factors.error()));
    return DeviceLuFactors{std::move(*factors), std::move(*empty), 0};
  }

  // n·n fits: the layout was checked against the operand's storage.
  auto copy = infrastructure::copy_buffer(ctx, operand, n * n);
  if (!copy) return fail(std::move(copy.error()));
  auto lu = dravent_core::domain::decomposition::blocked::blocked_lu<WebgpuBlockedBackend>(ctx, std::move(*copy), n,
                                                                                           std::min(n, kLuBlock));
  if (!lu) return fail(std::move(lu.error()));
  auto packed = nusk::array2_from_shape_vec({n, n}, std::move(lu->host));
  // A host vector that does not form an n × n array means a broken driver and not bad input, hence
  // a stop instead of a returned error.
  if (!packed) base::stop_with("invariant: valid square factor", packed.error());
  nusk_ops::application::linalg::factor::LuFactors factors{std::move(*packed), std::move(lu->perm), lu->parity};
  return DeviceLuFactors{std::move(factors), std::move(lu->matrix), n};
}

// Works in two phases: append_product_passes builds the plan without touching the encoder, and
// recording starts only once that has succeeded. A failure therefore leaves none of this update's
// passes in the caller's stream.
AccelResult<void> encode_tile_update(const WebgpuDeviceContext& ctx, infrastructure::CommandStream& stream,
                                     const TileOperand& a, const TileOperand& b, const TileOperand& c, bool lower,
                                     std::string_view label, GridNames names) {
  // The buffer pointers are dereferenced here without a check, so callers must pass non-null ones;
  // webgpu_gemm_update asserts this beforehand.
  for (const TileOperand* operand : {&a, &b, &c})
    if (auto r = nusk::check_layout_in_storage(operand->layout, operand->buffer->len); !r)
      return fail(layout_rejected_error(r.error()));
  const std::uint32_t mode = kTileModeSubtract | (lower ? kTileModeLower : 0u);
  ProductPlan plan;
  if (auto r = append_product_passes(ctx, WgpuMatrix{*a.buffer, a.layout}, WgpuMatrix{*b.buffer, b.layout},
                                     WgpuMatrix{*c.buffer, c.layout}, {}, mode, names, plan);
      !r)
    return r;
  // Recording reads the plan, so it comes before the loop that moves the leases out. They go to
  // the stream because `plan` ends with this function while the passes are still waiting for
  // submission.
  record_product_passes(ctx, stream.encoder.get(), label, plan);
  // The partial sums live on in the recorded passes' bind groups.
  for (infrastructure::BufferLease& lease : plan.uniforms) stream.retained.push_back(std::move(lease));
  return {};
}

AccelResult<void> webgpu_gemm_update(const WebgpuDeviceContext& ctx, const GemmArgs<WgpuBuffer>& args) {
  // Comes before the pointer check, so an empty update may carry null buffers. With k = 0 the
  // product is all zeros and c is already right.
  if (args.m == 0 || args.k == 0 || args.n == 0) return {};
  DRAVENT_INVARIANT(args.a.buffer != nullptr && args.b.buffer != nullptr && args.c.buffer != nullptr);
  // Bounds every field before the casts to int64 in `view`, which then keep the values exact.
  // 4294967295 passes and 4294967296 fails, and the first field in this list that is too large is
  // the one named in the error.
  auto narrowed = narrow_fields<Dispatch>(NamedFields<12>{{
      {"GEMM m", args.m},
      {"GEMM n", args.n},
      {"GEMM k", args.k},
      {"GEMM C row stride", args.c.row_stride},
      {"GEMM A row stride", args.a.row_stride},
      {"GEMM B row stride", args.b.row_stride},
      {"GEMM C offset", args.c.offset},
      {"GEMM A offset", args.a.offset},
      {"GEMM B offset", args.b.offset},
      {"GEMM C col stride", args.c.col_stride},
      {"GEMM A col stride", args.a.col_stride},
      {"GEMM B col stride", args.b.col_stride},
  }});
  if (!narrowed) return fail(std::move(narrowed.error()));
  if (auto r = operations::require_same_device(ctx, *args.a.buffer, "GEMM A"); !r) return r;
  if (auto r = operations::require_same_device(ctx, *args.b.buffer, "GEMM B"); !r) return r;
  if (auto r = operations::require_same_device(ctx, *args.c.buffer, "GEMM C"); !r) return r;

  // Every field fits u32, so each view forms (its strides then narrow to the kernel's
  // i32 as the products' do).
  auto view = [](const auto& v, std::uint64_t rows, std::uint64_t cols) {
    // Entry (i, j) lies at offset + i · row_stride + j · col_stride: with offset 200 and strides
    // 100 and 1, entry (2, 3) is element 203 + 200 = 403. Swapping the two strides gives the
    // transposed view.
    auto layout = nusk::layout2_new({rows, cols},
                                    {static_cast<std::int64_t>(v.row_stride), static_cast<std::int64_t>(v.col_stride)},
                                    v.offset);
    if (!layout) base::stop_with("invariant: a GEMM view of u32 fields forms", layout.error());
    return *layout;
  };
  const TileOperand a{args.a.buffer, view(args.a, args.m, args.k)};
  const TileOperand b{args.b.buffer, view(args.b, args.k, args.n)};
  const TileOperand c{args.c.buffer, view(args.c, args.m, args.n)};
  // Opened before the encoder is created, so that errors raised while creating or recording are
  // seen by submit_recorded, which then submits nothing.
  infrastructure::ErrorCapture capture;
  infrastructure::CommandStream stream{ctx, infrastructure::create_encoder(ctx, kGemmLabel), {}};
  if (auto r = encode_tile_update(ctx, stream, a, b, c, false, kGemmLabel, {"GEMM workgroups x", "GEMM workgroups y"});
      !r)
    return r;
  // The passes' uniforms stay leased (in `stream`) until the submission is queued.
  return submit_recorded(ctx, kGemmLabel, capture, std::move(stream.encoder));
}

AccelResult<std::pair<WgpuBuffer, WgpuBuffer>> webgpu_split_packed_lu(const WebgpuDeviceContext& ctx,
                                                                      const WgpuBuffer& packed, std::uint64_t n) {
  std::uint64_t total = 0;
  // Has to precede the length comparison: n = 2^32 would wrap the product to 0, and an empty
  // buffer would then pass as a match.
  if (__builtin_mul_overflow(n, n, &total))
    return fail(Dispatch{fmt::format("packed LU dimension {} overflows an element count", n)});
  if (packed.len != total) return fail(LengthMismatch{total, packed.len});
  if (auto r = operations::require_same_device(ctx, packed, "packed LU"); !r) return fail(std::move(r.error()));
  if (total == 0) {
    auto lower = infrastructure::alloc_storage_f32(ctx, 0);
    if (!lower) return fail(std::move(lower.error()));
    auto upper = infrastructure::alloc_storage_f32(ctx, 0);
    if (!upper) return fail(std::move(upper.error()));
    return std::pair{std::move(*lower), std::move(*upper)};
  }
  // The element count is the tighter limit: n = 65535 gives 4294836225, which fits, while n =
  // 65536 passes the first field and fails on the second. Checking here avoids allocating outputs
  // for a size the kernel cannot index.
  auto narrowed =
      narrow_fields<Dispatch>(NamedFields<2>{{{"packed LU dimension", n}, {"packed LU element count", total}}});
  if (!narrowed) return fail(std::move(narrowed.error()));
  auto lower = infrastructure::alloc_storage_f32(ctx, total);
  if (!lower) return fail(std::move(lower.error()));
  auto upper = infrastructure::alloc_storage_f32(ctx, total);
  if (!upper) return fail(std::move(upper.error()));

  const SharedPipeline pipeline =
      split_packed_lu_pipeline(ctx, f32_key(kernel_ids::kSplitPackedLu, kWorkgroupSize), kSplitPackedLuLabel);
  // The narrowed values keep the order of the names above, dimension then count, which is also the
  // field order of the kernel's uniform.
  const SplitMeta meta{(*narrowed)[0], (*narrowed)[1]};
  auto uniform = operations::leased_uniform(ctx, record_bytes(meta), kSplitPackedLuLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  // One lane serves one element. For n = 100 the 10000 elements need 40 workgroups of 256 lanes,
  // and the 240 lanes left over return at the kernel's bound check.
  auto grid = infrastructure::workgroup_grid(ctx, total, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  // The numbers follow the @binding declarations of the split kernel: packed, lower, upper,
  // parameters. Swapping lower and upper would still bind, but exchange the results.
  const std::array<BindEntry, 4> entries{bind(0, packed), bind(1, *lower), bind(2, *upper),
                                         bind(3, infrastructure::lease_buffer(*uniform))};
  if (auto r = submit_pass(
          ctx, *pipeline,
          PassLabels{"dravent-split-packed-lu-bind-group", kSplitPackedLuLabel, "dravent-split-packed-lu-pass"},
          entries, grid->x, grid->y);
      !r)
    return fail(std::move(r.error()));
  return std::pair{std::move(*lower), std::move(*upper)};
}

}  // namespace dravent_wgpu::application::decomposition
