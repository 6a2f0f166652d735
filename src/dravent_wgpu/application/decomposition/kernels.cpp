#include "dravent_wgpu/application/decomposition/kernels.hpp"

namespace dravent_wgpu::application::decomposition {

namespace {

// One workgroup per trailing column applies the panel's reflectors first … last − 1 in
// order. The matrix is row-major with row stride matrix_cols and offset 0.
constexpr std::string_view kHouseholderSource = R"(
struct HhMeta {
  panel_rows: u32,
  reflector_count: u32,
  trail_cols: u32,
  matrix_cols: u32,
  k: u32,
  first: u32,
  last: u32,
}

struct ReflectorMeta {
  vector_offset: u32,
  beta: f32,
}

@group(0) @binding(0) var<storage, read> v_buf: array<f32>;
@group(0) @binding(1) var<storage, read_write> a_buf: array<f32>;
@group(0) @binding(2) var<storage, read> reflector_buf: array<ReflectorMeta>;
@group(0) @binding(3) var<uniform> params: HhMeta;

var<workgroup> sdata: array<f32, 256>;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
  let w = wid.y * nwg.x + wid.x;
  if (w >= params.trail_cols) {
    return;
  }
  let col = params.k + params.reflector_count + w;
  if (col >= params.matrix_cols) {
    return;
  }
  let stride = params.matrix_cols;
  for (var j = params.first; j < params.last; j = j + 1u) {
    let n_rows = params.panel_rows - j;
    let start_row = params.k + j;
    let v_off = reflector_buf[j].vector_offset;
    let beta = reflector_buf[j].beta;
    var partial = 0.0;
    for (var r = tid; r < n_rows; r = r + 256u) {
      partial = partial + v_buf[v_off + r] * a_buf[(start_row + r) * stride + col];
    }
    sdata[tid] = partial;
    workgroupBarrier();
    for (var s = 128u; s > 0u; s = s >> 1u) {
      if (tid < s) {
        sdata[tid] = sdata[tid] + sdata[tid + s];
      }
      workgroupBarrier();
    }
    let dot = sdata[0];
    workgroupBarrier();
    for (var r = tid; r < n_rows; r = r + 256u) {
      let at = (start_row + r) * stride + col;
      a_buf[at] = a_buf[at] - (beta * v_buf[v_off + r]) * dot;
    }
    storageBarrier();
    workgroupBarrier();
  }
}
)";

// One workgroup per column of Q, which holds the identity on entry:
// Q = H_0(H_1(…(H_{k−1}·I))), the last reflector first; a pass applies reflectors
// reflector_count − 1 down to first_reflector, and passes run from the last group.
// Entry i of reflector k's vector
// is packed[(k + i)·n + k], except its head (i = 0), whose packed slot holds R's
// diagonal. A zero β is applied like any other: branching around the barriers on a
// value read from storage would leave uniform control flow.
constexpr std::string_view kQAccumulateSource = R"(
struct QMeta {
  m: u32,
  n: u32,
  reflector_count: u32,
  first_reflector: u32,
}

struct QReflector {
  head: f32,
  beta: f32,
}

@group(0) @binding(0) var<storage, read> packed: array<f32>;
@group(0) @binding(1) var<storage, read_write> q: array<f32>;
@group(0) @binding(2) var<storage, read> reflectors: array<QReflector>;
@group(0) @binding(3) var<uniform> params: QMeta;

var<workgroup> sdata: array<f32, 256>;

fn vector_entry(k: u32, i: u32, head: f32) -> f32 {
  if (i == 0u) {
    return head;
  }
  return packed[(k + i) * params.n + k];
}

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) tid: u32) {
  let col = wid.y * nwg.x + wid.x;
  let m = params.m;
  if (col >= m) {
    return;
  }
  let count = params.reflector_count;
  for (var idx = 0u; idx < count - params.first_reflector; idx = idx + 1u) {
    let k = count - 1u - idx;
    let span = m - k;
    let head = reflectors[k].head;
    let beta = reflectors[k].beta;
    var partial = 0.0;
    for (var i = tid; i < span; i = i + 256u) {
      partial = partial + vector_entry(k, i, head) * q[(k + i) * m + col];
    }
    sdata[tid] = partial;
    workgroupBarrier();
    for (var s = 128u; s > 0u; s = s >> 1u) {
      if (tid < s) {
        sdata[tid] = sdata[tid] + sdata[tid + s];
      }
      workgroupBarrier();
    }
    let scaled = beta * sdata[0];
    workgroupBarrier();
    for (var i = tid; i < span; i = i + 256u) {
      let at = (k + i) * m + col;
      q[at] = q[at] - scaled * vector_entry(k, i, head);
    }
    storageBarrier();
    workgroupBarrier();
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

}  // namespace

std::string householder_wgsl() { return std::string(kHouseholderSource); }
std::string q_accumulate_wgsl() { return std::string(kQAccumulateSource); }
std::string split_packed_lu_wgsl() { return std::string(kSplitPackedLuSource); }
std::string strict_upper_zero_wgsl() { return std::string(kStrictUpperZeroSource); }
std::string region_gather_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionGatherSource); }
std::string region_scatter_wgsl() { return std::string(kRegionMetaDeclaration) + std::string(kRegionScatterSource); }

SharedPipeline hh_update_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, householder_wgsl);
}
SharedPipeline q_accumulate_pipeline(const WebgpuDeviceContext& ctx, const PipelineKey& key, std::string_view label) {
  return get_pipeline(ctx, key, label, q_accumulate_wgsl);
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

std::uint64_t reflector_trips(std::uint64_t rows) {
  // The loop step itself, two strided walks over the rows, and the eight rounds of the
  // workgroup tree.
  return 1 + 2 * (rows / kWorkgroupSize + (rows % kWorkgroupSize != 0 ? 1 : 0)) + 8;
}

AccelResult<std::vector<ReflectorRange>> reflector_groups(std::span<const std::uint64_t> trips,
                                                          std::string_view kernel) {
  std::vector<ReflectorRange> groups;
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < trips.size(); ++j) {
    if (auto r = check_invocation_trips(kernel, trips[j]); !r) return fail(std::move(r.error()));
    if (groups.empty() || sum + trips[j] > kInvocationTripBound) {
      groups.push_back(ReflectorRange{static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(j)});
      sum = 0;
    }
    sum += trips[j];
    groups.back().last = static_cast<std::uint32_t>(j + 1);
  }
  return groups;
}

}  // namespace dravent_wgpu::application::decomposition
