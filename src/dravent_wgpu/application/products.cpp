#include "dravent_wgpu/application/products.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "dravent_wgpu/application/operations/common.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "nusk/array.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_wgpu::application {

using namespace dravent_core::domain;
using infrastructure::BufferLease;
using infrastructure::OwnedBindGroup;
using infrastructure::PipelineObject;

namespace {

constexpr std::string_view kBatchedEncoderLabel = "dravent-batched-matmul";
constexpr std::string_view kBatchedPassLabel = "dravent-matmul-batched";

template <std::size_t N>
std::string shape_text(const std::array<std::uint64_t, N>& shape) {
  return base::format_list(std::span<const std::uint64_t>(shape));
}

template <std::size_t N>
AccelResult<void> check_in_storage(const nusk::StridedLayout<N>& layout, const WgpuBuffer& buffer) {
  if (auto r = nusk::check_layout_in_storage(layout, buffer.len); !r) return fail(layout_rejected_error(r.error()));
  return {};
}

// A zero-filled buffer with the C-contiguous layout of `shape`.
template <std::size_t N>
AccelResult<std::pair<WgpuBuffer, nusk::StridedLayout<N>>> alloc_c_contiguous(
    const WebgpuDeviceContext& ctx, const std::array<std::uint64_t, N>& shape) {
  auto layout = nusk::layout_c_contiguous<N>(shape);
  if (!layout) return fail(layout_rejected_error(layout.error()));
  auto buffer = infrastructure::alloc_storage_f32(ctx, nusk::shape_element_count(layout->shape));
  if (!buffer) return fail(std::move(buffer.error()));
  return std::pair{std::move(*buffer), *layout};
}

// Bind group of the dense kernels: a, b, out, then their three layout uniforms. Its
// errors stop the operation (a failed encoding must never reach the queue).
OwnedBindGroup matrix_bind_group(const WebgpuDeviceContext& ctx, const PipelineObject& pipeline, std::string_view label,
                                 const WgpuBuffer& a, const WgpuBuffer& b, const WgpuBuffer& out,
                                 const std::array<BufferLease, 3>& layouts) {
  infrastructure::ErrorCapture capture;
  OwnedBindGroup group = infrastructure::create_matrix_bind_group(ctx, pipeline, label, a, b, out, layouts);
  infrastructure::stop_on_errors(capture, label);
  return group;
}

// One pass of a dense kernel over (a, b, out) covering out's rows × cols: layout
// uniforms, pipeline, workgroups, bind group, submitted without waiting. The leases
// go back to the pool when this returns, after the submission.
template <typename GetPipeline>
AccelResult<void> run_dense_kernel(const WebgpuDeviceContext& ctx, GetPipeline&& get_pipeline, std::string_view label,
                                   const WgpuMatrix& a, const WgpuMatrix& b, const WgpuMatrix& out, GridNames names) {
  auto layouts = infrastructure::write_layout_uniforms(ctx, a.layout, b.layout, out.layout);
  if (!layouts) return fail(std::move(layouts.error()));
  SharedPipeline pipeline = get_pipeline(ctx);
  auto grid = tile_grid(ctx, out.layout.shape[0], out.layout.shape[1], names.x, names.y);
  if (!grid) return fail(std::move(grid.error()));
  OwnedBindGroup group = matrix_bind_group(ctx, *pipeline, label, a.buffer, b.buffer, out.buffer, *layouts);
  operations::record_and_submit(ctx, label, [&](WGPUCommandEncoder encoder) {
    infrastructure::record_compute_dispatch(encoder, *pipeline, group.get(), label, grid->x, grid->y);
  });
  return {};
}

// Batch item `i` of a checked 3-D layout as a 2-D view.
nusk::Layout2 batch_item(const nusk::Layout3& layout, std::int64_t batch_stride, std::uint64_t i) {
  // The 3-D layout fits its buffer, so element [i, 0, 0] exists and its offset is a
  // valid non-negative index.
  const std::int64_t offset = static_cast<std::int64_t>(layout.offset) + static_cast<std::int64_t>(i) * batch_stride;
  auto view = nusk::layout2_new({layout.shape[1], layout.shape[2]}, {layout.strides[1], layout.strides[2]},
                                static_cast<std::uint64_t>(offset));
  if (!view) base::stop_with("invariant: valid test layout", view.error());
  return *view;
}

// The inner dimension one product pass covers: 256 of the kernel's 256-term blocks,
// 4,096 staged steps and 256 block sums per invocation, well within the trip bound.
// A longer inner dimension is cut into slices, each pass adding (or subtracting) its
// slice's product, so the slices' sums also meet the output in order.
constexpr std::uint64_t kSliceK = 65536;

// Loop iterations of one product invocation over a slice of `count`: its staged
// steps of 16 and its blocks of 256, with a margin of 16.
std::uint64_t product_trips(std::uint64_t count) {
  return (count + 15) / 16 + (count + 255) / 256 + 16;
}

// Columns [begin, begin + count) of `layout` (or rows, for `rows`), a view of the
// same storage; the range lies inside a checked, non-empty layout.
nusk::Layout2 inner_slice(const nusk::Layout2& layout, bool rows, std::uint64_t begin, std::uint64_t count) {
  const std::size_t axis = rows ? 0 : 1;
  std::array<std::uint64_t, 2> shape = layout.shape;
  shape[axis] = count;
  const std::int64_t offset =
      static_cast<std::int64_t>(layout.offset) + static_cast<std::int64_t>(begin) * layout.strides[axis];
  auto view = nusk::layout2_new(shape, {layout.strides[0], layout.strides[1]}, static_cast<std::uint64_t>(offset));
  if (!view) base::stop_with("invariant: a slice of a checked layout is valid", view.error());
  return *view;
}

// The workgroups of the product over out: one per tile, or per tile on and below the
// diagonal in the lower-triangle mode (square tiles, counted along the rows).
AccelResult<WorkgroupGrid> product_grid(const WebgpuDeviceContext& ctx, const nusk::Layout2& out, std::uint32_t mode,
                                        MatmulTile tile, GridNames names) {
  if ((mode & kTileModeLower) == 0)
    return tile_grid(ctx, out.shape[0], out.shape[1], names.x, names.y, tile.rows(), tile.cols());
  const std::uint64_t t = (out.shape[0] + tile.rows() - 1) / tile.rows();
  auto count = narrow_to_u32(t * (t + 1) / 2, names.x);
  if (!count) return fail(std::move(count.error()));
  return infrastructure::fold_workgroups(*count, infrastructure::device_limits(ctx).maxComputeWorkgroupsPerDimension);
}

}  // namespace

