#include "dravent_wgpu/application/kernels/reduction.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/stop.hpp"
#include "dravent_wgpu/application/kernels/elementwise.hpp"

namespace dravent_wgpu::application::kernels {

namespace {

// What every reducing kernel declares: the infinity words its identities may read,
// and `combine`. Holes: {0} element type, {1} combine expression in `lhs` and `rhs`.
constexpr std::string_view kCombineFragment = R"(
// WGSL refuses constant expressions that evaluate to an infinity: the identities of
// min and max read these words at run time.
var<private> pos_inf_bits: u32 = 0x7f800000u;
var<private> neg_inf_bits: u32 = 0xff800000u;

// WGSL may assume no NaN, so min, max and the NaN test read the bit pattern: exponent
// all ones and a mantissa that is not zero.
fn is_nan_value(v: f32) -> bool {
  return (bitcast<u32>(v) & 0x7fffffffu) > 0x7f800000u;
}

// Min and max keep a NaN from either side, whatever the order of the fold: `value`
// when neither side is NaN.
fn keep_nan(lhs: f32, rhs: f32, value: f32) -> f32 {
  if (is_nan_value(lhs)) {
    return lhs;
  }
  if (is_nan_value(rhs)) {
    return rhs;
  }
  return value;
}

// Zeros count −0 < +0, whatever the order of the fold (the built-ins may return either
// zero): equal operands are ±0 or the same bits, so their bits' OR is the minimum and
// their AND the maximum.
fn min_of(lhs: f32, rhs: f32) -> f32 {
  return select(min(lhs, rhs), bitcast<f32>(bitcast<u32>(lhs) | bitcast<u32>(rhs)), lhs == rhs);
}

fn max_of(lhs: f32, rhs: f32) -> f32 {
  return select(max(lhs, rhs), bitcast<f32>(bitcast<u32>(lhs) & bitcast<u32>(rhs)), lhs == rhs);
}

fn combine(lhs: {0}, rhs: {0}) -> {0} {
  return {1};
}
)";

// The tree step over workgroup memory: {0} the array, {1} the lanes taking part (a
// power of two), {2} the distance in the array between neighbouring lanes. Entry `p`
// of lane 0 ends up holding the combine of all lanes. Every lane of the workgroup
// calls it: the loop bound is a constant, so each barrier is reached by all.
constexpr std::string_view kTreeFragment = R"(
fn tree_step(lane: u32, p: u32) {
  for (var stride = {1}u / 2u; stride > 0u; stride = stride / 2u) {
    if (lane < stride) {
      {0}[p] = combine({0}[p], {0}[p + stride * {2}u]);
    }
    workgroupBarrier();
  }
}
)";

// The same tree walked by one lane, in place: entry l of the `count` entries of {0}
// from `first` takes entry l + s for s = count / 2, …, 1, the order of `tree_step`
// over `count` lanes. A lane that finishes a few lanes' partials this way spares the
// workgroup a barrier per level.
constexpr std::string_view kSerialTreeFragment = R"(
fn serial_tree(first: u32, count: u32) {
  for (var s = count / 2u; s > 0u; s = s / 2u) {
    for (var l = 0u; l < s; l = l + 1u) {
      {0}[first + l] = combine({0}[first + l], {0}[first + l + s]);
    }
  }
}
)";

// The 48-byte plan block of the axis kernels and the scan. The two words before
// `offsets`, zero in the shared plan, carry how the WebGPU passes split long lines:
// `split.x` is the length of one chunk of the reduced or scanned axis, `split.y` the
// length a mean divides by. The chunk of a workgroup is its z index, and a chunk is
// walked from its own first element: the CPU driver pays for every index computed
// per invocation, and a single chunk costs what one pass over the axis did.
constexpr std::string_view kAxisMetaDeclaration = R"(
struct AxisMeta {
  input_shape: vec2<u32>,
  input_strides: vec2<i32>,
  output_strides: vec2<i32>,
  split: vec2<u32>,
  offsets: vec4<u32>,
}

fn element_offset(base: u32, strides: vec2<i32>, row: u32, col: u32) -> u32 {
  return u32(i32(base) + i32(row) * strides.x + i32(col) * strides.y);
}

// The plan block with the opaque zero `z` in every word (kernel parameters: pipeline.hpp).
fn opaque_axis_meta(m: AxisMeta, z: u32) -> AxisMeta {
  let s = vec2<i32>(bitcast<i32>(z));
  return AxisMeta(m.input_shape | vec2<u32>(z), m.input_strides | s, m.output_strides | s, m.split | vec2<u32>(z),
                  m.offsets | vec4<u32>(z));
}
)";

// Full reduction, one partial per block of {2} consecutive values and one lane per
// block, {5} lanes per workgroup: {0} prelude, {1} element type, {2} the block, {3}
// identity, {4} combine, {5} lanes per workgroup, {6} the statements forming `total`,
// the block's tree over the values `element(at + j)`. A lane forms its block's whole
// tree, leaves {2} / 2 apart meeting first as in the tree over {2} lanes: on a CPU
// driver one lane summing its block costs what a product's lane summing its block
// does, where lanes sharing a block paid for workgroup memory, a barrier and a serial
// finish.
constexpr std::string_view kReductionTemplate = R"({0}
@group(0) @binding(0) var<storage, read> input: array<{1}>;
@group(0) @binding(1) var<storage, read_write> output: array<{1}>;
{4}
// Value `i`, the identity past the end (a select: lavapipe pays for every branch of
// every invocation).
fn element(i: u32) -> {1} {
  let n = arrayLength(&input);
  return select({3}, input[min(i, n - 1u)], i < n);
}

@compute @workgroup_size({5})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let block = (wid.y * nwg.x + wid.x) * {5}u + lane;
  if (block < arrayLength(&output)) {
    let at = block * {2}u;
{6}
    output[block] = total;
  }
}
)";

// Final reduction, exactly one workgroup striding over its whole input; holes as above.
constexpr std::string_view kReductionFinalTemplate = R"({0}
@group(0) @binding(0) var<storage, read> input: array<{1}>;
@group(0) @binding(1) var<storage, read_write> output: array<{1}>;
var<workgroup> shared_data: array<{1}, {2}>;
{4}
@compute @workgroup_size({2})
fn main(@builtin(local_invocation_index) lane: u32) {
  let n = arrayLength(&input);
  var acc: {1} = {3};
  for (var i = lane; i < n; i = i + {2}u) {
    acc = combine(acc, input[i]);
  }
  shared_data[lane] = acc;
  workgroupBarrier();
  tree_step(lane, lane);
  if (lane == 0u) {
    output[0] = shared_data[0];
  }
}
)";

