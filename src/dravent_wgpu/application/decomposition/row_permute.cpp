/*
 * Moves whole rows of a matrix on the device, leaving one band of columns in place. The host
 * validates the move list, uploads a table of row indices and submits two compute passes that
 * share the matrix, scratch, table and parameters. The first packs the source rows into the
 * scratch, the second unpacks them into the destination rows, which makes swaps and longer cycles
 * work although the matrix is updated in place. Every check comes before the submission, so a
 * failed check leaves the matrix unchanged.
 */
#include "dravent_wgpu/application/decomposition/row_permute.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_wgpu/application/decomposition/kernels.hpp"
#include "dravent_wgpu/application/decomposition/passes.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"

namespace dravent_wgpu::application::decomposition {

using namespace dravent_core::domain;
using dravent_core::domain::decomposition::blocked::RowPermutation;
using infrastructure::bind;
using infrastructure::BindEntry;
using infrastructure::WgpuBuffer;

namespace {

inline constexpr infrastructure::Identity128 kRowPermuteId = infrastructure::kernel_identity("dravent-lu-row-permute");

// Parameter record, 32-bit little-endian fields in order.
struct RowPermuteMeta {
  std::uint32_t stride = 0;     // columns of the matrix
  std::uint32_t keep_col = 0;   // first column left in place
  std::uint32_t keep_cols = 0;  // columns left in place
  std::uint32_t rows = 0;       // moved rows
};
// The record is uploaded as raw bytes, so it must stay four u32 fields without padding to match
// the struct in the kernel text.
static_assert(sizeof(RowPermuteMeta) == 16);

// Each moved row takes ceil(width / 256) consecutive workgroups of the linear
// workgroup index (the grid may be folded into y). The table holds the destinations,
// then the sources. Each invocation copies one element, so none loops at all.
// {0}: the statement of the phase.
constexpr std::string_view kRowPermuteTemplate = R"(
struct RowPermuteMeta {
  stride: u32,
  keep_col: u32,
  keep_cols: u32,
  rows: u32,
}

@group(0) @binding(0) var<storage, read_write> matrix: array<f32>;
@group(0) @binding(1) var<storage, read_write> scratch: array<f32>;
@group(0) @binding(2) var<storage, read> table: array<u32>;
@group(0) @binding(3) var<uniform> params: RowPermuteMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&matrix) == 0u);
  let params = RowPermuteMeta(params.stride | z, params.keep_col | z, params.keep_cols | z, params.rows | z);
  let width = params.stride - params.keep_cols;
  let per_row = (width + 255u) / 256u;
  let w = wid.y * nwg.x + wid.x;
  let j = w / per_row;
  let c = (w - j * per_row) * 256u + lane;
  if (c >= width || j >= params.rows) {
    return;
  }
  var col = c;
  if (c >= params.keep_col) {
    col = c + params.keep_cols;
  }
  let packed = j * width + c;
  {0}
}
)";

// The kernel's col skips the kept band: with stride 10, keep_col 4 and keep_cols 3 the width is 7,
// c = 3 stays column 3 and c = 4 becomes column 7. Both statements use the same packed index, so
// the scatter finds each value where the gather put it.
constexpr std::string_view kGatherStatement = "scratch[packed] = matrix[table[params.rows + j] * params.stride + col];";
constexpr std::string_view kScatterStatement = "matrix[table[j] * params.stride + col] = scratch[packed];";

SharedPipeline row_permute_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t phase) {
  // The phase is part of the key because the two phases have different kernel texts under one
  // identity and label.
  return get_pipeline(ctx, f32_key(kRowPermuteId, phase), kRowPermuteLabel, [phase] { return row_permute_wgsl(phase); });
}

}  // namespace

std::string row_permute_wgsl(std::uint32_t phase) {
  return format_template(kRowPermuteTemplate, {phase == 0 ? kGatherStatement : kScatterStatement});
}