namespace {

using infrastructure::bind;
using infrastructure::BindEntry;
using infrastructure::MatrixLayoutBlock;

// The three layout blocks of one product pass: the items' count (in a's last word),
// each operand's batch stride (wrapping u32: the kernel forms every index modulo
// 2^32, exact for the elements the host checked) and out's mode. `splits` > 1 runs
// that many runs of `run` 256-term blocks of the inner dimension side by side, each
// block writing its sum `shift` elements after the previous one.
AccelResult<std::array<MatrixLayoutBlock, 3>> product_blocks(const nusk::Layout2& lhs, const nusk::Layout2& rhs,
                                                             const nusk::Layout2& out, const ProductItems& items,
                                                             std::uint32_t mode, std::uint32_t splits,
                                                             std::uint32_t run = 0, std::uint32_t shift = 0) {
  std::array<MatrixLayoutBlock, 3> blocks;
  const std::array<const nusk::Layout2*, 3> layouts{&lhs, &rhs, &out};
  const std::array<std::int64_t, 3> strides{items.a_stride, items.b_stride, items.c_stride};
  for (std::size_t i = 0; i < 3; ++i) {
    auto block = infrastructure::to_gpu_matrix_layout(*layouts[i]);
    if (!block) return fail(std::move(block.error()));
    blocks[i] = *block;
    infrastructure::set_matrix_word(blocks[i], 24, static_cast<std::uint32_t>(strides[i]));
  }
  infrastructure::set_matrix_word(blocks[0], 28, static_cast<std::uint32_t>(items.count));
  infrastructure::set_matrix_word(blocks[1], 28, splits);
  infrastructure::set_matrix_word(blocks[1], 20, run);
  infrastructure::set_matrix_word(blocks[2], 28, shift);
  infrastructure::set_matrix_word(blocks[2], 20, mode);
  return blocks;
}

AccelResult<std::array<BufferLease, 3>> product_uniforms(const WebgpuDeviceContext& ctx, const nusk::Layout2& lhs,
                                                         const nusk::Layout2& rhs, const nusk::Layout2& out,
                                                         const ProductItems& items, std::uint32_t mode,
                                                         std::uint32_t splits = 1, std::uint32_t run = 0,
                                                         std::uint32_t shift = 0) {
  auto blocks = product_blocks(lhs, rhs, out, items, mode, splits, run, shift);
  if (!blocks) return fail(std::move(blocks.error()));
  return infrastructure::write_matrix_blocks(ctx, *blocks);
}

void add_matrix_pass(ProductPlan& plan, SharedPipeline pipeline, const WgpuBuffer& a, const WgpuBuffer& b,
                     const WgpuBuffer& c, std::array<BufferLease, 3> layouts, WorkgroupGrid grid) {
  std::vector<BindEntry> entries{bind(0, a),
                                 bind(1, b),
                                 bind(2, c),
                                 bind(3, infrastructure::lease_buffer(layouts[0])),
                                 bind(4, infrastructure::lease_buffer(layouts[1])),
                                 bind(5, infrastructure::lease_buffer(layouts[2]))};
  plan.passes.push_back(ProductPass{std::move(pipeline), std::move(entries), grid});
  for (BufferLease& lease : layouts) plan.uniforms.push_back(std::move(lease));
}

// The pass that adds each output's `row_len` partial sums (in `partials`, row after
// row) into out, `per_slice` of them per slice, bound with out's layout uniform.
AccelResult<void> add_combine_pass(const WebgpuDeviceContext& ctx, ProductPlan& plan, const WgpuBuffer& partials,
                                   const WgpuBuffer& out, BindEntry out_layout, std::uint64_t items,
                                   std::uint64_t outputs, std::uint64_t row_len, std::uint64_t per_slice) {
  const MatmulCombineMeta meta{static_cast<std::uint32_t>(items), static_cast<std::uint32_t>(row_len),
                               static_cast<std::uint32_t>(per_slice), 0};
  auto uniform = operations::leased_uniform(ctx, matmul_combine_meta_bytes(meta), kMatmulCombineLabel);
  if (!uniform) return fail(std::move(uniform.error()));
  auto grid = infrastructure::workgroup_grid(ctx, outputs, kWorkgroupSize);
  if (!grid) return fail(std::move(grid.error()));
  out_layout.binding = 2;
  plan.passes.push_back(ProductPass{matmul_combine_pipeline(ctx),
                                    {bind(0, partials), bind(1, out), out_layout,
                                     bind(3, infrastructure::lease_buffer(*uniform))},
                                    *grid});
  plan.uniforms.push_back(std::move(*uniform));
  return {};
}

constexpr std::uint64_t kProductBlock = 256;
// Fewer workgroups than this leave a device idle (lavapipe's threads among them): the
// tile then runs the blocks of the inner dimension side by side.
constexpr std::uint64_t kFillWorkgroups = 64;
// The partial sums one pass writes at most (128 MiB, or the device's largest storage
// binding); a longer inner dimension goes in chunks of whole slices.
constexpr std::uint64_t kPartialBudget = std::uint64_t{1} << 25;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The kernel that makes a product's block sums side by side: the small-output kernel
// (a lane per group of outputs and 256-term block) or the tile (a workgroup per tile
// and run of `run` blocks, each block's sum written on its own).
struct SumKernel {
  bool tile = false;
  MatmulTile shape;
  // Lanes of the small-output kernel, or workgroups of the tile, per item and block.
  std::uint64_t units = 0;
  std::uint64_t run = 1;
};

// An output's side at most this long runs on the small-output kernel however long the
// other side: its lanes of 4 × 4 groups make sums at 0.7-1 times the 64 × 64 tile's
// rate per CPU-second, where the tile would pad the side to 64 or, narrowed to 16 along
// it, run at a third of that rate. The strips past a large output's whole tiles are
// such outputs.
constexpr std::uint64_t kThinSide = 48;

// The outputs whose sums the small-output kernel makes: those of at most 16 × 16,
// those at most kThinSide along one side (one-row and one-column outputs among them),
// and outputs up to 64 × 64 but for those that fill most of a 64 × 64 tile: the kernel
// makes a group's sums at about 4/5 of the tile's rate, so it serves where its groups of
// 4 × 4 cover at most 4/5 of the tile's outputs.
bool small_kernel_serves(std::uint64_t m, std::uint64_t n) {
  if ((m <= 16 && n <= 16) || std::min(m, n) <= kThinSide) return true;
  if (m > kMatmulTile || n > kMatmulTile) return false;
  return 5 * ceil_div(m, 4) * ceil_div(n, 4) <= 4 * (kMatmulTile / 4) * (kMatmulTile / 4);
}

// One pass of the kernel over the `blocks` blocks of the inner ranges a, b, writing
// their sums to `partials` (block after block, each the items' outputs row-major, so
// the combine's lanes read neighbouring sums) or, for one block, meeting out with
// `mode` as the combine pass would.
AccelResult<void> add_sum_pass(const WebgpuDeviceContext& ctx, ProductPlan& plan, const SumKernel& kernel,
                               const WgpuMatrix& lhs, const WgpuMatrix& rhs, const WgpuMatrix& out,
                               const nusk::Layout2& a, const nusk::Layout2& b, const WgpuBuffer* partials,
                               const ProductItems& items, std::uint32_t mode, std::uint64_t blocks) {
  // The tile's runs: at least two, so that the kernel tells them from a plain pass.
  const std::uint64_t run = std::min(kernel.run, ceil_div(blocks, 2));
  const std::uint64_t runs = kernel.tile ? ceil_div(blocks, run) : blocks;
  const std::uint64_t units = kernel.units * runs * items.count;
  auto grid = infrastructure::fold_workgroups(
      static_cast<std::uint32_t>(kernel.tile ? units : ceil_div(units, kWorkgroupSize)),
      infrastructure::device_limits(ctx).maxComputeWorkgroupsPerDimension);
  if (!grid) return fail(std::move(grid.error()));
  MatmulTile shape = kernel.shape;
  shape.runs = kernel.tile && blocks > 1;
  const SharedPipeline pipeline = kernel.tile ? matmul_pipeline(ctx, shape) : matmul_blocks_pipeline(ctx, shape);
  if (blocks == 1 || !kernel.tile) {
    // The small-output kernel places its block sums itself.
    auto layouts = product_uniforms(ctx, a, b, out.layout, items, mode);
    if (!layouts) return fail(std::move(layouts.error()));
    add_matrix_pass(plan, pipeline, lhs.buffer, rhs.buffer, blocks == 1 ? out.buffer : *partials, std::move(*layouts),
                    *grid);
    return {};
  }
  const std::uint64_t m = out.layout.shape[0];
  const std::uint64_t n = out.layout.shape[1];
  auto partial_layout = nusk::layout2_new({m, n}, {static_cast<std::int64_t>(n), 1}, 0);
  if (!partial_layout) base::stop_with("invariant: the partial sums' layout forms", partial_layout.error());
  ProductItems split_items = items;
  split_items.c_stride = static_cast<std::int64_t>(m * n);
  auto layouts = product_uniforms(ctx, a, b, *partial_layout, split_items, mode & kTileModeLower,
                                  static_cast<std::uint32_t>(runs), static_cast<std::uint32_t>(run),
                                  static_cast<std::uint32_t>(m * n * items.count));
  if (!layouts) return fail(std::move(layouts.error()));
  add_matrix_pass(plan, pipeline, lhs.buffer, rhs.buffer, *partials, std::move(*layouts), *grid);
  return {};
}

// Plans the product with `kernel`: every output's 256-term block sums are made side by
// side into a scratch buffer, and the combine pass adds them into the output in the
// documented order. The inner dimension goes in chunks of whole slices where the block
// sums would pass their budget or the combine's invocations their trip bound, each
// chunk after the first adding (or subtracting) its sum; a chunk of one block runs the
// kernel straight into the output. Returns false, planning nothing, where the counts
// do not fit the kernels' u32 indices or one slice's block sums pass the budget.
AccelResult<bool> append_summed_product(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                        const WgpuMatrix& out, const ProductItems& items, std::uint32_t mode,
                                        const SumKernel& kernel, ProductPlan& plan) {
  const std::uint64_t k = lhs.layout.shape[1];
  const std::uint64_t blocks = ceil_div(k, kProductBlock);
  constexpr std::uint64_t per_slice = kSliceK / kProductBlock;
  const auto& limits = infrastructure::device_limits(ctx);
  const std::uint64_t budget = std::min(kPartialBudget, std::uint64_t{limits.maxStorageBufferBindingSize} / 4);
  std::uint64_t outputs = 0;
  if (__builtin_mul_overflow(items.count, out.layout.shape[0] * out.layout.shape[1], &outputs) ||
      outputs > UINT32_MAX - 255)
    return false;
  // The combine walks a chunk's blocks and its slices (with a margin of 16).
  const auto fits = [&](std::uint64_t c) {
    return c + ceil_div(c, per_slice) + 16 <= kInvocationTripBound && (c == 1 || outputs * c <= budget);
  };
  std::uint64_t chunk = blocks;
  if (!fits(blocks)) {
    chunk = std::min((kInvocationTripBound - 16) / (per_slice + 1), budget / (outputs * per_slice)) * per_slice;
    if (chunk == 0) return false;
  }
  std::uint64_t units = 0;
  if (__builtin_mul_overflow(kernel.units, chunk, &units) || __builtin_mul_overflow(units, items.count, &units) ||
      units > UINT32_MAX - (kernel.tile ? 0 : kWorkgroupSize - 1))
    return false;
  if (!infrastructure::fold_workgroups(
          static_cast<std::uint32_t>(kernel.tile ? units : ceil_div(units, kWorkgroupSize)),
          limits.maxComputeWorkgroupsPerDimension))
    return false;
  WgpuBuffer partials;
  if (chunk > 1) {
    auto buffer = infrastructure::alloc_storage_f32(ctx, outputs * chunk);
    if (!buffer) return fail(std::move(buffer.error()));
    partials = std::move(*buffer);
    plan.scratch.push_back(partials);
  }
  for (std::uint64_t first = 0; first < blocks; first += chunk) {
    const std::uint64_t count = std::min(chunk, blocks - first);
    const std::uint64_t begin = first * kProductBlock;
    const std::uint64_t terms = std::min(k - begin, count * kProductBlock);
    // Later chunks of an overwriting product add to what the first one wrote.
    const std::uint32_t chunk_mode = first != 0 && (mode & kTileModeSubtract) == 0 ? mode | kTileModeAdd : mode;
    const nusk::Layout2 a = inner_slice(lhs.layout, false, begin, terms);
    const nusk::Layout2 b = inner_slice(rhs.layout, true, begin, terms);
    if (auto r = add_sum_pass(ctx, plan, kernel, lhs, rhs, out, a, b, &partials, items, chunk_mode, count); !r)
      return fail(std::move(r.error()));
    if (count == 1) continue;
    // The combine reads out's own layout, mode and batch stride.
    auto out_uniforms = product_uniforms(ctx, a, b, out.layout, items, chunk_mode);
    if (!out_uniforms) return fail(std::move(out_uniforms.error()));
    const BindEntry out_layout = bind(2, infrastructure::lease_buffer((*out_uniforms)[2]));
    for (BufferLease& lease : *out_uniforms) plan.uniforms.push_back(std::move(lease));
    if (auto r = add_combine_pass(ctx, plan, partials, out.buffer, out_layout, items.count, outputs, count, per_slice);
        !r)
      return fail(std::move(r.error()));
  }
  return true;
}

// One side of an output cut so that no tile of it is mostly padding: its whole 64-wide
// tiles, then the rest past them where it is at most kThinSide (that strip's outputs run
// on the small-output kernel); a longer rest keeps a 64-wide tile. Each piece is
// [begin, end).
std::vector<std::pair<std::uint64_t, std::uint64_t>> output_pieces(std::uint64_t d) {
  const std::uint64_t whole = d / kMatmulTile * kMatmulTile;
  const std::uint64_t rest = d - whole;
  if (whole == 0 || rest == 0 || rest > kThinSide) return {{0, d}};
  return {{0, whole}, {whole, d}};
}

}  // namespace