// Parallel axis kernel, one workgroup per output element and chunk of the axis (the
// grid's z): {0} prelude, {1} element type, {2} workgroup size, {3} identity,
// {4} combine and tree step, {5} the value written, in `total`, {6} the plan block.
// Chunk c writes at index c of the output's reduced axis, so a single chunk writes
// the output itself and several write partials that a later pass combines.
constexpr std::string_view kAxisParallelTemplate = R"({0}
{6}
@group(0) @binding(0) var<uniform> axis_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{1}>;
@group(0) @binding(2) var<storage, read_write> output: array<{1}>;
var<workgroup> partials: array<{1}, {2}>;
{4}
@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let axis_meta = opaque_axis_meta(axis_meta, u32(arrayLength(&output) == 0u));
  let i = wid.y * nwg.x + wid.x;
  // The folded grid may hold more workgroups than outputs.
  if (i >= axis_meta.offsets.w) {
    return;
  }
  let chunk = wid.z;
  let axis = axis_meta.offsets.z;
  var axis_len = axis_meta.input_shape.y;
  var out_row = i;
  var out_col = 0u;
  if (axis == 0u) {
    axis_len = axis_meta.input_shape.x;
    out_row = 0u;
    out_col = i;
  }
  // The chunk is walked as an axis of its own, `count` long, from `base`.
  let begin = chunk * axis_meta.split.x;
  let count = min(axis_meta.split.x, axis_len - min(begin, axis_len));
  var first = vec2<u32>(0u, begin);
  if (axis == 0u) {
    first = vec2<u32>(begin, 0u);
  }
  let base = element_offset(axis_meta.offsets.x, axis_meta.input_strides, first.x, first.y);
  var acc: {1} = {3};
  for (var idx = lane; idx < count; idx = idx + {2}u) {
    var row = out_row;
    var col = idx;
    if (axis == 0u) {
      row = idx;
      col = out_col;
    }
    acc = combine(acc, input[element_offset(base, axis_meta.input_strides, row, col)]);
  }
  partials[lane] = acc;
  workgroupBarrier();
  tree_step(lane, lane);
  if (lane == 0u) {
    let total = partials[0];
    var at = vec2<u32>(out_row, chunk);
    if (axis == 0u) {
      at = vec2<u32>(chunk, out_col);
    }
    output[element_offset(axis_meta.offsets.y, axis_meta.output_strides, at.x, at.y)] = {5};
  }
}
)";

// Axis-1 reduction of lines of up to a few thousand elements, several lines per
// workgroup and one pass: {0} prelude, {1} element type, {2} workgroup size (the
// tree's slots), {3} identity, {4} combine (and serial tree), {5} the value written, in
// `total`, {6} the plan block, {7} slots per lane, {8} the statements forming `value`,
// a lane's part of its line's tree over its slots r + group·j, {9} the finish: the lane's part is
// the line's result, or one lane per line finishes the parts of its group in
// workgroup memory after one barrier.
// The result is the parallel kernel's: slot l folds elements l, l + {2}, … from the
// identity and the tree over slots combines them. A line of at most `width` elements
// (its length rounded up to a power of two, at most {2}) has only identities beyond
// slot `width`, which change nothing, so its tree is the one over `width` slots;
// `group` lanes hold {7} slots each.
constexpr std::string_view kAxisPackedTemplate = R"({0}
{6}
@group(0) @binding(0) var<uniform> axis_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{1}>;
@group(0) @binding(2) var<storage, read_write> output: array<{1}>;
{4}
// `acc` with element `slot` of the line folded in, or unchanged past its end (a
// select, not a branch: lavapipe pays for every branch of every invocation).
fn fold_slot(acc: {1}, base: u32, slot: u32, len: u32) -> {1} {
  let at = u32(i32(base) + i32(min(slot, max(len, 1u) - 1u)) * axis_meta.input_strides.y);
  return select(acc, combine(acc, input[at]), slot < len);
}

@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let axis_meta = opaque_axis_meta(axis_meta, u32(arrayLength(&output) == 0u));
  let len = axis_meta.input_shape.y;
  let lines = axis_meta.offsets.w;
  let width = select(1u << (32u - countLeadingZeros(clamp(len, 2u, {2}u) - 1u)), 1u, len <= 1u);
  let group = max(width / {7}u, 1u);
  let shift = countTrailingZeros(group);
  // Shifts, not divisions: lavapipe divides lane by lane.
  let per_group = countTrailingZeros({2}u) - shift;
  let w = wid.y * nwg.x + wid.x;
  // Whole workgroups past the lines leave before any barrier.
  if ((w << per_group) >= lines) {
    return;
  }
  let line = (w << per_group) + (lane >> shift);
  let r = lane & (group - 1u);
  // Lanes past the last line read it again and write nothing.
  let base = element_offset(axis_meta.offsets.x, axis_meta.input_strides, min(line, lines - 1u), 0u);
{8}
{9}
}
)";

// The finish of a packed line whose lane holds its whole tree.
constexpr std::string_view kPackedLaneFinish = R"(  if (line < lines) {
    let total = value;
    output[element_offset(axis_meta.offsets.y, axis_meta.output_strides, line, 0u)] = {0};
  })";

// The finish of a packed line spread over `group` lanes.
constexpr std::string_view kPackedGroupFinish = R"(  partials[lane] = value;
  workgroupBarrier();
  if (line < lines && r == 0u) {
    serial_tree(lane, group);
    let total = partials[lane];
    output[element_offset(axis_meta.offsets.y, axis_meta.output_strides, line, 0u)] = {0};
  })";

// Axis-0 reduction, one lane per output column walking one chunk of rows (the grid's
// z): {0} prelude, {1} element type, {2} workgroup size, {3} slots, {4} identity,
// {5} combine, {6} the value written, {7} the plan block, {8} the slots' declarations,
// {9} the walk down the chunk from `at`, {10} the tree over the slots. Chunk c writes
// row c of the output, as the parallel kernel. Slot q folds rows q, q + {3}, … of the
// chunk and the tree over the {3} slots combines them: the order of {3} lanes per
// column walking the rows with a tree over the lanes, without the workgroup memory
// and barriers.
constexpr std::string_view kAxis0ColumnsTemplate = R"({0}
{7}
@group(0) @binding(0) var<uniform> axis_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{1}>;
@group(0) @binding(2) var<storage, read_write> output: array<{1}>;
{5}
@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let axis_meta = opaque_axis_meta(axis_meta, u32(arrayLength(&output) == 0u));
  let col = (wid.y * nwg.x + wid.x) * {2}u + lane;
  if (col >= axis_meta.offsets.w) {
    return;
  }
  let chunk = wid.z;
  let axis_len = axis_meta.input_shape.x;
  let begin = chunk * axis_meta.split.x;
  let count = min(axis_meta.split.x, axis_len - min(begin, axis_len));
  let step = axis_meta.input_strides.x;
  let at = i32(element_offset(axis_meta.offsets.x, axis_meta.input_strides, begin, col));
{8}
{9}
  let total = {10};
  output[element_offset(axis_meta.offsets.y, axis_meta.output_strides, chunk, col)] = {6};
}
)";

