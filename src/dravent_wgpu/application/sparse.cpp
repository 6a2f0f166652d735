#include "dravent_wgpu/application/sparse.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"
#include "dravent_wgpu/infrastructure/device_handle.hpp"
#include "nusk/iter.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;
using infrastructure::bind;
using infrastructure::BindEntry;

namespace {

// Binds `buffer`, or a fresh one-element stand-in kept by the record when it is
// empty: wgpu refuses empty bindings, and the kernels never read an empty operand.
AccelResult<BindEntry> bind_or_placeholder(const WebgpuDeviceContext& ctx, std::uint32_t binding,
                                           const WgpuBuffer& buffer, PreparedSparseDispatch& record) {
  if (buffer.buffer->size != 0) return bind(binding, buffer);
  auto placeholder = infrastructure::alloc_storage_f32(ctx, 1);
  if (!placeholder) return fail(std::move(placeholder.error()));
  record.placeholders.push_back(std::move(*placeholder));
  return bind(binding, record.placeholders.back());
}

// Steps shared by both products once the pipeline, its uniform bytes and the dense
// operands are known: lease and write the uniform, bind, and fill the record.
AccelResult<PreparedSparseDispatch> prepare_sparse(const WebgpuDeviceContext& ctx, SharedPipeline pipeline,
                                                   std::span<const std::byte> meta, const WgpuSparseStorage& matrix,
                                                   const WgpuBuffer& dense, const WgpuBuffer& out,
                                                   infrastructure::WorkgroupGrid grid, std::string_view label) {
  PreparedSparseDispatch record;
  auto uniform = operations::leased_uniform(ctx, meta, label);
  if (!uniform) return fail(std::move(uniform.error()));
  auto values = bind_or_placeholder(ctx, 1, matrix.values, record);
  if (!values) return fail(std::move(values.error()));
  auto operand = bind_or_placeholder(ctx, 3, dense, record);
  if (!operand) return fail(std::move(operand.error()));
  const std::array<BindEntry, 5> entries{bind(0, infrastructure::lease_buffer(*uniform)), *values,
                                         bind(2, matrix.indices), *operand, bind(4, out)};
  record.bind_group = operations::bind_group_or_stop(ctx, *pipeline, label, entries);
  record.device = infrastructure::clone_webgpu_device(ctx);
  record.pipeline = std::move(pipeline);
  record.uniform = std::move(*uniform);
  record.workgroups = grid;
  record.label = label;
  return record;
}

// The sparse matrix and the dense operand are this device's.
AccelResult<void> require_same_devices(const WebgpuDeviceContext& ctx, std::string_view name,
                                       const WgpuSparseStorage& matrix, const WgpuBuffer& dense) {
  for (const WgpuBuffer* part : {&matrix.values, &matrix.indices})
    if (auto r = operations::require_same_device(ctx, *part, fmt::format("{} sparse matrix", name)); !r) return r;
  return operations::require_same_device(ctx, dense, fmt::format("{} dense operand", name));
}

std::uint64_t segment_trips(const WgpuSparseStorage& matrix) {
  return dravent_core::domain::sparse_segment_trips(matrix.longest_row);
}

}  // namespace

void run_prepared_sparse_dispatch(const PreparedSparseDispatch& prepared) {
  operations::record_and_submit(prepared.device, prepared.label, [&](WGPUCommandEncoder encoder) {
    infrastructure::encode_dispatch_1d(encoder, *prepared.pipeline, prepared.bind_group.get(), prepared.workgroups,
                                       prepared.label);
  });
}

std::uint32_t row_segments(const WgpuSparseStorage& matrix) {
  // Every row stores at most nnz entries, and nnz fits u32 (the row pointers do).
  return static_cast<std::uint32_t>(
      dravent_core::domain::sparse_segments(std::min(matrix.longest_row, matrix.row_ptr_start)));
}