AccelResult<void> append_product_passes(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                        const WgpuMatrix& out, const ProductItems& items, std::uint32_t mode,
                                        GridNames names, ProductPlan& plan) {
  // The whole operands narrow for the kernel as they did unsliced, so a dimension
  // beyond u32 fails the same way.
  for (const nusk::Layout2* layout : {&lhs.layout, &rhs.layout, &out.layout})
    if (auto block = infrastructure::to_gpu_matrix_layout(*layout); !block) return fail(std::move(block.error()));
  const std::uint64_t m = out.layout.shape[0];
  const std::uint64_t n = out.layout.shape[1];
  const std::uint64_t k = lhs.layout.shape[1];
  // The kernel counts the steps of k in u32, a count that would wrap from 2^32 - 15.
  if (k > std::uint64_t{UINT32_MAX} - (kTileEdge - 1))
    return fail(Dispatch{fmt::format("matmul inner dimension {} exceeds the kernel's u32 tile range", k)});
  if (small_kernel_serves(m, n)) {
    const MatmulTile group = matmul_blocks_tile_for(m, n);
    const SumKernel kernel{false, group, ceil_div(m, group.rows_per_lane) * ceil_div(n, group.cols_per_lane)};
    auto planned = append_summed_product(ctx, lhs, rhs, out, items, mode, kernel, plan);
    if (!planned) return fail(std::move(planned.error()));
    if (*planned) return {};
  }
  if ((mode & kTileModeLower) == 0) {
    const auto rows = output_pieces(m);
    const auto cols = output_pieces(n);
    if (rows.size() > 1 || cols.size() > 1) {
      // Each piece sums every output of it in the same order as a whole output would.
      for (const auto& [r0, r1] : rows)
        for (const auto& [c0, c1] : cols) {
          const WgpuMatrix a{lhs.buffer, inner_slice(lhs.layout, true, r0, r1 - r0)};
          const WgpuMatrix b{rhs.buffer, inner_slice(rhs.layout, false, c0, c1 - c0)};
          const WgpuMatrix c{out.buffer,
                             inner_slice(inner_slice(out.layout, true, r0, r1 - r0), false, c0, c1 - c0)};
          if (auto r = append_product_passes(ctx, a, b, c, items, mode, names, plan); !r) return r;
        }
      return {};
    }
  }
  const MatmulTile tile = matmul_tile_for(m, n, (mode & kTileModeLower) != 0);
  auto grid = product_grid(ctx, out.layout, mode, tile, names);
  if (!grid) return fail(std::move(grid.error()));
  if (k > kProductBlock && std::uint64_t{grid->count} * items.count < kFillWorkgroups) {
    // Too few tiles to fill the device: the tile sums runs of blocks side by side, each
    // run up to a slice long, enough runs to fill it.
    const std::uint64_t work = ceil_div(k, kProductBlock) * grid->count * items.count;
    const SumKernel kernel{true, tile, grid->count,
                           std::clamp<std::uint64_t>(ceil_div(work, kFillWorkgroups), 1, kSliceK / kProductBlock)};
    auto planned = append_summed_product(ctx, lhs, rhs, out, items, mode, kernel, plan);
    if (!planned) return fail(std::move(planned.error()));
    if (*planned) return {};
  }
  if (items.count != 1) {
    // Every item's tiles, one after another along the linear workgroup index.
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(std::uint64_t{grid->count}, items.count, &count) || count > UINT32_MAX)
      return fail(Dispatch{fmt::format("workgroup count {}\u00d7{} exceeds u32 range", grid->count, items.count)});
    auto folded = infrastructure::fold_workgroups(static_cast<std::uint32_t>(count),
                                                  infrastructure::device_limits(ctx).maxComputeWorkgroupsPerDimension);
    if (!folded) return fail(std::move(folded.error()));
    grid = *folded;
  }
  for (std::uint64_t begin = 0; begin < k; begin += kSliceK) {
    const std::uint64_t count = std::min(kSliceK, k - begin);
    if (auto r = check_invocation_trips(kMatmulLabel, product_trips(count)); !r) return r;
    // Later slices of an overwriting product add to what the first one wrote.
    const std::uint32_t slice_mode = begin != 0 && (mode & kTileModeSubtract) == 0 ? mode | kTileModeAdd : mode;
    auto layouts = product_uniforms(ctx, inner_slice(lhs.layout, false, begin, count),
                                    inner_slice(rhs.layout, true, begin, count), out.layout, items, slice_mode);
    if (!layouts) return fail(std::move(layouts.error()));
    add_matrix_pass(plan, matmul_pipeline(ctx, tile), lhs.buffer, rhs.buffer, out.buffer, std::move(*layouts), *grid);
  }
  return {};
}

