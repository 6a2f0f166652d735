/*
 * Holds the WGSL text of four small compute kernels and supplies a pipeline for each. Every kernel
 * works on one matrix element per lane: it flattens workgroup id and lane into a linear index,
 * returns when that index is past the element count, and gets row and column by dividing by the
 * column count. The text functions return the sources, and the pipeline getters pass those
 * functions to get_pipeline along with the caller's key and label. Binding numbers must match the
 * order in which callers bind buffers, and the uniform structs must match the parameter records in
 * kernels.hpp field by field.
 */
#include "dravent_wgpu/application/decomposition/kernels.hpp"

namespace dravent_wgpu::application::decomposition {

namespace {

// Packed n × n LU factor into unit-lower L and upper U.
constexpr std::string_view kSplitPackedLuSource = R"(
struct SplitMeta {
  n: u32,
  total: u32,
}

@group(0) @binding(0) var<storage, read> packed: array<f32>;
@group(0) @binding(1) var<storage, read_write> lower: array<f32>;
@group(0) @binding(2) var<storage, read_write> upper: array<f32>;
@group(0) @binding(3) var<uniform> params: SplitMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&lower) == 0u);
  let params = SplitMeta(params.n | z, params.total | z);
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.total) {
    return;
  }
  let r = idx / params.n;
  let c = idx % params.n;
  let v = packed[idx];
  if (r > c) {
    lower[idx] = v;
    upper[idx] = 0.0;
  } else if (r == c) {
    lower[idx] = 1.0;
    upper[idx] = v;
  } else {
    lower[idx] = 0.0;
    upper[idx] = v;
  }
}
)";

// Zeroes the strict upper triangle of an n × n row-major matrix.
constexpr std::string_view kStrictUpperZeroSource = R"(
struct TriangleMeta {
  n: u32,
  total: u32,
}

@group(0) @binding(0) var<storage, read_write> matrix: array<f32>;
@group(0) @binding(1) var<uniform> params: TriangleMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&matrix) == 0u);
  let params = TriangleMeta(params.n | z, params.total | z);
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.total) {
    return;
  }
  if (idx % params.n > idx / params.n) {
    matrix[idx] = 0.0;
  }
}
)";

// Region copies between a row-major matrix and a compact rows × cols buffer.
constexpr std::string_view kRegionMetaDeclaration = R"(
struct RegionCopyMeta {
  stride: u32,
  row_start: u32,
  col_start: u32,
  rows: u32,
  cols: u32,
}

// The parameters with the opaque zero `z` in every word (kernel parameters: pipeline.hpp).
fn opaque_region(m: RegionCopyMeta, z: u32) -> RegionCopyMeta {
  return RegionCopyMeta(m.stride | z, m.row_start | z, m.col_start | z, m.rows | z, m.cols | z);
}
)";

// Lane idx fills compact entry idx from the region's row idx / cols and column idx % cols. With
// stride 10, row_start 2, col_start 3, rows 2 and cols 4, idx 5 is row 1, column 1, so it reads (2
// + 1) · 10 + 3 + 1 = 34. An empty region returns at the bound check, before the division by cols.
constexpr std::string_view kRegionGatherSource = R"(
@group(0) @binding(0) var<storage, read> src_matrix: array<f32>;
@group(0) @binding(1) var<storage, read_write> dst_compact: array<f32>;
@group(0) @binding(2) var<uniform> params: RegionCopyMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let params = opaque_region(params, u32(arrayLength(&dst_compact) == 0u));
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.rows * params.cols) {
    return;
  }
  let r = idx / params.cols;
  let c = idx % params.cols;
  dst_compact[idx] = src_matrix[(params.row_start + r) * params.stride + params.col_start + c];
}
)";

// The inverse of the gather, with the same index formula on the write side: for the same region,
// compact entry 5 goes to matrix entry 34. Entries outside the region are not written, so the rest
// of the matrix keeps its values. A change to the formula has to be made in both kernels, or a
// gathered block would return to another place.
constexpr std::string_view kRegionScatterSource = R"(
@group(0) @binding(0) var<storage, read_write> dst_matrix: array<f32>;
@group(0) @binding(1) var<storage, read> src_compact: array<f32>;
@group(0) @binding(2) var<uniform> params: RegionCopyMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let params = opaque_region(params, u32(arrayLength(&dst_matrix) == 0u));
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.rows * params.cols) {
    return;
  }
  let r = idx / params.cols;
  let c = idx % params.cols;
  dst_matrix[(params.row_start + r) * params.stride + params.col_start + c] = src_compact[idx];
}
)";

}  // namespace

// Both outputs are written at every index, so neither buffer needs clearing first. For n = 2 a
// packed 4, 3, 0.5, 2 becomes L = 1, 0, 0.5, 1 and U = 4, 3, 0, 2.
std::string split_packed_lu_wgsl() { return std::string(kSplitPackedLuSource); }
// Works in place and writes only where column > row, so the diagonal and lower triangle stay: for
// n = 3 the indices 1, 2 and 5 are zeroed.
std::string strict_upper_zero_wgsl() { return std::string(kStrictUpperZeroSource); }
// The kernel body uses RegionCopyMeta and opaque_region without declaring them, so it does not
// compile without the shared declaration joined to it.
std::string region_gather_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionGatherSource); }
std::string region_scatter_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionScatterSource); }

// The key is passed on as given, so the caller has to pair it with this kernel;
// webgpu_split_packed_lu builds it from kSplitPackedLu and the workgroup size.
SharedPipeline split_packed_lu_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                        std::string_view label) {
  return get_pipeline(ctx, key, label, split_packed_lu_wgsl);
}
SharedPipeline strict_upper_zero_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                          std::string_view label) {
  return get_pipeline(ctx, key, label, strict_upper_zero_wgsl);
}
// Gather and scatter keys share one identity, so the parameter alone, 0 here and 1 for scatter,
// keeps the two texts apart in the cache. A key with the wrong parameter names the other kernel.
SharedPipeline region_gather_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, region_gather_wgsl);
}
SharedPipeline region_scatter_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, region_scatter_wgsl);
}

}  // namespace dravent_wgpu::application::decomposition
