#include "dravent_wgpu/application/product_kernels.hpp"

#include <cstring>

namespace dravent_wgpu::application {

namespace {

// The layout uniform of the dense kernels: 24 bytes in WGSL, bound as the host's
// 32-byte block. Element (r, c) lies at offset + r·strides.x + c·strides.y; the sum is
// formed in wrapping 32-bit arithmetic, which is exact for every element the host
// has checked to lie inside its buffer. `accumulate` (the output's block only, read by
// the product) asks for the result to be added to the output: a long inner dimension
// is taken in slices, one pass each.
constexpr std::string_view kMatrixLayoutDeclaration = R"(
struct MatrixLayout {
  shape: vec2<u32>,
  strides: vec2<i32>,
  offset: u32,
  accumulate: u32,
}

fn element_index(ml: MatrixLayout, row: u32, col: u32) -> u32 {
  return u32(i32(ml.offset) + i32(row) * ml.strides.x + i32(col) * ml.strides.y);
}
)";

// Tiled product: {0} element type, {1} zero literal, {2} the layout declaration.
// Lanes outside the matrix load zeros and take part in every barrier; only a
// workgroup past the last tile leaves early, as a whole.
constexpr std::string_view kMatmulTemplate = R"(
{2}
@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> c: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> c_layout: MatrixLayout;

var<workgroup> a_shared: array<array<{0}, 16>, 16>;
var<workgroup> b_shared: array<array<{0}, 16>, 16>;

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let m = a_layout.shape.x;
  let k = a_layout.shape.y;
  let n = b_layout.shape.y;
  let tiles_x = (n + 15u) / 16u;
  let tiles_y = (m + 15u) / 16u;
  let tile = wid.y * nwg.x + wid.x;
  if (tile >= tiles_x * tiles_y) {
    return;
  }
  let lr = lid.y;
  let lc = lid.x;
  let row = (tile / tiles_x) * 16u + lr;
  let col = (tile % tiles_x) * 16u + lc;
  var sum: {0} = {1};
  let tiles_k = (k + 15u) / 16u;
  for (var t = 0u; t < tiles_k; t = t + 1u) {
    let ak = t * 16u + lc;
    if (row < m && ak < k) {
      a_shared[lr][lc] = a[element_index(a_layout, row, ak)];
    } else {
      a_shared[lr][lc] = {1};
    }
    let bk = t * 16u + lr;
    if (bk < k && col < n) {
      b_shared[lr][lc] = b[element_index(b_layout, bk, col)];
    } else {
      b_shared[lr][lc] = {1};
    }
    workgroupBarrier();
    for (var i = 0u; i < 16u; i = i + 1u) {
      sum = sum + a_shared[lr][i] * b_shared[i][lc];
    }
    workgroupBarrier();
  }
  if (row < m && col < n) {
    let at = element_index(c_layout, row, col);
    if (c_layout.accumulate != 0u) {
      c[at] = c[at] + sum;
    } else {
      c[at] = sum;
    }
  }
}
)";

// Kronecker product: {0} element type, {1} the layout declaration. No barrier, so
// lanes outside the output leave at once.
constexpr std::string_view kKronTemplate = R"(
{1}
@group(0) @binding(0) var<storage, read> a: array<{0}>;
@group(0) @binding(1) var<storage, read> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> out: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> out_layout: MatrixLayout;

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let rows_b = b_layout.shape.x;
  let cols_b = b_layout.shape.y;
  let rows = a_layout.shape.x * rows_b;
  let cols = a_layout.shape.y * cols_b;
  let tiles_x = (cols + 15u) / 16u;
  let tile = wid.y * nwg.x + wid.x;
  if (tile >= tiles_x * ((rows + 15u) / 16u)) {
    return;
  }
  let out_row = (tile / tiles_x) * 16u + lid.y;
  let out_col = (tile % tiles_x) * 16u + lid.x;
  if (out_row >= rows || out_col >= cols) {
    return;
  }
  let av = a[element_index(a_layout, out_row / rows_b, out_col / cols_b)];
  let bv = b[element_index(b_layout, out_row % rows_b, out_col % cols_b)];
  out[element_index(out_layout, out_row, out_col)] = av * bv;
}
)";

// Identity fill: {0} element type, {1} the layout declaration. The index is formed in
// unsigned arithmetic, a negative stride wrapping as its two's complement.
constexpr std::string_view kIdentityTemplate = R"(
{1}
@group(0) @binding(0) var<storage, read_write> output: array<{0}>;
@group(0) @binding(1) var<uniform> matrix_layout: MatrixLayout;
@group(0) @binding(2) var<uniform> zero_value: {0};
@group(0) @binding(3) var<uniform> one_value: {0};

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>) {
  let rows = matrix_layout.shape.x;
  let cols = matrix_layout.shape.y;
  let tiles_x = (cols + 15u) / 16u;
  let tile = wid.y * nwg.x + wid.x;
  if (tile >= tiles_x * ((rows + 15u) / 16u)) {
    return;
  }
  let y = (tile / tiles_x) * 16u + lid.y;
  let x = (tile % tiles_x) * 16u + lid.x;
  if (x >= cols || y >= rows) {
    return;
  }
  let index = matrix_layout.offset + y * bitcast<u32>(matrix_layout.strides.x) +
              x * bitcast<u32>(matrix_layout.strides.y);
  output[index] = select(zero_value, one_value, x == y);
}
)";