// The map reduction's operands and mapped values: {0} `Meta` declaration, {1} element
// type, {2} combine, {3} the operands' offsets of element `i` (`a_off`, `b_off`),
// {4} map expression, {5} identity.
constexpr std::string_view kMapReductionHead = R"({0}
@group(0) @binding(0) var<uniform> lmeta: Meta;
@group(0) @binding(1) var<storage, read> a: array<{1}>;
@group(0) @binding(2) var<storage, read> b: array<{1}>;
@group(0) @binding(3) var<storage, read_write> out: array<{1}>;
{2}
fn map_pair(lhs: {1}, rhs: {1}) -> {1} {
  return {4};
}

// Logical element `k` mapped, the identity past the end (a select on the last
// element's value: lavapipe pays for every branch of every invocation).
fn mapped(k: u32) -> {1} {
  let i = min(k, lmeta.offsets.w - 1u);
{3}
  // Both operands are read even when the map uses `lhs` alone: the pipeline's
  // layout keeps binding 2 only if the shader uses it.
  return select({5}, map_pair(a[u32(a_off)], b[u32(b_off)]), k < lmeta.offsets.w);
}
)";

// The map reduction's first pass over operands read as vectors, one partial per block
// of {2} mapped values and a lane per block as in the full reduction's: {0} the head,
// {1} lanes per workgroup, {2} the block, {3} the statements forming `total`, the
// block's tree over `mapped(at + j)`, {4} the value stored, in `total`.
constexpr std::string_view kMapReductionLanesMain = R"({0}
@compute @workgroup_size({1})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let block = (wid.y * nwg.x + wid.x) * {1}u + lane;
  if (block < arrayLength(&out)) {
    let at = block * {2}u;
{3}
    out[block] = {4};
  }
}
)";

// The same over strided operands, whose every value takes an index decomposition: a
// lane per block would inline it once per value of the block, a shader the driver takes
// seconds to compile, so {4} lanes share a block. Lane r forms the part of the tree
// over slots r, r + {4}, … alone, and one lane per block finishes the {4} parts after a
// barrier. {0} the head and serial tree, {1} element type, {2} the block (the workgroup
// size), {3} identity, {4} lanes per block, {5} blocks per workgroup, {6} a lane's part
// over the values `mapped(at + {4}·j)`.
constexpr std::string_view kMapReductionSharedMain = R"({0}
var<workgroup> partials: array<{1}, {2}>;

@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let w = wid.y * nwg.x + wid.x;
  let blocks = arrayLength(&out);
  if (w >= (blocks + {5}u - 1u) / {5}u) {
    return;
  }
  let block = w * {5}u + lane / {4}u;
  let r = lane % {4}u;
  var value: {1} = {3};
  if (block < blocks) {
    let at = block * {2}u + r;
    value = {6};
  }
  partials[lane] = value;
  workgroupBarrier();
  if (block < blocks && r == 0u) {
    serial_tree(lane, {4}u);
    out[block] = partials[lane];
  }
}
)";

// Axis scan of lines of up to a few thousand positions, one lane per line in one
// pass: {0} prelude, {1} element type, {2} lanes per workgroup, {3} combine, {4} the
// plan block, {5} the walk along the line from `in_at` and `out_at`. The scan cuts a
// line into as many runs of ⌈len / runs⌉ positions as its block width; each position
// gets the running sum (from zero) of the runs before its own plus its run's own
// running sum, and so does the walk.
constexpr std::string_view kAxisScanLanesTemplate = R"({0}
{4}
@group(0) @binding(0) var<uniform> scan_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{1}>;
@group(0) @binding(2) var<storage, read_write> output: array<{1}>;
{3}
@compute @workgroup_size({2})
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let scan_meta = opaque_axis_meta(scan_meta, u32(arrayLength(&output) == 0u));
  let line = (wid.y * nwg.x + wid.x) * {2}u + lane;
  if (line >= scan_meta.offsets.w) {
    return;
  }
  // Selects rather than branches: lavapipe pays for every branch of every invocation.
  let axis0 = (scan_meta.offsets.z & 1u) == 0u;
  let reverse = (scan_meta.offsets.z & 2u) != 0u;
  let len = select(scan_meta.input_shape.y, scan_meta.input_shape.x, axis0);
  let first = select(vec2<u32>(line, 0u), vec2<u32>(0u, line), axis0);
  let in_step0 = select(scan_meta.input_strides.y, scan_meta.input_strides.x, axis0);
  let out_step0 = select(scan_meta.output_strides.y, scan_meta.output_strides.x, axis0);
  let back = select(0, i32(len) - 1, reverse);
  var in_at = i32(element_offset(scan_meta.offsets.x, scan_meta.input_strides, first.x, first.y)) + back * in_step0;
  var out_at = i32(element_offset(scan_meta.offsets.y, scan_meta.output_strides, first.x, first.y)) + back * out_step0;
  let in_step = select(in_step0, -in_step0, reverse);
  let out_step = select(out_step0, -out_step0, reverse);
{5}
}
)";

// The scan of lines too long for a lane each, in the order of the workgroup kernel
// (segments of {3} positions, each cut into {2} runs of ⌈len / {2}⌉), spread over
// lanes of 64-lane workgroups instead of a workgroup per segment: a pass with a lane per
// run forms its total, a pass with a lane per line and segment turns the totals into
// the running sums of the runs before each, and (after the scan of the segments' totals
// when a line has several) a pass with a lane per run walks it again and writes its
// running sums added to those. Holes: {0} prelude, {1} the plan block, combine and
// line geometry, {2} the runs per segment (the block width), {3} the segment, {4} log2
// of {2}, {5} log2 of {3}, {6} the sum's identity read at run time, {8} the element:
// f32, or vec4<f32> for four neighbouring columns at once (the plan block then counts
// in quads), whose lanes add componentwise, each column in its own order. The grid's z
// is the segment, from `split.y` on.
constexpr std::string_view kScanRunGeometry = R"(
fn line_offset(base: u32, strides: vec2<i32>, line: u32, idx: u32, axis0: bool) -> i32 {
  let e = select(vec2<u32>(line, idx), vec2<u32>(idx, line), axis0);
  return i32(element_offset(base, strides, e.x, e.y));
}
)";