AccelResult<PreparedSparseDispatch> prepare_spmv_dispatch(const WebgpuDeviceContext& ctx,
                                                          const WgpuSparseStorage& matrix, const WgpuBuffer& x,
                                                          const WgpuBuffer& y, std::uint32_t segments) {
  if (auto r = check_invocation_trips(kSpmvLabel, segment_trips(matrix)); !r) return fail(std::move(r.error()));
  auto grid = infrastructure::workgroup_grid(ctx, matrix.rows * segments, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  auto row_ptr_start = narrow_to_u32(matrix.row_ptr_start, "CSR row pointer offset");
  if (!row_ptr_start) return fail(std::move(row_ptr_start.error()));
  const SpmvMeta meta{{*row_ptr_start, kSparseSegment, segments, 0}};
  SharedPipeline pipeline = spmv_pipeline(ctx, kWorkgroupSize);
  return prepare_sparse(ctx, std::move(pipeline), spmv_meta_bytes(meta), matrix, x, y, *grid, kSpmvPreparedLabel);
}

AccelResult<PreparedSparseDispatch> prepare_spmm_dispatch(const WebgpuDeviceContext& ctx,
                                                          const WgpuSparseStorage& matrix, const WgpuBuffer& b,
                                                          const nusk::Layout2& b_layout, const WgpuBuffer& c,
                                                          std::uint32_t segments) {
  auto rows = narrow_to_u32(matrix.rows, "CSR row count");
  if (!rows) return fail(std::move(rows.error()));
  auto cols = narrow_to_u32(matrix.cols, "CSR column count");
  if (!cols) return fail(std::move(cols.error()));
  auto n = narrow_to_u32(b_layout.shape[1], "dense rhs column count");
  if (!n) return fail(std::move(n.error()));
  auto s0 = narrow_to_i32(b_layout.strides[0], "dense rhs row stride");
  if (!s0) return fail(std::move(s0.error()));
  auto s1 = narrow_to_i32(b_layout.strides[1], "dense rhs column stride");
  if (!s1) return fail(std::move(s1.error()));
  auto b_offset = narrow_to_u32(b_layout.offset, "dense rhs offset");
  if (!b_offset) return fail(std::move(b_offset.error()));
  auto row_ptr_start = narrow_to_u32(matrix.row_ptr_start, "CSR row pointer offset");
  if (!row_ptr_start) return fail(std::move(row_ptr_start.error()));
  if (auto r = check_invocation_trips(kSpmmLabel, segment_trips(matrix)); !r) return fail(std::move(r.error()));
  const SpmmMeta meta{
      {*rows, *cols}, {*cols, *n}, {*s0, *s1}, {*b_offset, *row_ptr_start}, {kSparseSegment, segments}};

  std::uint64_t invocations = 0;
  if (__builtin_mul_overflow(std::uint64_t{*rows} * *n, std::uint64_t{segments}, &invocations))
    return fail(Dispatch{fmt::format("spmm invocation count {}\u00d7{}\u00d7{} overflows usize", *rows, *n, segments)});
  auto grid = infrastructure::workgroup_grid(ctx, invocations, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  const bool contiguous = nusk::layout2_is_c_contiguous(b_layout);
  SharedPipeline pipeline =
      contiguous ? spmm_dense_rhs_pipeline(ctx, kWorkgroupSize) : spmm_pipeline(ctx, kWorkgroupSize);
  return prepare_sparse(ctx, std::move(pipeline), spmm_meta_bytes(meta), matrix, b, c, *grid, kSpmmPreparedLabel);
}

namespace {

// Adds up each of `outputs` rows of `row_len` partials (row-major in `partials`) into
// `out`: one pass per level, each invocation a segment of one row, until one value
// per output is left. The order is that of the products' own blocked sums.
AccelResult<WgpuBuffer> combine_partials(const WebgpuDeviceContext& ctx, WgpuBuffer partials, std::uint64_t outputs,
                                         std::uint64_t row_len, WgpuBuffer out) {
  if (auto r = check_invocation_trips(kSparseCombineLabel, dravent_core::domain::sparse_segment_trips(row_len)); !r)
    return fail(std::move(r.error()));
  const SharedPipeline pipeline = sparse_combine_pipeline(ctx, kWorkgroupSize);
  while (true) {
    const std::uint64_t next_len = dravent_core::domain::sparse_segments(row_len);
    // outputs · row_len partials exist already, so the smaller count fits too.
    const std::uint64_t count = outputs * next_len;
    std::optional<WgpuBuffer> next;
    if (next_len != 1) {
      auto made = infrastructure::alloc_storage_f32(ctx, count);
      if (!made) return fail(std::move(made.error()));
      next = std::move(*made);
    }
    auto row_len32 = narrow_to_u32(row_len, "sparse partial row length");
    if (!row_len32) return fail(std::move(row_len32.error()));
    auto count32 = narrow_to_u32(count, "sparse partial count");
    if (!count32) return fail(std::move(count32.error()));
    const SparseCombineMeta meta{*row_len32, static_cast<std::uint32_t>(next_len), kSparseSegment, *count32};
    auto uniform = operations::leased_uniform(ctx, sparse_combine_meta_bytes(meta), kSparseCombineLabel);
    if (!uniform) return fail(std::move(uniform.error()));
    auto grid = infrastructure::workgroup_grid(ctx, count, kWorkgroupSize);
    if (!grid) return fail(std::move(grid.error()));
    const std::array<BindEntry, 3> entries{bind(0, infrastructure::lease_buffer(*uniform)), bind(1, partials),
                                           bind(2, next ? *next : out)};
    infrastructure::dispatch_once(ctx, *pipeline, kSparseCombineLabel, entries, *grid);
    if (!next) return out;
    partials = std::move(*next);
    row_len = next_len;
  }
}

// Products whose rows need several segments write [outputs, segments] partial sums,
// which combine_partials then adds up.
template <typename Prepare>
AccelResult<WgpuBuffer> run_segmented(const WebgpuDeviceContext& ctx, WgpuBuffer out, std::uint64_t outputs,
                                      std::uint32_t segments, Prepare&& prepare) {
  if (segments == 1) {
    auto prepared = prepare(out, segments);
    if (!prepared) return fail(std::move(prepared.error()));
    run_prepared_sparse_dispatch(*prepared);
    return out;
  }
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(outputs, std::uint64_t{segments}, &count))
    return fail(Dispatch{fmt::format("sparse partial count {}\u00d7{} overflows usize", outputs, segments)});
  auto partials = infrastructure::alloc_storage_f32(ctx, count);
  if (!partials) return fail(std::move(partials.error()));
  auto prepared = prepare(*partials, segments);
  if (!prepared) return fail(std::move(prepared.error()));
  run_prepared_sparse_dispatch(*prepared);
  return combine_partials(ctx, std::move(*partials), outputs, segments, std::move(out));
}

}  // namespace

AccelResult<WgpuBuffer> webgpu_spmv(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& matrix,
                                    const WgpuBuffer& x) {
  if (auto r = require_same_devices(ctx, "spmv", matrix, x); !r) return fail(std::move(r.error()));
  auto y = infrastructure::alloc_storage_f32(ctx, matrix.rows);
  if (!y) return fail(std::move(y.error()));
  if (matrix.cols != x.len) return fail(LengthMismatch{matrix.cols, x.len});
  if (matrix.rows == 0) return y;
  return run_segmented(ctx, std::move(*y), matrix.rows, row_segments(matrix),
                       [&](const WgpuBuffer& out, std::uint32_t segments) {
                         return prepare_spmv_dispatch(ctx, matrix, x, out, segments);
                       });
}

AccelResult<WgpuBuffer> webgpu_spmm(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& matrix,
                                    const WgpuBuffer& b, const nusk::Layout2& b_layout) {
  if (auto r = require_same_devices(ctx, "spmm", matrix, b); !r) return fail(std::move(r.error()));
  const auto [k, n] = b_layout.shape;
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(matrix.rows, n, &count))
    return fail(Dispatch{fmt::format("spmm output size {}\u00d7{} overflows usize", matrix.rows, n)});
  auto c = infrastructure::alloc_storage_f32(ctx, count);
  if (!c) return fail(std::move(c.error()));
  if (k != matrix.cols) return fail(LengthMismatch{matrix.cols, k});
  if (count == 0) return c;
  if (auto r = nusk::check_layout_in_storage(b_layout, b.len); !r) return fail(layout_rejected_error(r.error()));
  return run_segmented(ctx, std::move(*c), count, row_segments(matrix),
                       [&](const WgpuBuffer& out, std::uint32_t segments) {
                         return prepare_spmm_dispatch(ctx, matrix, b, b_layout, out, segments);
                       });
}

}  // namespace dravent_wgpu::application