// Sparse × dense: {0} element type, {1} workgroup size, {2} zero literal, {3} the
// expression of the dense operand's element (row `j`, column `col`), {4} the blocked
// sum. One invocation per output element and segment of its row; with one segment per row `c` is the
// product, with several it holds the segments' partial sums, [rows · cols, segments].
constexpr std::string_view kSpmmTemplate = R"(
struct SpmmMeta {
  matrix_shape: vec2<u32>,
  b_shape: vec2<u32>,
  b_strides: vec2<i32>,
  offsets: vec2<u32>,
  segments: vec2<u32>,
}

@group(0) @binding(0) var<uniform> sparse_meta: SpmmMeta;
@group(0) @binding(1) var<storage, read> values: array<{0}>;
@group(0) @binding(2) var<storage, read> indices: array<u32>;
@group(0) @binding(3) var<storage, read> b: array<{0}>;
@group(0) @binding(4) var<storage, read_write> c: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let flat_index = (wid.y * nwg.x + wid.x) * {1}u + lane;
  let rows = sparse_meta.matrix_shape.x;
  let cols = sparse_meta.b_shape.y;
  let segments = sparse_meta.segments.y;
  let out_index = flat_index / segments;
  if (out_index >= rows * cols) {
    return;
  }
  let seg = flat_index - out_index * segments;
  let row = out_index / cols;
  let col = out_index - row * cols;
  let rp = sparse_meta.offsets.y;
  let begin = indices[rp + row] + seg * sparse_meta.segments.x;
  let end = min(indices[rp + row + 1u], begin + sparse_meta.segments.x);
  c[flat_index] = blocked_sum(begin, end, col);
}

fn term(p: u32, col: u32) -> {0} {
  let cols = sparse_meta.b_shape.y;
  let j = indices[p];
  return values[p] * b[{3}];
}
{4}
)";

constexpr std::string_view kSpmmStridedElement =
    "u32(i32(sparse_meta.offsets.x) + i32(j) * sparse_meta.b_strides.x + i32(col) * sparse_meta.b_strides.y)";
constexpr std::string_view kSpmmContiguousElement = "sparse_meta.offsets.x + j * cols + col";

// Sparse × vector: {0} element type, {1} workgroup size, {2} zero literal, {3} the
// blocked sum. One invocation per row and segment of it, writing y[row · segments + segment].
constexpr std::string_view kSpmvTemplate = R"(
struct SpmvMeta {
  offsets: vec4<u32>,
}

@group(0) @binding(0) var<uniform> sparse_meta: SpmvMeta;
@group(0) @binding(1) var<storage, read> values: array<{0}>;
@group(0) @binding(2) var<storage, read> indices: array<u32>;
@group(0) @binding(3) var<storage, read> x: array<{0}>;
@group(0) @binding(4) var<storage, read_write> y: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let flat_index = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (flat_index >= arrayLength(&y)) {
    return;
  }
  let segments = sparse_meta.offsets.z;
  let row = flat_index / segments;
  let seg = flat_index - row * segments;
  let rp = sparse_meta.offsets.x;
  let begin = indices[rp + row] + seg * sparse_meta.offsets.y;
  let end = min(indices[rp + row + 1u], begin + sparse_meta.offsets.y);
  y[flat_index] = blocked_sum(begin, end, 0u);
}

fn term(p: u32, col: u32) -> {0} {
  return values[p] * x[indices[p]];
}
{3}
)";

// Adds up the segment partials of the sparse products: {0} element type, {1}
// workgroup size, {2} zero literal, {3} the blocked sum. The input holds `row_len`
// partials per output, row-major; invocation i writes element i of the
// [outputs, out_row_len] result, the sum of segment i mod out_row_len of its row
// (`segment` partials), blocked as the products sum their entries. One pass leaves
// one value per output unless a row has more partials than a segment.
constexpr std::string_view kSparseCombineTemplate = R"(
struct SparseCombineMeta {
  row_len: u32,
  out_row_len: u32,
  segment: u32,
  count: u32,
}

@group(0) @binding(0) var<uniform> combine_meta: SparseCombineMeta;
@group(0) @binding(1) var<storage, read> partials: array<{0}>;
@group(0) @binding(2) var<storage, read_write> sums: array<{0}>;