// The run of lane `i` (line i >> {4}, run i & ({2} - 1) of segment z + split.y) and its
// first element, shared by the two passes over runs.
constexpr std::string_view kScanRunPrologue = R"(
  let scan_meta = opaque_axis_meta(scan_meta, u32(arrayLength(&input) == 0u));
  let i = (wid.y * nwg.x + wid.x) * 64u + lane;
  let lines = scan_meta.offsets.w;
  let axis0 = (scan_meta.offsets.z & 1u) == 0u;
  // Down columns, neighbouring lanes take neighbouring columns at the same run, which
  // lie side by side in memory; along rows, the runs of one row.
  let line = select(i >> {4}u, i % lines, axis0);
  let k = select(i & ({2}u - 1u), i / lines, axis0);
  if (line >= lines || k >= {2}u) {
    return;
  }
  let reverse = (scan_meta.offsets.z & 2u) != 0u;
  let len = select(scan_meta.input_shape.y, scan_meta.input_shape.x, axis0);
  let segments = ((len - 1u) >> {5}u) + 1u;
  let seg = wid.z + scan_meta.split.y;
  let seg_begin = seg << {5}u;
  let seg_len = min({3}u, len - seg_begin);
  let run = max((seg_len + {2}u - 1u) >> {4}u, 1u);
  let begin = min(k * run, seg_len);
  let end = min(begin + run, seg_len);
  let p0 = min(seg_begin + begin, len - 1u);
  let idx0 = select(p0, len - 1u - p0, reverse);
  let in_step0 = select(scan_meta.input_strides.y, scan_meta.input_strides.x, axis0);
  let in_step = select(in_step0, -in_step0, reverse);
  var in_at = line_offset(scan_meta.offsets.x, scan_meta.input_strides, line, idx0, axis0);
  let slot = (line * segments + seg) * {2}u + k;
)";

constexpr std::string_view kScanRunTotalsTemplate = R"({0}
{1}
@group(0) @binding(0) var<uniform> scan_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{8}>;
@group(0) @binding(2) var<storage, read_write> totals: array<{8}>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
{7}
  var acc: {8} = {6};
  for (var s = begin; s < end; s = s + 1u) {
    acc = combine(acc, input[u32(in_at)]);
    in_at = in_at + in_step;
  }
  totals[slot] = acc;
}
)";

constexpr std::string_view kScanRunPrefixTemplate = R"({0}
{1}
@group(0) @binding(0) var<uniform> scan_meta: AxisMeta;
@group(0) @binding(1) var<storage, read_write> totals: array<{8}>;
@group(0) @binding(2) var<storage, read_write> segment_totals: array<{8}>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
  let scan_meta = opaque_axis_meta(scan_meta, u32(arrayLength(&totals) == 0u));
  let line = (wid.y * nwg.x + wid.x) * 64u + lane;
  let lines = scan_meta.offsets.w;
  if (line >= lines) {
    return;
  }
  let len = select(scan_meta.input_shape.y, scan_meta.input_shape.x, (scan_meta.offsets.z & 1u) == 0u);
  let segments = ((len - 1u) >> {5}u) + 1u;
  let seg = wid.z + scan_meta.split.y;
  let base = (line * segments + seg) * {2}u;
  var prefix: {8} = {6};
  for (var k = 0u; k < {2}u; k = k + 1u) {
    let total = totals[base + k];
    totals[base + k] = prefix;
    prefix = combine(prefix, total);
  }
  // A segment's total (its last running sum), for the segments after it.
  if (seg + 1u < segments) {
    segment_totals[seg * lines + line] = prefix;
  }
}
)";

// `carries` holds the running sums of the segments' totals at [segment - 1][line].
constexpr std::string_view kScanRunWriteTemplate = R"({0}
{1}
@group(0) @binding(0) var<uniform> scan_meta: AxisMeta;
@group(0) @binding(1) var<storage, read> input: array<{8}>;
@group(0) @binding(2) var<storage, read> totals: array<{8}>;
@group(0) @binding(3) var<storage, read> carries: array<{8}>;
@group(0) @binding(4) var<storage, read_write> output: array<{8}>;

@compute @workgroup_size(64)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lane: u32) {
{7}
  let out_step0 = select(scan_meta.output_strides.y, scan_meta.output_strides.x, axis0);
  let out_step = select(out_step0, -out_step0, reverse);
  var out_at = line_offset(scan_meta.offsets.y, scan_meta.output_strides, line, idx0, axis0);
  let prefix = totals[slot];
  let carry = carries[(max(seg, 1u) - 1u) * scan_meta.offsets.w + line];
  let carried = seg > 0u;
  var acc: {8} = {6};
  for (var s = begin; s < end; s = s + 1u) {
    acc = combine(acc, input[u32(in_at)]);
    let within = combine(prefix, acc);
    output[u32(out_at)] = select(within, combine(carry, within), carried);
    in_at = in_at + in_step;
    out_at = out_at + out_step;
  }
}
)";

// The walk of a line of any length: runs of ⌈len / {0}⌉ positions, each summed from
// zero ({1}) and added to the running sum of the runs before it.
constexpr std::string_view kScanLanesRuns = R"(  let run = max((len + {0}u - 1u) / {0}u, 1u);
  var prefix: f32 = {1};
  for (var begin = 0u; begin < len; begin = begin + run) {
    let end = min(begin + run, len);
    var acc: f32 = {1};
    for (var s = begin; s < end; s = s + 1u) {
      acc = combine(acc, input[u32(in_at)]);
      output[u32(out_at)] = combine(prefix, acc);
      in_at = in_at + in_step;
      out_at = out_at + out_step;
    }
    prefix = combine(prefix, acc);
  })";


// The offsets of element `i` of operands that each walk their elements with one
// stride (the last of the `Meta` table).
constexpr std::string_view kVectorOffsets = R"(
  let a_off = i32(lmeta.offsets.x) + i32(i) * lmeta.a_strides[1].w;
  let b_off = i32(lmeta.offsets.y) + i32(i) * lmeta.b_strides[1].w;
)";

// The sum's identity where a kernel adds it to a value in plain sight: +0 read at run
// time (bit 31 of the axis word is always clear). The shader compiler folds a literal
// 0.0 + x into x, which would keep −0 where the workgroup kernels, adding the identity
// from a loop-carried slot, give +0.
constexpr std::string_view kAxisZero = "bitcast<f32>(axis_meta.offsets.z & 0x80000000u)";
constexpr std::string_view kScanZero = "bitcast<f32>(scan_meta.offsets.z & 0x80000000u)";
// The map reduction's `offsets.z` is always 0.
constexpr std::string_view kMapZero = "bitcast<f32>(lmeta.offsets.z & 0x80000000u)";

// A sum's partial folded into +0: a block of −0 products or diagonal entries gives +0,
// as every fold from +0 does; a block whose partial is the whole result (one block)
// would otherwise keep −0. Max partials stay as they are.
std::string from_zero(MapVariant v, std::string partial) {
  if (map_combine(v) != ReduceOp::Sum) return partial;
  return "combine(" + std::string(kMapZero) + ", " + partial + ")";
}