void record_product_passes(const WebgpuDeviceContext& ctx, WGPUCommandEncoder encoder, std::string_view pass_label,
                           const ProductPlan& plan) {
  for (const ProductPass& pass : plan.passes) {
    // wgpu keeps the bind group (and what it binds) alive for the recorded pass.
    const OwnedBindGroup group = operations::bind_group_or_stop(ctx, *pass.pipeline, pass_label, pass.entries);
    infrastructure::record_compute_dispatch(encoder, *pass.pipeline, group.get(), pass_label, pass.grid.x,
                                            pass.grid.y);
  }
}

namespace {

// Records every pass in one encoder, in order, and submits without waiting.
void run_product_passes(const WebgpuDeviceContext& ctx, std::string_view encoder_label, std::string_view pass_label,
                        const ProductPlan& plan) {
  operations::record_and_submit(
      ctx, encoder_label, [&](WGPUCommandEncoder encoder) { record_product_passes(ctx, encoder, pass_label, plan); });
}

}  // namespace

AccelResult<Shape2> matmul_output_shape(const Shape2& lhs, const Shape2& rhs) {
  if (lhs[1] != rhs[0])
    return fail(Dispatch{fmt::format("matmul dimension mismatch: lhs {}, rhs {}", shape_text(lhs), shape_text(rhs))});
  return Shape2{lhs[0], rhs[1]};
}

