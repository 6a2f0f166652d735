#pragma once
// Dense products on a WebGPU device: the matrix product of two 2-D operands (into a
// new output or a given one), the batched product of two 3-D operands, and the
// Kronecker product. Operands are read through their strided layouts (transposed or
// offset views need no copy); outputs are new, zero-filled and C-contiguous. Every
// operation records its passes and submits without waiting.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/application/product_kernels.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "nusk/layout.hpp"

namespace dravent_wgpu::application {

using infrastructure::WgpuBuffer;
using infrastructure::WorkgroupGrid;

// A buffer read through a rank-2 layout (shape, element strides, base offset).
struct WgpuMatrix {
  WgpuBuffer buffer;
  nusk::Layout2 layout;
};
// A buffer read through a rank-3 layout [batch, rows, columns].
struct WgpuMatrixBatch {
  WgpuBuffer buffer;
  nusk::Layout3 layout;
};

using Shape2 = std::array<std::uint64_t, 2>;
using Shape3 = std::array<std::uint64_t, 3>;

// [m, k] × [k, n] → [m, n]; `Dispatch` "matmul dimension mismatch: lhs [..], rhs [..]".
AccelResult<Shape2> matmul_output_shape(const Shape2& lhs, const Shape2& rhs);
// [b1, m, k] × [b2, k, n] → [max(b1, b2), m, n] when b1 = b2 or the smaller is 1 (a
// batch of 1 against a batch of 0 is a mismatch); `Dispatch` "batched matmul shape
// mismatch: lhs [..], rhs [..]".
AccelResult<Shape3> batched_matmul_output_shape(const Shape3& lhs, const Shape3& rhs);
// [m1, n1] ⊗ [m2, n2] → [m1·m2, n1·n2]; `Dispatch` "Kronecker row|column count
// overflows usize: a * b".
AccelResult<Shape2> kron_output_shape(const Shape2& lhs, const Shape2& rhs);

// Every buffer was made on this device: `Dispatch` "WGPU <name> lhs|rhs|output buffer
// belongs to a different device" (wgpu-native would bind another device's buffer
// without a word).
AccelResult<void> require_same_devices(const WebgpuDeviceContext& ctx, std::string_view name, const WgpuBuffer& lhs,
                                       const WgpuBuffer& rhs, const WgpuBuffer& out);

// The buffers are this device's (above); the output buffer is neither input ("output
// buffer must not alias either input buffer"); each layout fits its buffer ("layout
// rejected: .."); the output layout has no zero-stride alias ("<name> output layout
// must not contain zero-stride aliasing").
AccelResult<void> check_matrix_operands(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                        const WgpuMatrix& out, std::string_view name);

// The workgroups of a tiled kernel over a rows × cols output: ⌈cols/col_edge⌉ × ⌈rows/row_edge⌉,
// each narrowed to u32 under its name ("<name> <count> exceeds u32 range"). A grid
// beyond the device's per-dimension limit is dispatched as its linear tile count,
// folded; the kernels recover the tile from the linear workgroup index either way.
AccelResult<WorkgroupGrid> tile_grid(const WebgpuDeviceContext& ctx, std::uint64_t rows, std::uint64_t cols,
                                     std::string_view name_x, std::string_view name_y,
                                     std::uint64_t row_edge = kTileEdge, std::uint64_t col_edge = kTileEdge);

// The names of a dense kernel's workgroup counts, for their narrowing errors.
struct GridNames {
  std::string_view x;
  std::string_view y;
};

// The items of a product: their count and each operand's step from one item to the
// next, in elements (0 for an operand broadcast over the items).
struct ProductItems {
  std::uint64_t count = 1;
  std::int64_t a_stride = 0;
  std::int64_t b_stride = 0;
  std::int64_t c_stride = 0;
};

// The dispatches of a product, in order, with the uniforms and partial sums they bind,
// all of which must live until the encoder they are recorded into is submitted.
struct ProductPass {
  SharedPipeline pipeline;
  std::vector<infrastructure::BindEntry> entries;
  WorkgroupGrid grid;
};
struct ProductPlan {
  std::vector<ProductPass> passes;
  std::vector<infrastructure::BufferLease> uniforms;
  std::vector<WgpuBuffer> scratch;
};

// Plans out (mode)= lhs · rhs for every item (item 0 given by the layouts, the others
// `items` strides on), each output summing its inner dimension in blocks of 256 terms
// added in order into slices of 65,536 whose sums meet the output in order: the first
// with `mode` (0 overwrites; kTileModeSubtract, kTileModeLower as in
// product_kernels.hpp), later ones adding (or subtracting, for a subtracting mode).
// Small outputs (per item at most 16 × 16, at most 48 along one side however long the
// other, or up to 56 × 56 and the like, which fill little of a 64 × 64 tile) run a lane
// per group of outputs and block of the inner dimension, their block sums then added
// up in that order by a combine pass. A larger output (but for the lower-triangle
// mode) whose side passes its whole 64-wide tiles by at most 48 is planned in pieces:
// the whole tiles, and the strips past them, which are such small outputs, each piece
// planned as an output of its own. The others run the register-blocked tile over all items in
// one dispatch, one pass per slice, or, where their tiles are too few to fill the
// device, a workgroup per tile and block, combined the same way. The inner dimension
// goes in chunks of whole slices where the block sums would be too many. The same sums
// every way, so the same bits. The layouts must fit their buffers (checked by the
// caller); on failure the plan is to be dropped.
AccelResult<void> append_product_passes(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                        const WgpuMatrix& out, const ProductItems& items, std::uint32_t mode,
                                        GridNames names, ProductPlan& plan);
// Records the plan's passes, in order, into an open encoder.
void record_product_passes(const WebgpuDeviceContext& ctx, WGPUCommandEncoder encoder, std::string_view pass_label,
                           const ProductPlan& plan);

// lhs · rhs into a new C-contiguous [m, n] buffer.
AccelResult<WgpuMatrix> webgpu_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs);
// lhs · rhs written through out's layout; out must have the product's shape and must
// not share a buffer with either input. Nothing is dispatched when m, n or k is 0.
// The inner dimension is summed as append_product_passes says, every pass in one
// submission; from k = 2^32 − 15, whose tile count would wrap in the kernel,
// `Dispatch` "matmul inner dimension {k} exceeds the kernel's u32 tile range". The
// batched product sums each item the same way.
AccelResult<void> webgpu_matmul_into(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                     const WgpuMatrix& out);
// One product per batch item (a batch of 1 is broadcast), every item in the same
// dispatches, into a new C-contiguous [batch, m, n] buffer.
AccelResult<WgpuMatrixBatch> webgpu_batched_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrixBatch& lhs,
                                                   const WgpuMatrixBatch& rhs);
// lhs ⊗ rhs into a new C-contiguous [m1·m2, n1·n2] buffer.
AccelResult<WgpuMatrix> webgpu_kron(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs);

}  // namespace dravent_wgpu::application