// `identity`, with the sum's replaced by `zero`.
std::string_view opaque_identity(std::string_view identity, std::string_view zero) {
  return identity == "0.0" ? zero : identity;
}

constexpr std::string_view kPrelude = "";  // f32 needs no enable directive
constexpr std::string_view kSumTotal = "total";
constexpr std::string_view kMeanTotal = "total / f32(axis_meta.split.y)";

std::string decimal(std::uint32_t v) { return std::to_string(v); }

// The slots of a column in the axis-0 order: the rows per column of a tile of
// min(wg, 64) columns.
std::uint32_t column_slots(std::uint32_t workgroup_size) {
  return workgroup_size / std::min<std::uint32_t>(workgroup_size, 64);
}

// The combine of leaves j0, j0 + d, j0 + 2d, … below `leaves` in the pairing of the tree
// over slots, where slot l takes slot l + s for s halving: leaves `leaves / 2` apart
// meet first. `leaf(j)` is the WGSL text of leaf j.
template <typename Leaf>
std::string leaf_tree(std::uint32_t j0, std::uint32_t d, std::uint32_t leaves, const Leaf& leaf) {
  if (d >= leaves) return leaf(j0);
  return "combine(" + leaf_tree(j0, 2 * d, leaves, leaf) + ", " + leaf_tree(j0 + d, 2 * d, leaves, leaf) + ")";
}

// The lanes sharing a block of the strided map reduction: 8 values each (all in one
// lane below 8).
std::uint32_t strided_map_lanes_per_block(std::uint32_t workgroup_size) {
  return std::max<std::uint32_t>(1, workgroup_size / 8);
}

// The sub-trees a block's tree is formed from, one per trip of a loop. The tree over
// 256 leaves written out whole made shaders that lavapipe took 50-250 ms to compile,
// paid by the first call of every full reduction, norm, dot and trace; 16 trips of 16
// leaves compile in a few ms and run 3-4 % more shader instructions per call (8 trips
// of 32 leaves run as many and compile slower, 32 of 8 run more).
constexpr std::uint32_t kBlockSubtrees = 16;

// Statements that form `total`, a block's tree over `width` leaves, leaf j being
// `leaf_fn(at + j)`. The sub-tree of trip i takes the leaves at l, l + s, l + 2s, …
// (s sub-trees, l the bit reversal of i), paired as in the whole tree; the trips' results
// meet as the tree's top log2(s) levels, each new one with the one held at each level
// (s0, s1, …) while it completes that level: reversed, consecutive trips are the
// neighbours of those levels (l and l + s/2, then their pair and the pair from l + s/4, …),
// so every combine takes the operands of the whole tree in the same order.
std::string block_tree(std::string_view leaf_fn, std::uint32_t width) {
  const std::uint32_t subtrees = std::min(kBlockSubtrees, width);
  const std::uint32_t levels = static_cast<std::uint32_t>(std::countr_zero(subtrees));
  const std::string sub = leaf_tree(0, subtrees, width, [&](std::uint32_t j) {
    return std::string(leaf_fn) + "(at + l + " + decimal(j) + "u)";
  });
  if (levels == 0) return "    let total = " + std::string(leaf_fn) + "(at);\n";  // a block of one value
  std::string text = "    var total: f32;\n";
  for (std::uint32_t k = 0; k < levels; ++k) text += "    var s" + decimal(k) + ": f32;\n";
  text += "    for (var i = 0u; i < " + decimal(subtrees) + "u; i = i + 1u) {\n";
  text += "      let l = reverseBits(i) >> " + decimal(32 - levels) + "u;\n";
  text += "      var t = " + sub + ";\n";
  std::string indent = "      ";
  for (std::uint32_t k = 0; k < levels; ++k) {
    const std::string sk = "s" + decimal(k);
    text += indent + "if ((i & " + decimal(1u << k) + "u) == 0u) {\n" + indent + "  " + sk + " = t;\n" + indent +
            "} else {\n" + indent + "  t = combine(" + sk + ", t);\n";
    indent += "  ";
  }
  text += indent + "total = t;\n";
  for (std::uint32_t k = 0; k < levels; ++k) {
    indent.resize(indent.size() - 2);
    text += indent + "}\n";
  }
  return text + "    }\n";
}

Identity128 reduction_kernel_id(ReduceOp op) {
  using namespace kernel_ids;
  switch (op) {
    case ReduceOp::Sum: return kSumReduction;
    case ReduceOp::Min: return kMinReduction;
    case ReduceOp::Max: return kMaxReduction;
  }
  base::stop("invariant: reduction is sum, min or max");
}

Identity128 reduction_final_kernel_id(ReduceOp op) {
  using namespace kernel_ids;
  switch (op) {
    case ReduceOp::Sum: return kSumReductionFinal;
    case ReduceOp::Min: return kMinReductionFinal;
    case ReduceOp::Max: return kMaxReductionFinal;
  }
  base::stop("invariant: reduction is sum, min or max");
}

Identity128 axis_parallel_kernel_id(ReduceOp op) {
  using namespace kernel_ids;
  switch (op) {
    case ReduceOp::Sum: return kSumAxisParallel;
    case ReduceOp::Min: return kMinAxisParallel;
    case ReduceOp::Max: return kMaxAxisParallel;
  }
  base::stop("invariant: reduction is sum, min or max");
}

Identity128 axis_packed_kernel_id(ReduceOp op) {
  using namespace kernel_ids;
  switch (op) {
    case ReduceOp::Sum: return kSumAxisPacked;
    case ReduceOp::Min: return kMinAxisPacked;
    case ReduceOp::Max: return kMaxAxisPacked;
  }
  base::stop("invariant: reduction is sum, min or max");
}

Identity128 axis0_columns_kernel_id(ReduceOp op) {
  using namespace kernel_ids;
  switch (op) {
    case ReduceOp::Sum: return kSumAxis0Columns;
    case ReduceOp::Min: return kMinAxis0Columns;
    case ReduceOp::Max: return kMaxAxis0Columns;
  }
  base::stop("invariant: reduction is sum, min or max");
}

Identity128 map_kernel_id(MapVariant v) {
  using namespace kernel_ids;
  switch (v) {
    case MapVariant::Product: return kDotMapReduction;
    case MapVariant::Trace: return kTraceMapReduction;
    case MapVariant::L1: return kL1MapReduction;
    case MapVariant::MaxAbs: return kMaxAbsMapReduction;
  }
  base::stop("invariant: map variant is one of the four");
}

// `combine` and the tree step over `array`, `lanes` lanes `step` entries apart.
std::string combine_and_tree(std::string_view combine, std::string_view array, std::string_view lanes,
                             std::string_view step) {
  return format_template(kCombineFragment, {"f32", combine}) + format_template(kTreeFragment, {array, lanes, step});
}