@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let flat_index = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (flat_index >= combine_meta.count) {
    return;
  }
  let out_row = flat_index / combine_meta.out_row_len;
  let seg = flat_index - out_row * combine_meta.out_row_len;
  let row_begin = out_row * combine_meta.row_len;
  let begin = row_begin + seg * combine_meta.segment;
  let end = min(row_begin + combine_meta.row_len, begin + combine_meta.segment);
  sums[flat_index] = blocked_sum(begin, end, 0u);
}

fn term(p: u32, col: u32) -> {0} {
  return partials[p];
}
{3}
)";

// The order every sparse kernel sums its terms in, term(p, col) for p in [begin, end):
// blocks of {2} terms, each a short running sum, added in order, so the error grows
// with the block plus the block count, not with the length. {0} element type, {1}
// zero literal.
constexpr std::string_view kBlockedSumTemplate = R"(
fn blocked_sum(begin: u32, end: u32, col: u32) -> {0} {
  var acc: {0} = {1};
  var p = begin;
  loop {
    if (p >= end) {
      break;
    }
    let block_end = min(end, p + {2}u);
    var part: {0} = {1};
    for (; p < block_end; p = p + 1u) {
      part = part + term(p, col);
    }
    acc = acc + part;
  }
  return acc;
}
)";

constexpr std::string_view kF32 = "f32";
constexpr std::string_view kZero = "0.0";

std::string blocked_sum_wgsl() {
  return format_template(kBlockedSumTemplate, {kF32, kZero, std::to_string(kSparseBlock)});
}

template <std::size_t N, typename T>
std::array<std::byte, N> raw_bytes(const T& value) {
  static_assert(sizeof(T) == N);
  std::array<std::byte, N> out{};
  std::memcpy(out.data(), &value, N);  // little-endian host, no padding
  return out;
}

}  // namespace

std::string matmul_wgsl() { return format_template(kMatmulTemplate, {kF32, kZero, kMatrixLayoutDeclaration}); }

std::string kron_wgsl() { return format_template(kKronTemplate, {kF32, kMatrixLayoutDeclaration}); }

std::string matrix_identity_wgsl() { return format_template(kIdentityTemplate, {kF32, kMatrixLayoutDeclaration}); }

std::string spmm_wgsl(std::uint32_t workgroup_size) {
  return format_template(kSpmmTemplate,
                         {kF32, std::to_string(workgroup_size), kZero, kSpmmStridedElement, blocked_sum_wgsl()});
}

std::string spmm_dense_rhs_wgsl(std::uint32_t workgroup_size) {
  return format_template(kSpmmTemplate,
                         {kF32, std::to_string(workgroup_size), kZero, kSpmmContiguousElement, blocked_sum_wgsl()});
}

std::string spmv_wgsl(std::uint32_t workgroup_size) {
  return format_template(kSpmvTemplate, {kF32, std::to_string(workgroup_size), kZero, blocked_sum_wgsl()});
}

std::string sparse_combine_wgsl(std::uint32_t workgroup_size) {
  return format_template(kSparseCombineTemplate, {kF32, std::to_string(workgroup_size), kZero, blocked_sum_wgsl()});
}

SharedPipeline matmul_pipeline(const WebgpuDeviceContext& ctx) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMatmul, kTileEdge), kMatmulLabel, [] { return matmul_wgsl(); });
}

SharedPipeline kron_pipeline(const WebgpuDeviceContext& ctx) {
  return get_pipeline(ctx, f32_key(kernel_ids::kKron, kTileEdge), kKronLabel, [] { return kron_wgsl(); });
}

AccelResult<SharedPipeline> build_matrix_identity_pipeline(const WebgpuDeviceContext& ctx) {
  return build_pipeline(ctx, f32_key(kernel_ids::kMatrixIdentity, kTileEdge), kMatrixIdentityLabel,
                        [] { return matrix_identity_wgsl(); });
}

SharedPipeline spmm_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(kernel_ids::kSpmm, workgroup_size), kSpmmLabel,
                      [&] { return spmm_wgsl(workgroup_size); });
}

SharedPipeline spmm_dense_rhs_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(kernel_ids::kSpmmDenseRhs, workgroup_size), kSpmmDenseRhsLabel,
                      [&] { return spmm_dense_rhs_wgsl(workgroup_size); });
}

SharedPipeline spmv_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(kernel_ids::kSpmv, workgroup_size), kSpmvLabel,
                      [&] { return spmv_wgsl(workgroup_size); });
}

std::array<std::byte, 40> spmm_meta_bytes(const SpmmMeta& meta) { return raw_bytes<40>(meta); }

SharedPipeline sparse_combine_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(kernel_ids::kSparseCombine, workgroup_size), kSparseCombineLabel,
                      [&] { return sparse_combine_wgsl(workgroup_size); });
}

std::array<std::byte, 16> spmv_meta_bytes(const SpmvMeta& meta) { return raw_bytes<16>(meta); }

std::array<std::byte, 16> sparse_combine_meta_bytes(const SparseCombineMeta& meta) { return raw_bytes<16>(meta); }

}  // namespace dravent_wgpu::application
