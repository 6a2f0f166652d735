#pragma once
// WGSL templates and pipeline getters of the kernels that reduce or scan: the full
// reduction (blocks of a workgroup's width) and its single-workgroup final pass, the
// axis reductions and means (a workgroup per long row, several short rows per
// workgroup, a lane per column), the strided map-reduction, the axis scan (a
// lane per short line, a lane per run of a long one). No invocation's
// loops grow beyond a fixed bound with the input: the operations split long lines
// across workgroups and passes. Every kernel of one operation adds in the same order
// (the tree over a workgroup's slots), so which one runs never changes a bit.
//
// Rules every template keeps: the linear workgroup index comes from the 2-D
// dispatch fold; every early return before a barrier depends only on the workgroup
// index and on uniform values, so whole workgroups leave before any barrier; each
// lane writes its workgroup-memory slot (the identity when idle) before the first
// barrier. Short forms avoid loops and branches: lavapipe runs a shader that contains
// a loop or a branch markedly slower per invocation, even where it is not taken.
#include <cstdint>
#include <string>
#include <string_view>

#include "dravent_wgpu/application/pipeline.hpp"

namespace dravent_wgpu::application::kernels {

enum class ReduceOp : std::uint8_t { Sum, Min, Max };

// The WGSL identity and combine of a reduction. Min and max start from the true
// infinities, so a min over +∞ values is +∞ at every length; WGSL has no infinite
// constants, so those identities read bit patterns at run time.
std::string_view reduce_identity_text(ReduceOp op);  // "0.0", "bitcast<f32>(pos_inf_bits)", ...
// Min and max keep NaN and count −0 < +0: "keep_nan(lhs, rhs, min_of(lhs, rhs))",
// "keep_nan(lhs, rhs, max_of(lhs, rhs))".
std::string_view reduce_combine_text(ReduceOp op);  // "lhs + rhs", ...
// The same identity on the host: the result of an empty reduction.
float reduce_identity_value(ReduceOp op);

// Map-reduction variants: the map expression in `lhs` (operand a) and `rhs` (operand
// b), and the reduction that folds the mapped values.
enum class MapVariant : std::uint8_t {
  Product,  // dot and L2: "lhs * rhs", sum
  Trace,    // "lhs", sum
  L1,       // "abs(lhs)", sum
  MaxAbs,   // "abs(lhs)", max
};
std::string_view map_expression(MapVariant v);
// How the map-reduction finds an element: one stride per operand (vectors, and
// matrices whose rows follow each other at that stride), or the decomposition of the
// index over the `Meta` table (every other layout). Kept apart because lavapipe runs
// a shader that merely contains the decomposition's loop several times slower.
enum class MapWalk : std::uint8_t { Vector, Strided };
ReduceOp map_combine(MapVariant v);
// Idle lanes and empty inputs take this value. Max-abs starts from 0: every mapped
// value is non-negative, and a norm of nothing is 0, never negative.
std::string_view map_identity_text(MapVariant v);
float map_identity_value(MapVariant v);

// How the packed axis-1 kernel spreads one line: each lane forms `slots_per_lane`
// slots of the line's tree, and `grouped` lines take several lanes, finished by one of
// them after a barrier. A line of `len` elements needs a tree over its length rounded
// up to a power of two (at most the block width), whose slots 8 lanes hold.
struct PackedLines {
  std::uint32_t slots_per_lane;
  bool grouped;
  bool multi;                    // a slot folds several elements (lines beyond the width)
  std::uint32_t lanes_per_line;  // not part of the kernel's text: the kernel derives it
};
inline constexpr std::uint32_t kPackedSlotsPerLane = 8;
PackedLines packed_lines_for(std::uint64_t len, std::uint32_t workgroup_size);
std::uint32_t packed_key_parameter(std::uint32_t workgroup_size, PackedLines shape);

// The blocks one workgroup of the full reduction's first pass and of the map-reduction
// folds takes: a lane per block of `workgroup_size` values. Workgroups of a few dozen
// blocks spread a pass over the driver's threads even at 10^6 values.
inline constexpr std::uint32_t kBlockLanes = 64;
// The blocks one workgroup of the map reduction's first pass takes: kBlockLanes for
// operands read as vectors; for strided ones, whose blocks lanes of 8 values share,
// as many as the workgroup holds.
std::uint32_t map_blocks_per_workgroup(std::uint32_t workgroup_size, MapWalk walk);

// Formatted kernel texts.
std::string reduction_wgsl(ReduceOp op, std::uint32_t workgroup_size);
std::string reduction_final_wgsl(ReduceOp op, std::uint32_t workgroup_size);
std::string axis_reduction_parallel_wgsl(ReduceOp op, std::uint32_t workgroup_size);
std::string axis_reduction_packed_wgsl(ReduceOp op, std::uint32_t workgroup_size, PackedLines shape);
std::string axis_reduction_axis0_columns_wgsl(ReduceOp op, std::uint32_t workgroup_size, std::uint32_t unrolled);
std::string mean_axis_parallel_wgsl(std::uint32_t workgroup_size);
std::string mean_axis_packed_wgsl(std::uint32_t workgroup_size, PackedLines shape);
std::string mean_axis0_columns_wgsl(std::uint32_t workgroup_size, std::uint32_t unrolled);
std::string map_reduction_wgsl(MapVariant v, std::uint32_t workgroup_size, MapWalk walk = MapWalk::Vector);
std::string axis_scan_lanes_wgsl(std::uint32_t workgroup_size, std::uint32_t unrolled, std::uint32_t lanes);
// The scan of lines longer than the lane form takes, in the workgroup kernel's order
// (segments of wg · kScanSegmentPerLane positions, each cut into wg runs) over lanes of
// 64-lane workgroups: the runs' totals, their running sums per segment, the runs
// written. `quads`: a lane takes four neighbouring columns as one vec4 (a plan block in
// quads: strides, offsets and line count over 4).
enum class ScanRunsPass : std::uint8_t { Totals, Prefix, Write };
inline constexpr std::uint32_t kScanSegmentPerLane = 1024;
inline constexpr std::uint32_t kScanRunLanes = 64;
std::string axis_scan_runs_wgsl(ScanRunsPass pass, std::uint32_t workgroup_size, bool quads = false);

inline constexpr std::string_view kReductionLabel = "dravent-reduction";
inline constexpr std::string_view kReductionFinalLabel = "dravent-reduction-final";
inline constexpr std::string_view kAxisParallelLabel = "dravent-axis-reduction-parallel";
inline constexpr std::string_view kAxisPackedLabel = "dravent-axis-reduction-packed";
inline constexpr std::string_view kAxis0ColumnsLabel = "dravent-axis-reduction-axis0-columns";
inline constexpr std::string_view kMeanAxisParallelLabel = "dravent-mean-axis-parallel";
inline constexpr std::string_view kMeanAxisPackedLabel = "dravent-mean-axis-packed";
inline constexpr std::string_view kMeanAxis0ColumnsLabel = "dravent-mean-axis0-columns";
inline constexpr std::string_view kMapReductionLabel = "dravent-map-reduction";
inline constexpr std::string_view kAxisScanLanesLabel = "dravent-axis-scan-lanes";
inline constexpr std::string_view kAxisScanRunTotalsLabel = "dravent-axis-scan-run-totals";
inline constexpr std::string_view kAxisScanRunPrefixLabel = "dravent-axis-scan-run-prefix";
inline constexpr std::string_view kAxisScanRunWriteLabel = "dravent-axis-scan-run-write";

// Fallible builders of the full reduction (compiled under an error capture).
AccelResult<SharedPipeline> build_reduction_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op,
                                                     std::uint32_t workgroup_size);
