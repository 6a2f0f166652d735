#include "dravent_wgpu/application/decomposition/kernels.hpp"

namespace dravent_wgpu::application::decomposition {

namespace {

// C -= A·B over 16 × 16 tiles: {0} element type, {1} zero literal. All three operands
// are read_write: the blocked LU binds one buffer three times, and a buffer bound more
// than once in a pass must carry one storage usage. Lanes outside C load zeros and
// take part in every barrier.
constexpr std::string_view kGemmTemplate = R"(
struct GemmMeta {
  shape: vec4<u32>,
  strides: vec4<u32>,
  offsets: vec4<u32>,
}

@group(0) @binding(0) var<storage, read_write> a_buf: array<{0}>;
@group(0) @binding(1) var<storage, read_write> b_buf: array<{0}>;
@group(0) @binding(2) var<storage, read_write> c_buf: array<{0}>;
@group(0) @binding(3) var<uniform> params: GemmMeta;

var<workgroup> tile_a: array<{0}, 256>;
var<workgroup> tile_b: array<{0}, 256>;

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let m = params.shape.x;
  let n = params.shape.y;
  let k = params.shape.z;
  let tiles_x = (n + 15u) / 16u;
  let tile = wid.y * nwg.x + wid.x;
  if (tile >= tiles_x * ((m + 15u) / 16u)) {
    return;
  }
  let row = (tile / tiles_x) * 16u + lid.y;
  let col = (tile % tiles_x) * 16u + lid.x;
  let slot = lid.y * 16u + lid.x;
  var sum: {0} = {0}({1});
  let tiles_k = (k + 15u) / 16u;
  for (var t = 0u; t < tiles_k; t = t + 1u) {
    let ak = t * 16u + lid.x;
    if (row < m && ak < k) {
      tile_a[slot] = a_buf[params.offsets.y + row * params.strides.y + ak];
    } else {
      tile_a[slot] = {0}({1});
    }
    let bk = t * 16u + lid.y;
    if (bk < k && col < n) {
      tile_b[slot] = b_buf[params.offsets.z + bk * params.strides.z + col];
    } else {
      tile_b[slot] = {0}({1});
    }
    workgroupBarrier();
    for (var i = 0u; i < 16u; i = i + 1u) {
      sum = sum + tile_a[lid.y * 16u + i] * tile_b[i * 16u + lid.x];
    }
    workgroupBarrier();
  }
  if (row < m && col < n) {
    let at = params.offsets.x + row * params.strides.x + col;
    c_buf[at] = c_buf[at] - sum;
  }
}
)";

// Lower triangle of the trailing block -= panel·panelᵀ: {0} element type, {1} zero
// literal. The panel's row for this lane's output row is staged in workgroup memory;
// the row of the output column is read from storage. Entries above the diagonal are
// never written.
constexpr std::string_view kSyrkTemplate = R"(
struct SyrkMeta {
  shape: vec2<u32>,
  strides: vec2<u32>,
  offset: u32,
  panel_cols: u32,
  panel_offset: u32,
  panel_stride: u32,
}

@group(0) @binding(0) var<storage, read_write> trail: array<{0}>;
@group(0) @binding(1) var<uniform> syrk_meta: SyrkMeta;

var<workgroup> panel_row: array<array<{0}, 16>, 16>;

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let rows = syrk_meta.shape.x;
  let cols = syrk_meta.shape.y;
  let pc = syrk_meta.panel_cols;
  let tiles_x = (cols + 15u) / 16u;
  let tile = wid.y * nwg.x + wid.x;
  if (tile >= tiles_x * ((rows + 15u) / 16u)) {
    return;
  }
  let row = (tile / tiles_x) * 16u + lid.y;
  let col = (tile % tiles_x) * 16u + lid.x;
  let in_lower = row < rows && col < cols && col <= row;
  var sum: {0} = {0}({1});
  let tiles_k = (pc + 15u) / 16u;
  for (var t = 0u; t < tiles_k; t = t + 1u) {
    let c = t * 16u + lid.x;
    if (row < rows && c < pc) {
      panel_row[lid.y][lid.x] = trail[syrk_meta.panel_offset + row * syrk_meta.panel_stride + c];
    } else {
      panel_row[lid.y][lid.x] = {0}({1});
    }
    workgroupBarrier();
    if (in_lower) {
      for (var i = 0u; i < 16u; i = i + 1u) {
        let ci = t * 16u + i;
        if (ci < pc) {
          sum = sum + panel_row[lid.y][i] * trail[syrk_meta.panel_offset + col * syrk_meta.panel_stride + ci];
        }
      }
    }
    workgroupBarrier();
  }
  if (in_lower) {
    let at = syrk_meta.offset + row * syrk_meta.strides.x + col * syrk_meta.strides.y;
    trail[at] = trail[at] - sum;
  }
}
)";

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
)";

constexpr std::string_view kRegionGatherSource = R"(
@group(0) @binding(0) var<storage, read> src_matrix: array<f32>;
@group(0) @binding(1) var<storage, read_write> dst_compact: array<f32>;
@group(0) @binding(2) var<uniform> params: RegionCopyMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.rows * params.cols) {
    return;
  }
  let r = idx / params.cols;
  let c = idx % params.cols;
  dst_compact[idx] = src_matrix[(params.row_start + r) * params.stride + params.col_start + c];
}
)";

constexpr std::string_view kRegionScatterSource = R"(
@group(0) @binding(0) var<storage, read_write> dst_matrix: array<f32>;
@group(0) @binding(1) var<storage, read> src_compact: array<f32>;
@group(0) @binding(2) var<uniform> params: RegionCopyMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let idx = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (idx >= params.rows * params.cols) {
    return;
  }
  let r = idx / params.cols;
  let c = idx % params.cols;
  dst_matrix[(params.row_start + r) * params.stride + params.col_start + c] = src_compact[idx];
}
)";

constexpr std::string_view kF32 = "f32";
constexpr std::string_view kZero = "0.0";

}  // namespace

std::string gemm_wgsl() { return format_template(kGemmTemplate, {kF32, kZero}); }
std::string syrk_wgsl() { return format_template(kSyrkTemplate, {kF32, kZero}); }
std::string split_packed_lu_wgsl() { return std::string(kSplitPackedLuSource); }
std::string strict_upper_zero_wgsl() { return std::string(kStrictUpperZeroSource); }
std::string region_gather_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionGatherSource); }
std::string region_scatter_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionScatterSource); }

SharedPipeline gemm_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, gemm_wgsl);
}
SharedPipeline syrk_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, syrk_wgsl);
}
SharedPipeline split_packed_lu_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                        std::string_view label) {
  return get_pipeline(ctx, key, label, split_packed_lu_wgsl);
}
SharedPipeline strict_upper_zero_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key,
                                          std::string_view label) {
  return get_pipeline(ctx, key, label, strict_upper_zero_wgsl);
}
SharedPipeline region_gather_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, region_gather_wgsl);
}
SharedPipeline region_scatter_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, region_scatter_wgsl);
}

std::uint64_t tiled_inner_trips(std::uint64_t k) {
  return (k / kTileEdge + (k % kTileEdge != 0 ? 1 : 0)) * (kTileEdge + 1);
}

}  // namespace dravent_wgpu::application::decomposition