std::string axis_parallel_text(std::string_view identity, std::string_view combine, std::string_view total,
                               std::uint32_t workgroup_size) {
  const std::string wg = decimal(workgroup_size);
  return format_template(kAxisParallelTemplate, {kPrelude, "f32", wg, identity,
                                                 combine_and_tree(combine, "partials", wg, "1"), total,
                                                 kAxisMetaDeclaration});
}

std::string axis_packed_text(std::string_view given_identity, std::string_view combine, std::string_view total,
                             std::uint32_t workgroup_size, PackedLines shape) {
  const std::string_view identity = opaque_identity(given_identity, kAxisZero);
  const std::string wg = decimal(workgroup_size);
  std::string fragments = format_template(kCombineFragment, {"f32", combine});
  if (shape.grouped)
    fragments += "var<workgroup> partials: array<f32, " + wg + ">;\n" +
                 format_template(kSerialTreeFragment, {"partials"});
  // Lines of at most `workgroup_size` hold one element per slot: no loop (lavapipe
  // runs a shader with a loop markedly slower per invocation, even where it is not
  // entered). Longer lines fold every slot in one loop over the steps.
  std::string part;
  const auto slot = [](std::uint32_t j) { return j == 0 ? std::string("r") : "r + group * " + decimal(j) + "u"; };
  if (!shape.multi) {
    part = "  let value = " + leaf_tree(0, 1, shape.slots_per_lane, [&](std::uint32_t j) {
      return "fold_slot(" + std::string(identity) + ", base, " + slot(j) + ", len)";
    }) + ";\n";
  } else {
    for (std::uint32_t j = 0; j < shape.slots_per_lane; ++j)
      part += "  var acc" + decimal(j) + ": f32 = " + std::string(identity) + ";\n";
    part += "  for (var k = 0u; k < len; k = k + " + wg + "u) {\n";
    for (std::uint32_t j = 0; j < shape.slots_per_lane; ++j)
      part += "    acc" + decimal(j) + " = fold_slot(acc" + decimal(j) + ", base, k + " + slot(j) + ", len);\n";
    part += "  }\n  let value = " +
            leaf_tree(0, 1, shape.slots_per_lane, [](std::uint32_t j) { return "acc" + decimal(j); }) + ";\n";
  }
  return format_template(kAxisPackedTemplate,
                         {kPrelude, "f32", wg, identity, fragments, total, kAxisMetaDeclaration,
                          decimal(shape.slots_per_lane), part,
                          format_template(shape.grouped ? kPackedGroupFinish : kPackedLaneFinish, {total})});
}

std::string axis0_columns_text(std::string_view given_identity, std::string_view combine, std::string_view total,
                               std::uint32_t workgroup_size, std::uint32_t unrolled) {
  const std::string_view identity = opaque_identity(given_identity, kAxisZero);
  const std::uint32_t slots = column_slots(workgroup_size);
  std::string declarations;
  for (std::uint32_t q = 0; q < slots; ++q)
    declarations += "  var s" + decimal(q) + ": f32 = " + std::string(identity) + ";\n";
  // Row `row` into its slot, or nothing past the chunk's end (a select: lavapipe pays
  // for every branch of every invocation).
  const auto fold = [&](std::uint32_t q, const std::string& row, std::string_view indent) {
    const std::string slot = "s" + decimal(q % slots);
    return std::string(indent) + slot + " = select(" + slot + ", combine(" + slot + ", input[u32(at + i32(min(" + row +
           ", last)) * step)]), " + row + " < count);\n";
  };
  std::string walk = "  let last = max(count, 1u) - 1u;\n";
  if (unrolled != 0) {
    // Up to `unrolled` rows, without a loop.
    for (std::uint32_t q = 0; q < unrolled; ++q) walk += fold(q, decimal(q) + "u", "  ");
  } else {
    // Whole groups of `slots` rows in the loop, the rows left after it.
    walk += "  let whole = count / " + decimal(slots) + "u * " + decimal(slots) + "u;\n";
    walk += "  var row_at = at;\n";
    walk += "  for (var row = 0u; row < whole; row = row + " + decimal(slots) + "u) {\n";
    for (std::uint32_t q = 0; q < slots; ++q) {
      const std::string slot = "s" + decimal(q);
      walk += "    " + slot + " = combine(" + slot + ", input[u32(row_at" +
              (q == 0 ? std::string() : " + " + decimal(q) + " * step") + ")]);\n";
    }
    walk += "    row_at = row_at + " + decimal(slots) + " * step;\n  }\n";
    for (std::uint32_t q = 0; q + 1 < slots; ++q) walk += fold(q, "whole + " + decimal(q) + "u", "  ");
  }
  const std::string tree = leaf_tree(0, 1, slots, [](std::uint32_t j) { return "s" + decimal(j); });
  return format_template(kAxis0ColumnsTemplate,
                         {kPrelude, "f32", decimal(kColumnLanes), decimal(slots), identity,
                          format_template(kCombineFragment, {"f32", combine}), total, kAxisMetaDeclaration,
                          declarations, walk, tree});
}

std::string full_reduction_text(std::string_view tmpl, ReduceOp op, std::uint32_t workgroup_size) {
  const std::string wg = decimal(workgroup_size);
  return format_template(tmpl, {kPrelude, "f32", wg, reduce_identity_text(op),
                                combine_and_tree(reduce_combine_text(op), "shared_data", wg, "1")});
}

}  // namespace

std::string_view reduce_identity_text(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "0.0";
    case ReduceOp::Min: return "bitcast<f32>(pos_inf_bits)";
    case ReduceOp::Max: return "bitcast<f32>(neg_inf_bits)";
  }
  base::stop("invariant: reduction is sum, min or max");
}

std::string_view reduce_combine_text(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return "lhs + rhs";
    case ReduceOp::Min: return "keep_nan(lhs, rhs, min_of(lhs, rhs))";
    case ReduceOp::Max: return "keep_nan(lhs, rhs, max_of(lhs, rhs))";
  }
  base::stop("invariant: reduction is sum, min or max");
}

PackedLines packed_lines_for(std::uint64_t len, std::uint32_t workgroup_size) {
  std::uint32_t width = workgroup_size;
  if (len <= 1)
    width = 1;
  else if (len < workgroup_size)
    width = std::bit_ceil(static_cast<std::uint32_t>(len));
  const std::uint32_t slots = std::min<std::uint32_t>(width, kPackedSlotsPerLane);
  return {slots, width > slots, len > workgroup_size, width / slots};
}


std::uint32_t packed_key_parameter(std::uint32_t workgroup_size, PackedLines shape) {
  return workgroup_size << 8 | shape.slots_per_lane << 2 | (shape.multi ? 2u : 0u) | (shape.grouped ? 1u : 0u);
}

std::uint32_t map_blocks_per_workgroup(std::uint32_t workgroup_size, MapWalk walk) {
  return walk == MapWalk::Vector ? kBlockLanes : workgroup_size / strided_map_lanes_per_block(workgroup_size);
}