AccelResult<Shape3> batched_matmul_output_shape(const Shape3& lhs, const Shape3& rhs) {
  const std::uint64_t b1 = lhs[0];
  const std::uint64_t b2 = rhs[0];
  const bool batches_agree = b1 == b2 || (b1 == 1 && b2 != 0) || (b2 == 1 && b1 != 0);
  if (lhs[2] != rhs[1] || !batches_agree)
    return fail(
        Dispatch{fmt::format("batched matmul shape mismatch: lhs {}, rhs {}", shape_text(lhs), shape_text(rhs))});
  return Shape3{b1 > b2 ? b1 : b2, lhs[1], rhs[2]};
}

AccelResult<Shape2> kron_output_shape(const Shape2& lhs, const Shape2& rhs) {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  if (__builtin_mul_overflow(lhs[0], rhs[0], &rows))
    return fail(Dispatch{fmt::format("Kronecker row count overflows usize: {} * {}", lhs[0], rhs[0])});
  if (__builtin_mul_overflow(lhs[1], rhs[1], &cols))
    return fail(Dispatch{fmt::format("Kronecker column count overflows usize: {} * {}", lhs[1], rhs[1])});
  return Shape2{rows, cols};
}

AccelResult<void> require_same_devices(const WebgpuDeviceContext& ctx, std::string_view name, const WgpuBuffer& lhs,
                                       const WgpuBuffer& rhs, const WgpuBuffer& out) {
  if (auto r = operations::require_same_device(ctx, lhs, fmt::format("{} lhs", name)); !r) return r;
  if (auto r = operations::require_same_device(ctx, rhs, fmt::format("{} rhs", name)); !r) return r;
  return operations::require_same_device(ctx, out, fmt::format("{} output", name));
}

