#include "dravent_wgpu/application/product_kernels.hpp"

#include <array>
#include <cstring>
#include <string>

namespace dravent_wgpu::application {

namespace {

// The layout uniform of the dense kernels: 24 bytes in WGSL, bound as the host's
// 32-byte block. Element (r, c) lies at offset + r·strides.x + c·strides.y; the sum is
// formed in wrapping 32-bit arithmetic, which is exact for every element the host
// has checked to lie inside its buffer. `mode` (the output's block only, read by the
// product) says how the product meets the output: bit 0 adds it, bit 1 subtracts it
// (otherwise it overwrites), bit 2 keeps to the lower triangle of a square output.
constexpr std::string_view kMatrixLayoutDeclaration = R"(
struct MatrixLayout {
  shape: vec2<u32>,
  strides: vec2<i32>,
  offset: u32,
  mode: u32,
}

fn element_index(ml: MatrixLayout, row: u32, col: u32) -> u32 {
  return u32(i32(ml.offset) + i32(row) * ml.strides.x + i32(col) * ml.strides.y);
}
)";

// Register-blocked product: a workgroup of 16 × 16 lanes owns a (16·R) × (16·C) block
// of the output and each lane an R × C block of it (rows R·ly.., columns C·lx..), R and
// C being 4 or 1 (a 64 × 64 block for large outputs; a row or a column of single
// outputs per lane where the output is that thin, so skinny products do not compute a
// mostly empty block). The inner dimension is staged 16 at a time through workgroup
// memory, A as columns of R-row groups and B as rows of C-column groups, so one read of
// each feeds R·C products. Each output sums its inner dimension in blocks of 256 terms
// whose partial sums are added to the total in order: the rounding error grows with
// 256 + k/256 terms, not with k.
//
// Lanes outside the matrix load zeros and take part in every barrier; only a
// workgroup past the last tile leaves early, as a whole. With the lower-triangle mode
// (R = C) the linear workgroup index walks the tiles (r, c), c ≤ r, row after row.
// {0} element type, {1} zero literal, {2} the layout declaration, {3} the A group type,
// {4} the B group type, {5} R, {6} C, {7} the staging loads, {8} the declarations of
// the accumulators, {9} the unrolled products of one staged step, {10} the block sums,
// {11} the stores.
constexpr std::string_view kMatmulTemplate = R"(
{2}
@group(0) @binding(0) var<storage, read_write> a: array<{0}>;
@group(0) @binding(1) var<storage, read_write> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> c: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> c_layout: MatrixLayout;

var<workgroup> a_tile: array<{3}, 256>;
var<workgroup> b_tile: array<{4}, 256>;

fn load_a(row: u32, col: u32) -> {0} {
  if (row < a_layout.shape.x && col < a_layout.shape.y) {
    return a[element_index(a_layout, row, col)];
  }
  return {1};
}

fn load_b(row: u32, col: u32) -> {0} {
  if (row < b_layout.shape.x && col < b_layout.shape.y) {
    return b[element_index(b_layout, row, col)];
  }
  return {1};
}

fn store(row: u32, col: u32, sum: {0}) {
  let mode = c_layout.mode;
  if (row < a_layout.shape.x && col < b_layout.shape.y && ((mode & 4u) == 0u || col <= row)) {
    let at = element_index(c_layout, row, col);
    var value = sum;
    if ((mode & 2u) != 0u) {
      value = c[at] - sum;
    } else if ((mode & 1u) != 0u) {
      value = c[at] + sum;
    }
    c[at] = value;
  }
}

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>, @builtin(local_invocation_index) lane: u32) {
  let m = a_layout.shape.x;
  let k = a_layout.shape.y;
  let n = b_layout.shape.y;
  let tile_m = 16u * {5}u;
  let tile_n = 16u * {6}u;
  let tiles_x = (n + tile_n - 1u) / tile_n;
  let tiles_y = (m + tile_m - 1u) / tile_m;
  let linear = wid.y * nwg.x + wid.x;
  var tile_row = 0u;
  var tile_col = 0u;
  if ((c_layout.mode & 4u) != 0u) {
    if (linear >= tiles_y * (tiles_y + 1u) / 2u) {
      return;
    }
    var r = u32((sqrt(8.0 * f32(linear) + 1.0) - 1.0) * 0.5);
    if (r * (r + 1u) / 2u > linear) {
      r = r - 1u;
    }
    if ((r + 1u) * (r + 2u) / 2u <= linear) {
      r = r + 1u;
    }
    tile_row = r;
    tile_col = linear - r * (r + 1u) / 2u;
  } else {
    if (linear >= tiles_x * tiles_y) {
      return;
    }
    tile_row = linear / tiles_x;
    tile_col = linear % tiles_x;
  }
  let row0 = tile_row * tile_m;
  let col0 = tile_col * tile_n;
  // Staging: lane (q, kk) = (lane % 16, lane / 16) loads the A group of rows
  // row0 + R·q .. at column kk and the B group of columns col0 + C·q .. at row kk.
  let q = lane % 16u;
  let kk = lane / 16u;
  let ar = row0 + {5}u * q;
  let bc = col0 + {6}u * q;
{8}
  let steps = (k + 15u) / 16u;
  for (var block = 0u; block < steps; block = block + 16u) {
    let block_end = min(block + 16u, steps);
    for (var step = block; step < block_end; step = step + 1u) {
      let k0 = step * 16u + kk;
{7}
      workgroupBarrier();
{9}
      workgroupBarrier();
    }
{10}
  }
  let out_row = row0 + {5}u * lid.y;
  let out_col = col0 + {6}u * lid.x;
{11}
}
)";