float reduce_identity_value(ReduceOp op) {
  switch (op) {
    case ReduceOp::Sum: return 0.0f;
    case ReduceOp::Min: return std::numeric_limits<float>::infinity();
    case ReduceOp::Max: return -std::numeric_limits<float>::infinity();
  }
  base::stop("invariant: reduction is sum, min or max");
}

std::string_view map_expression(MapVariant v) {
  switch (v) {
    case MapVariant::Product: return "lhs * rhs";
    case MapVariant::Trace: return "lhs";
    case MapVariant::L1: return "abs(lhs)";
    case MapVariant::MaxAbs: return "abs(lhs)";
  }
  base::stop("invariant: map variant is one of the four");
}

ReduceOp map_combine(MapVariant v) { return v == MapVariant::MaxAbs ? ReduceOp::Max : ReduceOp::Sum; }

std::string_view map_identity_text(MapVariant) { return "0.0"; }
float map_identity_value(MapVariant) { return 0.0f; }

std::string reduction_wgsl(ReduceOp op, std::uint32_t workgroup_size) {
  return format_template(kReductionTemplate, {kPrelude, "f32", decimal(workgroup_size), reduce_identity_text(op),
                                              format_template(kCombineFragment, {"f32", reduce_combine_text(op)}),
                                              decimal(kBlockLanes), block_tree("element", workgroup_size)});
}

std::string reduction_final_wgsl(ReduceOp op, std::uint32_t workgroup_size) {
  return full_reduction_text(kReductionFinalTemplate, op, workgroup_size);
}

std::string axis_reduction_parallel_wgsl(ReduceOp op, std::uint32_t workgroup_size) {
  return axis_parallel_text(reduce_identity_text(op), reduce_combine_text(op), kSumTotal, workgroup_size);
}

std::string axis_reduction_axis0_columns_wgsl(ReduceOp op, std::uint32_t workgroup_size, std::uint32_t unrolled) {
  return axis0_columns_text(reduce_identity_text(op), reduce_combine_text(op), kSumTotal, workgroup_size, unrolled);
}

std::string axis_reduction_packed_wgsl(ReduceOp op, std::uint32_t workgroup_size, PackedLines shape) {
  return axis_packed_text(reduce_identity_text(op), reduce_combine_text(op), kSumTotal, workgroup_size, shape);
}

// The means are the sum kernels dividing by the axis length in the kernel.
std::string mean_axis_parallel_wgsl(std::uint32_t workgroup_size) {
  return axis_parallel_text("0.0", "lhs + rhs", kMeanTotal, workgroup_size);
}

std::string mean_axis0_columns_wgsl(std::uint32_t workgroup_size, std::uint32_t unrolled) {
  return axis0_columns_text("0.0", "lhs + rhs", kMeanTotal, workgroup_size, unrolled);
}

std::string mean_axis_packed_wgsl(std::uint32_t workgroup_size, PackedLines shape) {
  return axis_packed_text("0.0", "lhs + rhs", kMeanTotal, workgroup_size, shape);
}

std::string map_reduction_wgsl(MapVariant v, std::uint32_t workgroup_size, MapWalk walk) {
  const std::string combine = format_template(kCombineFragment, {"f32", reduce_combine_text(map_combine(v))});
  const std::string_view identity = map_identity_text(v);
  const auto head = [&](std::string_view offsets, const std::string& fragments) {
    return format_template(kMapReductionHead,
                           {kMetaDeclaration, "f32", fragments, offsets, map_expression(v), identity});
  };
  if (walk == MapWalk::Vector)
    return format_template(kMapReductionLanesMain, {head(kVectorOffsets, combine), decimal(kBlockLanes),
                                                    decimal(workgroup_size), block_tree("mapped", workgroup_size),
                                                    from_zero(v, "total")});
  const std::uint32_t lanes = strided_map_lanes_per_block(workgroup_size);
  const std::string part = from_zero(v, leaf_tree(0, 1, workgroup_size / lanes, [&](std::uint32_t j) {
    return "mapped(at + " + decimal(lanes * j) + "u)";
  }));
  return format_template(kMapReductionSharedMain,
                         {head(kStridedPrelude, combine + format_template(kSerialTreeFragment, {"partials"})), "f32",
                          decimal(workgroup_size), identity, decimal(lanes),
                          decimal(map_blocks_per_workgroup(workgroup_size, walk)), part});
}

std::string axis_scan_lanes_wgsl(std::uint32_t workgroup_size, std::uint32_t unrolled, std::uint32_t lanes) {
  std::string walk;
  if (unrolled == 0) {
    walk = format_template(kScanLanesRuns, {decimal(workgroup_size), kScanZero});
  } else {
    // A line of at most `unrolled` positions, each its own run (the length is at most
    // the workgroup size), without a loop: position s of the line reads and writes
    // position min(s, len - 1); past the end the running sum stands still, so the last
    // position is written its own value again.
    walk = "  let last = i32(len) - 1;\n  let zero = " + std::string(kScanZero) + ";\n  let p0: f32 = zero;\n";
    for (std::uint32_t q = 0; q < unrolled; ++q) {
      const std::string at = q == 0 ? std::string("0") : "min(" + decimal(q) + ", last)";
      const std::string p = "p" + decimal(q);
      const std::string next = "p" + decimal(q + 1);
      walk += "  let " + next + " = select(" + p + ", combine(" + p + ", combine(zero, input[u32(in_at + " + at +
              " * in_step)])), " + decimal(q) + "u < len);\n";
      walk += "  output[u32(out_at + " + at + " * out_step)] = " + next + ";\n";
    }
  }
  return format_template(kAxisScanLanesTemplate, {kPrelude, "f32", decimal(lanes),
                                                  format_template(kCombineFragment, {"f32", "lhs + rhs"}),
                                                  kAxisMetaDeclaration, walk});
}

std::string axis_scan_runs_wgsl(ScanRunsPass pass, std::uint32_t workgroup_size, bool quads) {
  const std::uint32_t span = workgroup_size * kScanSegmentPerLane;
  const std::string_view type = quads ? "vec4<f32>" : "f32";
  const std::string plan = std::string(kAxisMetaDeclaration) + std::string(kScanRunGeometry) +
                           format_template(kCombineFragment, {type, "lhs + rhs"});
  const std::string zero = quads ? "vec4<f32>(" + std::string(kScanZero) + ")" : std::string(kScanZero);
  const std::string_view tmpl = pass == ScanRunsPass::Totals   ? kScanRunTotalsTemplate
                                : pass == ScanRunsPass::Prefix ? kScanRunPrefixTemplate
                                                               : kScanRunWriteTemplate;
  const std::string log_w = decimal(static_cast<std::uint32_t>(std::countr_zero(workgroup_size)));
  const std::string log_span = decimal(static_cast<std::uint32_t>(std::countr_zero(span)));
  const std::string prologue =
      format_template(kScanRunPrologue, {"", "", decimal(workgroup_size), decimal(span), log_w, log_span});
  return format_template(tmpl, {kPrelude, plan, decimal(workgroup_size), decimal(span), log_w, log_span, zero,
                                prologue, type});
}

