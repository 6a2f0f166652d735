#include "dravent_wgpu/application/product_kernels.hpp"

#include <array>
#include <cstring>
#include <string>

namespace dravent_wgpu::application {

namespace {

// The layout uniform of the dense kernels: 24 bytes in WGSL, bound as the host's
// 32-byte block. Element (r, c) lies at offset + r·strides.x + c·strides.y; the sum is
// formed in wrapping 32-bit arithmetic, which is exact for every element the host
// has checked to lie inside its buffer. `mode`, `batch_stride` and `extra` are read by
// the products only (kProductAccess).
constexpr std::string_view kMatrixLayoutDeclaration = R"(
struct MatrixLayout {
  shape: vec2<u32>,
  strides: vec2<i32>,
  offset: u32,
  mode: u32,
  batch_stride: i32,
  extra: u32,
}

fn element_index(ml: MatrixLayout, row: u32, col: u32) -> u32 {
  return u32(i32(ml.offset) + i32(row) * ml.strides.x + i32(col) * ml.strides.y);
}

// The layout with the opaque zero `z` in every word (kernel parameters: pipeline.hpp).
fn opaque_layout(ml: MatrixLayout, z: u32) -> MatrixLayout {
  let s = bitcast<i32>(z);
  return MatrixLayout(ml.shape | vec2<u32>(z), ml.strides | vec2<i32>(s), ml.offset | z, ml.mode | z,
                      ml.batch_stride | s, ml.extra | z);
}
)";

// The products' bindings and operand access, shared by their kernels (a and c may be
// one buffer, for the factorisations' in-place updates). Batch item `item` of each
// operand lies `batch_stride` elements after the previous one (0 for a broadcast
// operand), formed in wrapping u32 arithmetic like the rest of the index. The last
// word is a_layout's item count, b_layout's count of runs of 256-term blocks the tile
// runs side by side (0 or 1: none; b_layout's `mode` word is then the blocks of a run),
// and c_layout's step from one block's sums to the next. The output's `mode` says how
// a sum meets it: bit 0 adds it, bit 1 subtracts it (otherwise it overwrites), bit 2
// keeps to the lower triangle of a square output. Loads past `k_limit` along the inner
// dimension give zero.
constexpr std::string_view kProductAccess = R"(
@group(0) @binding(0) var<storage, read_write> a: array<{0}>;
@group(0) @binding(1) var<storage, read_write> b: array<{0}>;
@group(0) @binding(2) var<storage, read_write> c: array<{0}>;
@group(0) @binding(3) var<uniform> a_layout: MatrixLayout;
@group(0) @binding(4) var<uniform> b_layout: MatrixLayout;
@group(0) @binding(5) var<uniform> c_layout: MatrixLayout;

// The three layouts as the products read them, taken by `read_layouts` before anything
// else (kernel parameters: pipeline.hpp).
var<private> a_lay: MatrixLayout;
var<private> b_lay: MatrixLayout;
var<private> c_lay: MatrixLayout;
var<private> k_limit: u32;

fn read_layouts() {
  let z = u32(arrayLength(&c) == 0u);
  a_lay = opaque_layout(a_layout, z);
  b_lay = opaque_layout(b_layout, z);
  c_lay = opaque_layout(c_layout, z);
}

fn item_index(ml: MatrixLayout, item: u32, row: u32, col: u32) -> u32 {
  return element_index(ml, row, col) + item * bitcast<u32>(ml.batch_stride);
}

fn load_a(item: u32, row: u32, col: u32) -> {0} {
  if (row < a_lay.shape.x && col < k_limit) {
    return a[item_index(a_lay, item, row, col)];
  }
  return {1};
}

fn load_b(item: u32, row: u32, col: u32) -> {0} {
  if (row < k_limit && col < b_lay.shape.y) {
    return b[item_index(b_lay, item, row, col)];
  }
  return {1};
}

fn stores_to(row: u32, col: u32) -> bool {
  return row < a_lay.shape.x && col < b_lay.shape.y && ((c_lay.mode & 4u) == 0u || col <= row);
}

fn store(item: u32, row: u32, col: u32, sum: {0}) {
  if (stores_to(row, col)) {
    let mode = c_lay.mode;
    let at = item_index(c_lay, item, row, col);
    var value = sum;
    if ((mode & 2u) != 0u) {
      value = c[at] - sum;
    } else if ((mode & 1u) != 0u) {
      value = c[at] + sum;
    }
    c[at] = value;
  }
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
// {11} the stores, {12} the operand access (kProductAccess). The variant that runs
// blocks side by side stores each block's sums at {10} and has no {11}.
constexpr std::string_view kMatmulTemplate = R"(
{2}

var<workgroup> a_tile: array<{3}, 256>;
var<workgroup> b_tile: array<{4}, 256>;

{12}

@compute @workgroup_size(16, 16)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_id) lid: vec3<u32>, @builtin(local_invocation_index) lane: u32) {
  read_layouts();
  let m = a_lay.shape.x;
  let k = a_lay.shape.y;
  let n = b_lay.shape.y;
  let tile_m = 16u * {5}u;
  let tile_n = 16u * {6}u;
  let tiles_x = (n + tile_n - 1u) / tile_n;
  let tiles_y = (m + tile_m - 1u) / tile_m;
  // The linear workgroup index walks the items (and each item's blocks, when they run
  // side by side), each over all its tiles.
  var tiles = tiles_x * tiles_y;
  if ((c_lay.mode & 4u) != 0u) {
    tiles = tiles_y * (tiles_y + 1u) / 2u;
  }
  let splits = max(b_lay.extra, 1u);
  let unit = (wid.y * nwg.x + wid.x) / tiles;
  let item = unit / splits;
  if (item >= a_lay.extra) {
    return;
  }
  // Side by side, each split sums b_layout.mode consecutive 256-term blocks and writes
  // each block's sum to its own place, c_layout.extra elements after the previous one.
  let split = unit - item * splits;
  let k_first = split * b_lay.mode * 256u;
  k_limit = k;
  if (splits > 1u) {
    k_limit = min(k, k_first + b_lay.mode * 256u);
  }
  let linear = (wid.y * nwg.x + wid.x) - unit * tiles;
  var tile_row = 0u;
  var tile_col = 0u;
  if ((c_lay.mode & 4u) != 0u) {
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
  let steps = (k_limit - k_first + 15u) / 16u;
  for (var block = 0u; block < steps; block = block + 16u) {
    let block_end = min(block + 16u, steps);
    for (var step = block; step < block_end; step = step + 1u) {
      let k0 = k_first + step * 16u + kk;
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

// A group of `width` values (`element(i)` for each), as one value of group_type(width).
template <class Element>
std::string group_of(std::uint32_t width, Element element) {
  if (width == 1) return element(0u);
  std::string text = group_type(width) + "(";
  for (std::uint32_t i = 0; i < width; ++i) text += (i ? ", " : "") + element(i);
  return text + ")";
}

// The pieces of the product's text for R rows and C columns per lane.
std::array<std::string, 5> tile_pieces(std::uint32_t r, std::uint32_t c, bool runs) {
  std::string loads = "      a_tile[lane] = " + group_of(r, [](std::uint32_t i) {
    return "load_a(item, ar + " + std::to_string(i) + "u, k0)";
  }) + ";\n";
  loads += "      b_tile[lane] = " + group_of(c, [](std::uint32_t j) {
    return "load_b(item, k0, bc + " + std::to_string(j) + "u)";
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
  if (!runs) {
    std::string stores;
    for (std::uint32_t i = 0; i < r; ++i)
      for (std::uint32_t j = 0; j < c; ++j)
        stores += "  store(item, out_row + " + std::to_string(i) + "u, out_col + " + std::to_string(j) + "u, " +
                  component("total" + std::to_string(i), c, j) + ");\n";
    return {loads, declarations, products, sums, stores};
  }
  // Runs of blocks: each block's sums go straight to c[(block·items + item)·m·n + row·n
  // + col] (c_layout.extra = items·m·n), the lane's place and bounds found once.
  const std::string part_row = "row0 + " + std::to_string(r) + "u * lid.y";
  const std::string part_col = "col0 + " + std::to_string(c) + "u * lid.x";
  declarations += "  let part_at = (item * m + " + part_row + ") * n + " + part_col + ";\n";
  for (std::uint32_t i = 0; i < r; ++i)
    declarations += "  let row_in" + std::to_string(i) + " = " + part_row + " + " + std::to_string(i) + "u < m;\n";
  for (std::uint32_t j = 0; j < c; ++j)
    declarations += "  let col_in" + std::to_string(j) + " = " + part_col + " + " + std::to_string(j) + "u < n;\n";
  std::string block_stores =
      "    let at = (split * b_lay.mode + block / 16u) * c_lay.extra + part_at;\n";
  for (std::uint32_t i = 0; i < r; ++i) {
    for (std::uint32_t j = 0; j < c; ++j)
      block_stores += "    if (row_in" + std::to_string(i) + " && col_in" + std::to_string(j) + ") {\n      c[at + " +
                      std::to_string(i) + "u * n + " + std::to_string(j) + "u] = " +
                      component("part" + std::to_string(i), c, j) + ";\n    }\n";
    block_stores += "    part" + std::to_string(i) + " = " + group_type(c) + "(0.0);\n";
  }
  return {loads, declarations, products, block_stores, ""};
}

// The product of small outputs (per item a few groups, or one row or column) over a
// long inner dimension, one lane per R × C group of outputs and 256-term block of the
// inner dimension, so every lane has work however few outputs there are. A lane sums
// its block in the order of the tile (a running sum from zero over the block's terms)
// and either stores the sum as the tile would when the inner dimension is one block,
// or writes the block's partial sum to c[((block·items + item)·m + row)·n + col] for
// the combine pass. {0} element type, {1} zero literal, {2} the layout declaration, {3} the A
// group type, {4} the B group type, {5} R, {6} C, {7} the loads, {8} the declarations
// of the partial sums, {9} the products of one term, {10} the stores, {11} the partial
// writes, {12} the operand access.
constexpr std::string_view kMatmulBlocksTemplate = R"(
{2}
{12}
@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  read_layouts();
  let m = a_lay.shape.x;
  let k = a_lay.shape.y;
  let n = b_lay.shape.y;
  let groups_x = (n + {6}u - 1u) / {6}u;
  let groups = ((m + {5}u - 1u) / {5}u) * groups_x;
  let blocks = (k + 255u) / 256u;
  let per_item = groups * blocks;
  let g = (wid.y * nwg.x + wid.x) * 256u + lane;
  let item = g / per_item;
  if (item >= a_lay.extra) {
    return;
  }
  k_limit = k;
  let rest = g - item * per_item;
  let block = rest / groups;
  let group = rest - block * groups;
  let row0 = (group / groups_x) * {5}u;
  let col0 = (group % groups_x) * {6}u;
{8}
  let k_end = min(k, block * 256u + 256u);
  for (var kk = block * 256u; kk < k_end; kk = kk + 1u) {
{7}
{9}
  }
  if (blocks == 1u) {
    // The tile adds the block's sum to a total that starts at zero; a_layout's mode
    // word is zero, read here so that the addition is not folded away (it turns a
    // -0 sum into +0, as the tile's does).
    let zero = bitcast<{0}>(a_lay.mode);
{10}
  } else {
{11}
  }
}
)";

// Adds up a product's partial sums into c, in the tile's order: each output's
// `row_len` partials (part q of output o at partials[q·items·m·n + o]) are summed from
// zero in runs of `per_slice` (256 block sums make a slice of 65,536 terms; 1 when the
// partials are slice sums already) and each run's sum meets c as a pass of the tile
// would: the first with the output's mode, later ones adding (or subtracting). One
// invocation per output, item by item. {0} element type, {1} zero literal, {2} the
// layout declaration.
constexpr std::string_view kMatmulCombineTemplate = R"(
{2}
struct CombineMeta {
  items: u32,
  row_len: u32,
  per_slice: u32,
  unused: u32,
}

@group(0) @binding(0) var<storage, read> partials: array<{0}>;
@group(0) @binding(1) var<storage, read_write> c: array<{0}>;
@group(0) @binding(2) var<uniform> c_layout: MatrixLayout;
@group(0) @binding(3) var<uniform> combine: CombineMeta;

@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&c) == 0u);
  let c_layout = opaque_layout(c_layout, z);
  let combine = CombineMeta(combine.items | z, combine.row_len | z, combine.per_slice | z, combine.unused | z);
  let m = c_layout.shape.x;
  let n = c_layout.shape.y;
  let o = (wid.y * nwg.x + wid.x) * 256u + lane;
  if (o >= combine.items * m * n) {
    return;
  }
  let item = o / (m * n);
  let rest = o - item * m * n;
  let row = rest / n;
  let col = rest - row * n;
  let mode = c_layout.mode;
  if ((mode & 4u) != 0u && col > row) {
    return;
  }
  let at = element_index(c_layout, row, col) + item * bitcast<u32>(c_layout.batch_stride);
  var value: {0} = {1};
  if ((mode & 3u) != 0u) {
    value = c[at];
  }
  let outputs = combine.items * m * n;
  var q = 0u;
  loop {
    if (q >= combine.row_len) {
      break;
    }
    let first = q == 0u;
    let end = min(combine.row_len, q + combine.per_slice);
    var sum: {0} = {1};
    for (; q < end; q = q + 1u) {
      sum = sum + partials[q * outputs + o];
    }
    if ((mode & 2u) != 0u) {
      value = value - sum;
    } else if (first && (mode & 1u) == 0u) {
      value = sum;
    } else {
      value = value + sum;
    }
  }
  c[at] = value;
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&out) == 0u);
  let a_layout = opaque_layout(a_layout, z);
  let b_layout = opaque_layout(b_layout, z);
  let out_layout = opaque_layout(out_layout, z);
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let matrix_layout = opaque_layout(matrix_layout, u32(arrayLength(&output) == 0u));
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&c) == 0u);
  let sparse_meta = SpmmMeta(sparse_meta.matrix_shape | vec2<u32>(z), sparse_meta.b_shape | vec2<u32>(z),
                             sparse_meta.b_strides | vec2<i32>(bitcast<i32>(z)), sparse_meta.offsets | vec2<u32>(z),
                             sparse_meta.segments | vec2<u32>(z));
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let sparse_meta = SpmvMeta(sparse_meta.offsets | vec4<u32>(u32(arrayLength(&y) == 0u)));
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
  // Parameters through the opaque zero (kernel parameters: pipeline.hpp).
  let z = u32(arrayLength(&sums) == 0u);
  let combine_meta = SparseCombineMeta(combine_meta.row_len | z, combine_meta.out_row_len | z,
                                       combine_meta.segment | z, combine_meta.count | z);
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