AccelResult<void> check_matrix_operands(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                        const WgpuMatrix& out, std::string_view name) {
  if (auto r = require_same_devices(ctx, name, lhs.buffer, rhs.buffer, out.buffer); !r) return r;
  if (operations::buffers_alias(out.buffer, lhs.buffer) || operations::buffers_alias(out.buffer, rhs.buffer))
    return fail(Dispatch{"output buffer must not alias either input buffer"});
  for (const WgpuMatrix* m : {&lhs, &rhs, &out})
    if (auto r = check_in_storage(m->layout, m->buffer); !r) return r;
  if (nusk::layout2_has_zero_stride_alias(out.layout))
    return fail(Dispatch{fmt::format("{} output layout must not contain zero-stride aliasing", name)});
  return {};
}

AccelResult<WorkgroupGrid> tile_grid(const WebgpuDeviceContext& ctx, std::uint64_t rows, std::uint64_t cols,
                                     std::string_view name_x, std::string_view name_y, std::uint64_t row_edge,
                                     std::uint64_t col_edge) {
  auto x = narrow_to_u32(cols / col_edge + (cols % col_edge != 0 ? 1 : 0), name_x);
  if (!x) return fail(std::move(x.error()));
  auto y = narrow_to_u32(rows / row_edge + (rows % row_edge != 0 ? 1 : 0), name_y);
  if (!y) return fail(std::move(y.error()));
  const std::uint32_t max = infrastructure::device_limits(ctx).maxComputeWorkgroupsPerDimension;
  if (*x <= max && *y <= max) return WorkgroupGrid{*x, *y, *x * *y};
  const std::uint64_t tiles = std::uint64_t{*x} * *y;
  if (tiles > UINT32_MAX)
    return fail(Dispatch{fmt::format("workgroup count {} exceeds the {} x {} dispatch grid", tiles, max, max)});
  return infrastructure::fold_workgroups(static_cast<std::uint32_t>(tiles), max);
}