AccelResult<void> webgpu_permute_rows(const WebgpuDeviceContext& ctx, WgpuBuffer& matrix,
                                      const RowPermutation& moves, const WgpuBuffer& scratch) {
  const std::uint64_t rows = moves.rows();
  if (rows == 0) return {};
  // Sources and destinations pair up by index, hence the equal lengths. The kept band must end
  // within the row, or the kernel's stride - keep_cols could wrap below zero.
  DRAVENT_INVARIANT(moves.source_rows.size() == rows && moves.keep_col + moves.keep_cols <= moves.stride);
  if (auto r = operations::require_same_device(ctx, matrix, "row permutation matrix"); !r) return r;
  if (auto r = operations::require_same_device(ctx, scratch, "row permutation scratch"); !r) return r;
  const std::uint64_t width = moves.moved_cols();
  // With no column to move, per_row would be 0, and the kernel divides by it.
  if (width == 0) return {};
  if (scratch.len < rows * width)
    return fail(Transfer{fmt::format("row permutation scratch holds {} elements, needs {}", scratch.len, rows * width)});
  // Every named row lies inside the matrix, so its elements' indices fit u32 when the
  // matrix's element count does.
  const std::uint64_t last_row = std::max(*std::max_element(moves.dest_rows.begin(), moves.dest_rows.end()),
                                          *std::max_element(moves.source_rows.begin(), moves.source_rows.end()));
  // Both lists are non-empty here, so the maxima above exist. The last named row must be complete:
  // row 6 with stride 10 needs 70 elements.
  DRAVENT_INVARIANT((last_row + 1) * moves.stride <= matrix.len);
  // The fifth value, the matrix length, is narrowed only as a check and does not enter the
  // parameter record.
  auto v = narrow_fields<Dispatch>(NamedFields<5>{{{"row permutation stride", moves.stride},
                                                   {"row permutation kept column", moves.keep_col},
                                                   {"row permutation kept columns", moves.keep_cols},
                                                   {"row permutation rows", rows},
                                                   {"row permutation matrix length", matrix.len}}});
  if (!v) return fail(std::move(v.error()));
  // Each row starts on a fresh workgroup. A width of 300 takes 2 workgroups, the second leaving
  // 212 of its 256 invocations idle, so 5 rows need 10. This must agree with per_row in the
  // kernel.
  const std::uint64_t per_row = width / kWorkgroupSize + (width % kWorkgroupSize != 0 ? 1 : 0);
  auto count = narrow_to_u32(rows * per_row, "row permutation workgroup count");
  if (!count) return fail(std::move(count.error()));
  auto grid = operations::fold_on_device(ctx, *count);
  if (!grid) return fail(std::move(grid.error()));

  // Swapping rows 2 and 5 gives the table 2, 5, 5, 2. For j = 0 the gather reads row table[2 + 0]
  // = 5 and the scatter writes row table[0] = 2. The casts lose nothing, since each row index is
  // below the matrix length, which was shown to fit u32.
  std::vector<std::uint32_t> table;
  table.reserve(2 * rows);
  for (const std::uint64_t r : moves.dest_rows) table.push_back(static_cast<std::uint32_t>(r));
  for (const std::uint64_t r : moves.source_rows) table.push_back(static_cast<std::uint32_t>(r));
  auto table_buffer = infrastructure::create_storage_buffer(ctx, "dravent-upload", table.size() * sizeof(std::uint32_t),
                                                            std::as_bytes(std::span(table)));
  if (!table_buffer) return fail(std::move(table_buffer.error()));

  const RowPermuteMeta meta{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
  auto uniform = operations::leased_uniform(ctx, record_bytes(meta), kRowPermuteLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  const std::array<SharedPipeline, 2> pipelines{row_permute_pipeline(ctx, 0), row_permute_pipeline(ctx, 1)};
  const std::array<BindEntry, 4> entries{bind(0, matrix), bind(1, scratch), bind(2, **table_buffer),
                                         bind(3, infrastructure::lease_buffer(*uniform))};
  std::array<infrastructure::OwnedBindGroup, 2> groups;
  // The bindings are the same for both phases, but a bind group is created against a pipeline, so
  // each phase gets its own.
  for (std::size_t phase = 0; phase < 2; ++phase) {
    auto group = infrastructure::create_bind_group_checked(ctx, *pipelines[phase], kRowPermuteLabel, entries);
    if (!group) return fail(std::move(group.error()));
    groups[phase] = std::move(*group);
  }
  // Two passes of one encoder: the scatter's pass starts after the gather's has
  // written the scratch, so every destination takes its source's old values.
  infrastructure::ErrorCapture capture;
  infrastructure::OwnedCommandEncoder encoder = infrastructure::create_encoder(ctx, kRowPermuteLabel);
  // Both phases use the same grid, as they visit the same elements; the order of this loop is what
  // puts the gather first.
  for (std::size_t phase = 0; phase < 2; ++phase)
    infrastructure::record_compute_dispatch(encoder.get(), *pipelines[phase], groups[phase].get(), kRowPermuteLabel,
                                            grid->x, grid->y);
  return submit_recorded(ctx, kRowPermuteLabel, capture, std::move(encoder));
}

}  // namespace dravent_wgpu::application::decomposition