std::string product_access_wgsl() { return format_template(kProductAccess, {kF32, kZero}); }

// The pieces of the small-output product's text for R rows and C columns per lane:
// loads of one term, declarations, products, stores of a one-block sum, and partial
// writes.
std::array<std::string, 5> block_pieces(std::uint32_t r, std::uint32_t c) {
  // A lane's rows of A and columns of B start where its first term lies and step along
  // the inner dimension; a row (column) past the output reads the last one and loads
  // zero, as load_a (load_b) would.
  std::string loads = "    let av = " + group_of(r, [](std::uint32_t i) {
    const std::string n = std::to_string(i);
    return "select(0.0, a[a_at" + n + " + kk * a_step], a_in" + n + ")";
  }) + ";\n";
  loads += "    let bv = " + group_of(c, [](std::uint32_t j) {
    const std::string n = std::to_string(j);
    return "select(0.0, b[b_at" + n + " + kk * b_step], b_in" + n + ")";
  }) + ";\n";
  std::string declarations =
      "  let a_step = bitcast<u32>(a_lay.strides.y);\n  let b_step = bitcast<u32>(b_lay.strides.x);\n";
  for (std::uint32_t i = 0; i < r; ++i) {
    const std::string n = std::to_string(i);
    declarations += "  let a_in" + n + " = row0 + " + n + "u < m;\n  let a_at" + n +
                    " = item_index(a_lay, item, min(row0 + " + n + "u, m - 1u), 0u);\n";
  }
  for (std::uint32_t j = 0; j < c; ++j) {
    const std::string n = std::to_string(j);
    declarations += "  let b_in" + n + " = col0 + " + n + "u < n;\n  let b_at" + n +
                    " = item_index(b_lay, item, 0u, min(col0 + " + n + "u, n - 1u));\n";
  }
  std::string products;
  std::string stores;
  std::string partials;
  for (std::uint32_t i = 0; i < r; ++i) {
    const std::string part = "part" + std::to_string(i);
    declarations += "  var " + part + " = " + group_type(c) + "(0.0);\n";
    products += "    " + part + " = " + part + " + " + component("av", r, i) + " * bv;\n";
    for (std::uint32_t j = 0; j < c; ++j) {
      const std::string row = "row0 + " + std::to_string(i) + "u";
      const std::string col = "col0 + " + std::to_string(j) + "u";
      stores += "    store(item, " + row + ", " + col + ", zero + " + component(part, c, j) + ");\n";
      partials += "    if (" + row + " < m && " + col + " < n) {\n      c[((block * a_lay.extra + item) * m + " +
                  row + ") * n + " + col + "] = " + component(part, c, j) + ";\n    }\n";
    }
  }
  return {loads, declarations, products, stores, partials};
}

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
  const auto pieces = tile_pieces(tile.rows_per_lane, tile.cols_per_lane, tile.runs);
  return format_template(kMatmulTemplate,
                         {kF32, kZero, kMatrixLayoutDeclaration, group_type(tile.rows_per_lane),
                          group_type(tile.cols_per_lane), std::to_string(tile.rows_per_lane),
                          std::to_string(tile.cols_per_lane), pieces[0], pieces[1], pieces[2], pieces[3], pieces[4],
                          product_access_wgsl()});
}