AccelResult<WgpuMatrix> webgpu_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs) {
  auto shape = matmul_output_shape(lhs.layout.shape, rhs.layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  auto out = alloc_c_contiguous<2>(ctx, *shape);
  if (!out) return fail(std::move(out.error()));
  WgpuMatrix result{std::move(out->first), out->second};
  if (auto r = webgpu_matmul_into(ctx, lhs, rhs, result); !r) return fail(std::move(r.error()));
  return result;
}

AccelResult<void> webgpu_matmul_into(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                     const WgpuMatrix& out) {
  auto shape = matmul_output_shape(lhs.layout.shape, rhs.layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  if (out.layout.shape != *shape)
    return fail(Dispatch{fmt::format("matmul dimension mismatch: lhs {}, rhs {}, out {}", shape_text(lhs.layout.shape),
                                     shape_text(rhs.layout.shape), shape_text(out.layout.shape))});
  if (auto r = check_matrix_operands(ctx, lhs, rhs, out, "matmul"); !r) return r;
  const auto [m, n] = *shape;
  if (m == 0 || n == 0 || lhs.layout.shape[1] == 0) {
    // An empty inner dimension leaves the output as the caller made it (zeros).
    return {};
  }
  ProductPlan plan;
  if (auto r = append_product_passes(ctx, lhs, rhs, out, {}, 0, {"matmul workgroup_x", "matmul workgroup_y"}, plan);
      !r)
    return r;
  run_product_passes(ctx, kMatmulLabel, kMatmulLabel, plan);
  return {};
}

AccelResult<WgpuMatrixBatch> webgpu_batched_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrixBatch& lhs,
                                                   const WgpuMatrixBatch& rhs) {
  auto shape = batched_matmul_output_shape(lhs.layout.shape, rhs.layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  auto allocated = alloc_c_contiguous<3>(ctx, *shape);
  if (!allocated) return fail(std::move(allocated.error()));
  WgpuMatrixBatch out{std::move(allocated->first), allocated->second};

  const auto [batches, m, n] = *shape;
  const std::uint64_t k = lhs.layout.shape[2];
  auto batch_fits = [&](std::uint64_t b) { return b == batches || b == 1; };
  if (!batch_fits(lhs.layout.shape[0]) || !batch_fits(rhs.layout.shape[0]) || rhs.layout.shape[1] != k ||
      out.layout.shape != *shape)
    return fail(
        Dispatch{fmt::format("batched matmul shape mismatch: lhs {}, rhs {}, out {}", shape_text(lhs.layout.shape),
                             shape_text(rhs.layout.shape), shape_text(out.layout.shape))});
  if (auto r = require_same_devices(ctx, "batched matmul", lhs.buffer, rhs.buffer, out.buffer); !r)
    return fail(std::move(r.error()));
  for (const WgpuMatrixBatch* b : std::array<const WgpuMatrixBatch*, 3>{&lhs, &rhs, &out})
    if (auto r = check_in_storage(b->layout, b->buffer); !r) return fail(std::move(r.error()));
  if (batches == 0 || k == 0 || m == 0 || n == 0) return out;

  const std::int64_t lhs_batch_stride = lhs.layout.shape[0] == 1 ? 0 : lhs.layout.strides[0];
  const std::int64_t rhs_batch_stride = rhs.layout.shape[0] == 1 ? 0 : rhs.layout.strides[0];
  const std::int64_t out_batch_stride = out.layout.strides[0];
  // Every item is checked as a product of its own before anything is planned: a
  // failing item leaves nothing submitted.
  for (std::uint64_t i = 0; i < batches; ++i) {
    const WgpuMatrix item_lhs{lhs.buffer, batch_item(lhs.layout, lhs_batch_stride, i)};
    const WgpuMatrix item_rhs{rhs.buffer, batch_item(rhs.layout, rhs_batch_stride, i)};
    const WgpuMatrix item_out{out.buffer, batch_item(out.layout, out_batch_stride, i)};
    for (const WgpuMatrix* view : {&item_lhs, &item_rhs, &item_out})
      if (auto r = check_in_storage(view->layout, view->buffer); !r) return fail(std::move(r.error()));
    if (nusk::layout2_has_zero_stride_alias(item_out.layout))
      return fail(Dispatch{"matmul output layout must not contain zero-stride aliasing"});
    for (const WgpuMatrix* view : {&item_lhs, &item_rhs, &item_out})
      if (auto block = infrastructure::to_gpu_matrix_layout(view->layout); !block)
        return fail(std::move(block.error()));
  }
  ProductPlan plan;
  const ProductItems items{batches, lhs_batch_stride, rhs_batch_stride, out_batch_stride};
  if (auto r = append_product_passes(ctx, WgpuMatrix{lhs.buffer, batch_item(lhs.layout, lhs_batch_stride, 0)},
                                     WgpuMatrix{rhs.buffer, batch_item(rhs.layout, rhs_batch_stride, 0)},
                                     WgpuMatrix{out.buffer, batch_item(out.layout, out_batch_stride, 0)}, items, 0,
                                     {"batched_matmul workgroup_x", "batched_matmul workgroup_y"}, plan);
      !r)
    return fail(std::move(r.error()));
  run_product_passes(ctx, kBatchedEncoderLabel, kBatchedPassLabel, plan);
  return out;
}

AccelResult<WgpuMatrix> webgpu_kron(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs) {
  auto shape = kron_output_shape(lhs.layout.shape, rhs.layout.shape);
  if (!shape) return fail(std::move(shape.error()));
  auto allocated = alloc_c_contiguous<2>(ctx, *shape);
  if (!allocated) return fail(std::move(allocated.error()));
  WgpuMatrix out{std::move(allocated->first), allocated->second};

  auto expected = kron_output_shape(lhs.layout.shape, rhs.layout.shape);
  if (!expected) return fail(std::move(expected.error()));
  if (out.layout.shape != *expected)
    return fail(
        Dispatch{fmt::format("Kronecker output shape mismatch: lhs {}, rhs {}, out {}", shape_text(lhs.layout.shape),
                             shape_text(rhs.layout.shape), shape_text(out.layout.shape))});
  if (auto r = check_matrix_operands(ctx, lhs, rhs, out, "Kronecker"); !r) return fail(std::move(r.error()));
  const auto [rows, cols] = *shape;
  if (rows == 0 || cols == 0) return out;

  if (auto r = run_dense_kernel(ctx, kron_pipeline, kKronLabel, lhs, rhs, out,
                                {"Kronecker workgroups x", "Kronecker workgroups y"});
      !r)
    return fail(std::move(r.error()));
  return out;
}

}  // namespace dravent_wgpu::application