AccelResult<SharedPipeline> build_reduction_final_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op,
                                                           std::uint32_t workgroup_size);
AccelResult<SharedPipeline> build_sum_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
AccelResult<SharedPipeline> build_min_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
AccelResult<SharedPipeline> build_max_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
AccelResult<SharedPipeline> build_sum_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
AccelResult<SharedPipeline> build_min_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
AccelResult<SharedPipeline> build_max_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);

// Infallible getters of the axis kernels.
SharedPipeline axis_parallel_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size);
SharedPipeline axis_packed_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size,
                                    PackedLines shape);
// The axis-0 kernel unrolled for columns of up to `unrolled` rows (0: the loop for any
// length); `column_unrolled_rows` picks it for a length.
inline constexpr std::uint32_t kShortColumn = 8;
// Its workgroups' lanes (columns): narrow, so that a few hundred columns still spread
// over the device's threads.
inline constexpr std::uint32_t kColumnLanes = 64;
SharedPipeline axis0_columns_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size,
                                      std::uint32_t unrolled);
std::uint32_t column_unrolled_rows(std::uint64_t len);
SharedPipeline sum_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline min_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline max_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline mean_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline mean_axis_packed_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, PackedLines shape);
SharedPipeline mean_axis0_columns_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, std::uint32_t unrolled);

// Map-reduction getters. Names given together share one key (the `Meta` values alone
// tell rank 1 from rank 2); the named getters give the vector walk.
SharedPipeline map_reduction_pipeline(const WebgpuDeviceContext& ctx, MapVariant v, std::uint32_t workgroup_size,
                                      MapWalk walk = MapWalk::Vector);
SharedPipeline dot_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline l2_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline trace_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline l1_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline l1_map_reduction_2d_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline max_abs_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);
SharedPipeline max_abs_map_reduction_2d_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg);

// The lane scan unrolled for lines of up to `unrolled` positions (0: the loop over runs
// for any length); `scan_unrolled_positions` picks it for a length.
SharedPipeline axis_scan_lanes_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, std::uint32_t unrolled,
                                        std::uint32_t lanes);
inline constexpr std::uint32_t kScanUnrolledLimit = 16;
std::uint32_t scan_unrolled_positions(std::uint64_t len, std::uint32_t workgroup_size);
SharedPipeline axis_scan_runs_pipeline(const WebgpuDeviceContext& ctx, ScanRunsPass pass, std::uint32_t wg,
                                      bool quads = false);

}  // namespace dravent_wgpu::application::kernels