std::string matmul_blocks_wgsl(MatmulTile tile) {
  const std::uint32_t r = tile.rows_per_lane;
  const std::uint32_t c = tile.cols_per_lane;
  const auto pieces = block_pieces(r, c);
  return format_template(kMatmulBlocksTemplate,
                         {kF32, kZero, kMatrixLayoutDeclaration, group_type(r), group_type(c), std::to_string(r),
                          std::to_string(c), pieces[0], pieces[1], pieces[2], pieces[3], pieces[4],
                          product_access_wgsl()});
}

std::string matmul_combine_wgsl() {
  return format_template(kMatmulCombineTemplate, {kF32, kZero, kMatrixLayoutDeclaration});
}

MatmulTile matmul_blocks_tile_for(std::uint64_t m, std::uint64_t n) {
  return MatmulTile{m > 1 ? 4u : 1u, n > 1 ? 4u : 1u};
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
  return get_pipeline(ctx, f32_key(kernel_ids::kMatmul, tile.rows() * 256 + tile.cols() + (tile.runs ? 65536 : 0)),
                      kMatmulLabel,
                      [tile] { return matmul_wgsl(tile); });
}

SharedPipeline matmul_blocks_pipeline(const WebgpuDeviceContext& ctx, MatmulTile tile) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMatmulBlocks, tile.rows() * 256 + tile.cols()), kMatmulBlocksLabel,
                      [tile] { return matmul_blocks_wgsl(tile); });
}

SharedPipeline matmul_combine_pipeline(const WebgpuDeviceContext& ctx) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMatmulCombine, kWorkgroupSize), kMatmulCombineLabel,
                      [] { return matmul_combine_wgsl(); });
}

std::array<std::byte, 16> matmul_combine_meta_bytes(const MatmulCombineMeta& meta) { return raw_bytes<16>(meta); }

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