AccelResult<SharedPipeline> build_reduction_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op,
                                                     std::uint32_t workgroup_size) {
  return build_pipeline(ctx, f32_key(reduction_kernel_id(op), workgroup_size), kReductionLabel,
                        [&] { return reduction_wgsl(op, workgroup_size); });
}

AccelResult<SharedPipeline> build_reduction_final_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op,
                                                           std::uint32_t workgroup_size) {
  return build_pipeline(ctx, f32_key(reduction_final_kernel_id(op), workgroup_size), kReductionFinalLabel,
                        [&] { return reduction_final_wgsl(op, workgroup_size); });
}

AccelResult<SharedPipeline> build_sum_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_pipeline(ctx, ReduceOp::Sum, wg);
}
AccelResult<SharedPipeline> build_min_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_pipeline(ctx, ReduceOp::Min, wg);
}
AccelResult<SharedPipeline> build_max_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_pipeline(ctx, ReduceOp::Max, wg);
}
AccelResult<SharedPipeline> build_sum_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_final_pipeline(ctx, ReduceOp::Sum, wg);
}
AccelResult<SharedPipeline> build_min_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_final_pipeline(ctx, ReduceOp::Min, wg);
}
AccelResult<SharedPipeline> build_max_reduction_final_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return build_reduction_final_pipeline(ctx, ReduceOp::Max, wg);
}

SharedPipeline axis_parallel_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size) {
  return get_pipeline(ctx, f32_key(axis_parallel_kernel_id(op), workgroup_size), kAxisParallelLabel,
                      [&] { return axis_reduction_parallel_wgsl(op, workgroup_size); });
}

SharedPipeline axis0_columns_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size,
                                      std::uint32_t unrolled) {
  return get_pipeline(ctx, f32_key(axis0_columns_kernel_id(op), workgroup_size << 8 | unrolled), kAxis0ColumnsLabel,
                      [&] { return axis_reduction_axis0_columns_wgsl(op, workgroup_size, unrolled); });
}

std::uint32_t column_unrolled_rows(std::uint64_t len) {
  if (len > kShortColumn) return 0;
  return std::bit_ceil(static_cast<std::uint32_t>(std::max<std::uint64_t>(len, 1)));
}

SharedPipeline axis_packed_pipeline(const WebgpuDeviceContext& ctx, ReduceOp op, std::uint32_t workgroup_size,
                                    PackedLines shape) {
  return get_pipeline(ctx, f32_key(axis_packed_kernel_id(op), packed_key_parameter(workgroup_size, shape)),
                      kAxisPackedLabel, [&] { return axis_reduction_packed_wgsl(op, workgroup_size, shape); });
}

SharedPipeline sum_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return axis_parallel_pipeline(ctx, ReduceOp::Sum, wg);
}
SharedPipeline min_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return axis_parallel_pipeline(ctx, ReduceOp::Min, wg);
}
SharedPipeline max_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return axis_parallel_pipeline(ctx, ReduceOp::Max, wg);
}
SharedPipeline mean_axis_parallel_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMeanAxisParallel, wg), kMeanAxisParallelLabel,
                      [&] { return mean_axis_parallel_wgsl(wg); });
}

SharedPipeline mean_axis0_columns_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, std::uint32_t unrolled) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMeanAxis0Columns, wg << 8 | unrolled), kMeanAxis0ColumnsLabel,
                      [&] { return mean_axis0_columns_wgsl(wg, unrolled); });
}

SharedPipeline mean_axis_packed_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, PackedLines shape) {
  return get_pipeline(ctx, f32_key(kernel_ids::kMeanAxisPacked, packed_key_parameter(wg, shape)),
                      kMeanAxisPackedLabel, [&] { return mean_axis_packed_wgsl(wg, shape); });
}

SharedPipeline map_reduction_pipeline(const WebgpuDeviceContext& ctx, MapVariant v, std::uint32_t workgroup_size,
                                      MapWalk walk) {
  const std::uint32_t parameter = workgroup_size | (walk == MapWalk::Strided ? 1u << 16 : 0u);
  return get_pipeline(ctx, f32_key(map_kernel_id(v), parameter), kMapReductionLabel,
                      [&] { return map_reduction_wgsl(v, workgroup_size, walk); });
}

SharedPipeline dot_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::Product, wg);
}
SharedPipeline l2_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::Product, wg);
}
SharedPipeline trace_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::Trace, wg);
}
SharedPipeline l1_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::L1, wg);
}
SharedPipeline l1_map_reduction_2d_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::L1, wg);
}
SharedPipeline max_abs_map_reduction_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::MaxAbs, wg);
}
SharedPipeline max_abs_map_reduction_2d_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg) {
  return map_reduction_pipeline(ctx, MapVariant::MaxAbs, wg);
}

SharedPipeline axis_scan_lanes_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t wg, std::uint32_t unrolled,
                                        std::uint32_t lanes) {
  return get_pipeline(ctx, f32_key(kernel_ids::kAxisScanLanes, lanes << 20 | wg << 8 | unrolled),
                      kAxisScanLanesLabel, [&] { return axis_scan_lanes_wgsl(wg, unrolled, lanes); });
}

std::uint32_t scan_unrolled_positions(std::uint64_t len, std::uint32_t workgroup_size) {
  if (len > std::min<std::uint64_t>(kScanUnrolledLimit, workgroup_size)) return 0;
  return std::bit_ceil(static_cast<std::uint32_t>(std::max<std::uint64_t>(len, 1)));
}

SharedPipeline axis_scan_runs_pipeline(const WebgpuDeviceContext& ctx, ScanRunsPass pass, std::uint32_t wg,
                                      bool quads) {
  const Identity128 id = pass == ScanRunsPass::Totals   ? kernel_ids::kAxisScanRunTotals
                         : pass == ScanRunsPass::Prefix ? kernel_ids::kAxisScanRunPrefix
                                                        : kernel_ids::kAxisScanRunWrite;
  const std::string_view label = pass == ScanRunsPass::Totals   ? kAxisScanRunTotalsLabel
                                 : pass == ScanRunsPass::Prefix ? kAxisScanRunPrefixLabel
                                                                : kAxisScanRunWriteLabel;
  return get_pipeline(ctx, f32_key(id, (quads ? 1u << 31 : 0u) | wg), label,
                      [&] { return axis_scan_runs_wgsl(pass, wg, quads); });
}


}  // namespace dravent_wgpu::application::kernels
