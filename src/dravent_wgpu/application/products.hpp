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

// One pass of the matrix product: the layouts of its operands' slices in uniform
// leases (the output's carrying the pass's mode), its workgroups and its tile.
struct ProductPass {
  std::array<infrastructure::BufferLease, 3> layouts;
  WorkgroupGrid grid;
  MatmulTile tile;
};

// Appends the passes of out (mode)= lhs · rhs: the inner dimension in slices of 65,536,
// the first slice with `mode` (0 overwrites; kTileModeSubtract, kTileModeLower as in
// product_kernels.hpp), later slices adding to the output (or subtracting, for a
// subtracting mode). The layouts must fit their buffers (checked by the caller). On
// failure nothing is appended.
AccelResult<void> append_product_passes(const WebgpuDeviceContext& ctx, const nusk::Layout2& lhs,
                                        const nusk::Layout2& rhs, const nusk::Layout2& out, std::uint32_t mode,
                                        GridNames names, std::vector<ProductPass>& passes);
// Records the passes, in order, into an open encoder, each with the pipeline of its
// tile, all bound to (a, b, out); the leases must stay alive until the encoder is
// submitted.
void record_product_passes(const WebgpuDeviceContext& ctx, WGPUCommandEncoder encoder, std::string_view pass_label,
                           const WgpuBuffer& a, const WgpuBuffer& b, const WgpuBuffer& out,
                           const std::vector<ProductPass>& passes);

// lhs · rhs into a new C-contiguous [m, n] buffer.
AccelResult<WgpuMatrix> webgpu_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs);
// lhs · rhs written through out's layout; out must have the product's shape and must
// not share a buffer with either input. Nothing is dispatched when m, n or k is 0.
// The inner dimension goes in slices of 65,536, one pass each in one submission, the
// later ones adding to the output; from k = 2^32 − 15, whose tile count would wrap in
// the kernel, `Dispatch` "matmul inner dimension {k} exceeds the kernel's u32 tile
// range". The batched product slices each item the same way.
AccelResult<void> webgpu_matmul_into(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs,
                                     const WgpuMatrix& out);
// One product per batch item (a batch of 1 is broadcast), all passes in one encoder
// and one submission, into a new C-contiguous [batch, m, n] buffer.
AccelResult<WgpuMatrixBatch> webgpu_batched_matmul(const WebgpuDeviceContext& ctx, const WgpuMatrixBatch& lhs,
                                                   const WgpuMatrixBatch& rhs);
// lhs ⊗ rhs into a new C-contiguous [m1·m2, n1·n2] buffer.
AccelResult<WgpuMatrix> webgpu_kron(const WebgpuDeviceContext& ctx, const WgpuMatrix& lhs, const WgpuMatrix& rhs);

}  // namespace dravent_wgpu::application