constexpr std::array<std::string_view, 4> kLanes{".x", ".y", ".z", ".w"};

std::string group_type(std::uint32_t width) { return width == 1 ? "f32" : "vec4<f32>"; }

// Component `i` of a group of `width` (the value itself for a single one).
std::string component(std::string_view value, std::uint32_t width, std::uint32_t i) {
  return width == 1 ? std::string(value) : std::string(value) + std::string(kLanes[i]);
}

// The pieces of the product's text for R rows and C columns per lane.
std::array<std::string, 5> tile_pieces(std::uint32_t r, std::uint32_t c) {
  auto group = [](std::string_view type, std::uint32_t width, auto element) {
    if (width == 1) return element(0u);
    std::string text = std::string(type) + "(";
    for (std::uint32_t i = 0; i < width; ++i) text += (i ? ", " : "") + element(i);
    return text + ")";
  };
  std::string loads = "      a_tile[lane] = " + group(group_type(r), r, [](std::uint32_t i) {
    return "load_a(ar + " + std::to_string(i) + "u, k0)";
  }) + ";\n";
  loads += "      b_tile[lane] = " + group(group_type(c), c, [](std::uint32_t j) {
    return "load_b(k0, bc + " + std::to_string(j) + "u)";
  }) + ";\n";
  std::string declarations;
  for (std::uint32_t i = 0; i < r; ++i)
    declarations += "  var total" + std::to_string(i) + " = " + group_type(c) + "(0.0);\n  var part" +
                    std::to_string(i) + " = " + group_type(c) + "(0.0);\n";
  std::string products;
  for (int s = 0; s < 16; ++s) {
    products += "      {\n        let av = a_tile[" + std::to_string(s * 16) + "u + lid.y];\n";
    products += "        let bv = b_tile[" + std::to_string(s * 16) + "u + lid.x];\n";
    for (std::uint32_t i = 0; i < r; ++i)
      products += "        part" + std::to_string(i) + " = part" + std::to_string(i) + " + " +
                  component("av", r, i) + " * bv;\n";
    products += "      }\n";
  }
  std::string sums;
  for (std::uint32_t i = 0; i < r; ++i) {
    const std::string n = std::to_string(i);
    sums += "    total" + n + " = total" + n + " + part" + n + ";\n    part" + n + " = " + group_type(c) + "(0.0);\n";
  }
  std::string stores;
  for (std::uint32_t i = 0; i < r; ++i)
    for (std::uint32_t j = 0; j < c; ++j)
      stores += "  store(out_row + " + std::to_string(i) + "u, out_col + " + std::to_string(j) + "u, " +
                component("total" + std::to_string(i), c, j) + ");\n";
  return {loads, declarations, products, sums, stores};
}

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

std::string matmul_wgsl(MatmulTile tile) {
  const auto pieces = tile_pieces(tile.rows_per_lane, tile.cols_per_lane);
  return format_template(kMatmulTemplate,
                         {kF32, kZero, kMatrixLayoutDeclaration, group_type(tile.rows_per_lane),
                          group_type(tile.cols_per_lane), std::to_string(tile.rows_per_lane),
                          std::to_string(tile.cols_per_lane), pieces[0], pieces[1], pieces[2], pieces[3], pieces[4]});
}

MatmulTile matmul_tile_for(std::uint64_t m, std::uint64_t n, bool lower) {
  if (lower) return m > 16 ? MatmulTile{4, 4} : MatmulTile{1, 1};
  return MatmulTile{m > 16 ? 4u : 1u, n > 16 ? 4u : 1u};
}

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

SharedPipeline matmul_pipeline(const WebgpuDeviceContext& ctx, MatmulTile tile) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMatmul, tile.rows() * 256 + tile.cols()), kMatmulLabel,
                      [tile] { return matmul_wgsl(tile); });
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
