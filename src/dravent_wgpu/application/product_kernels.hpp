#pragma once
// WGSL templates and pipeline getters of the product kernels: the tiled dense matrix
// product, the Kronecker product, the identity fill, and the CSR sparse products
// (sparse × strided dense, sparse × contiguous dense, sparse × vector).
//
// The 16 × 16 kernels take their tile from a linear workgroup index
// (workgroup_id.y · num_workgroups.x + workgroup_id.x): dispatched as the plain
// ⌈cols/16⌉ × ⌈rows/16⌉ grid that index is the usual (x, y) tile, and when the grid
// exceeds the device's per-dimension limit the same tiles can be dispatched folded.
// A workgroup past the last tile leaves as a whole, never lane by lane, so the
// barriers of the matrix product stay in uniform control flow. The sparse kernels are
// one-dimensional with the same fold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dravent_core/domain/sparse_blocking.hpp"
#include "dravent_wgpu/application/pipeline.hpp"

namespace dravent_wgpu::application {

inline constexpr std::string_view kMatmulLabel = "dravent-matmul";
inline constexpr std::string_view kMatmulBlocksLabel = "dravent-matmul-blocks";
inline constexpr std::string_view kMatmulCombineLabel = "dravent-matmul-combine";
inline constexpr std::string_view kKronLabel = "dravent-kron";
inline constexpr std::string_view kMatrixIdentityLabel = "dravent-matrix-identity";
inline constexpr std::string_view kSpmmLabel = "dravent-spmm";
inline constexpr std::string_view kSpmmDenseRhsLabel = "dravent-spmm-dense-rhs";
inline constexpr std::string_view kSpmvLabel = "dravent-spmv";
inline constexpr std::string_view kSparseCombineLabel = "dravent-sparse-combine";

// The output block one workgroup of the matrix product covers: 16 × 16 lanes with
// rows_per_lane × cols_per_lane outputs each, 4 or 1 (64 × 64 for large outputs), and
// the modes of its output (the `mode` word of the output's layout uniform).
struct MatmulTile {
  std::uint32_t rows_per_lane = 4;
  std::uint32_t cols_per_lane = 4;
  // Runs of 256-term blocks side by side, each block's sums stored on their own.
  bool runs = false;
  std::uint32_t rows() const { return 16 * rows_per_lane; }
  std::uint32_t cols() const { return 16 * cols_per_lane; }
  bool operator==(const MatmulTile&) const = default;
};
inline constexpr std::uint32_t kMatmulTile = 64;  // the large tile's edge
inline constexpr std::uint32_t kTileModeAdd = 1;       // c += a·b (a later slice of the inner dimension)
inline constexpr std::uint32_t kTileModeSubtract = 2;  // c -= a·b (the factorisations' updates)
inline constexpr std::uint32_t kTileModeLower = 4;     // only c's tiles and entries with col <= row

// Formatted kernel texts: element type "f32", zero literal "0.0".
std::string matmul_wgsl(MatmulTile tile = {});
// The tile of an m × n output: 4 rows (columns) per lane where the output has more than
// 16 of them, 1 otherwise; the lower-triangle mode takes a square tile from m.
MatmulTile matmul_tile_for(std::uint64_t m, std::uint64_t n, bool lower);
// The small-output product (a lane per group of R × C outputs and 256-term block of
// the inner dimension) and the pass that adds up block sums, its own or the tile's.
std::string matmul_blocks_wgsl(MatmulTile tile);
std::string matmul_combine_wgsl();
// The lane group of the small-output product: 4 rows (columns) where there are more than 1.
MatmulTile matmul_blocks_tile_for(std::uint64_t m, std::uint64_t n);
std::string kron_wgsl();
std::string matrix_identity_wgsl();
std::string spmm_wgsl(std::uint32_t workgroup_size);
std::string spmm_dense_rhs_wgsl(std::uint32_t workgroup_size);
std::string spmv_wgsl(std::uint32_t workgroup_size);
std::string sparse_combine_wgsl(std::uint32_t workgroup_size);

// The Kronecker and identity kernels are keyed with the tile edge 16, the matrix
// product by its tile (rows · 256 + cols, plus 65,536 for runs of blocks); the plain
// and batched products and the factorisations' updates share the matmul pipelines.
SharedPipeline matmul_pipeline(const WebgpuDeviceContext& ctx, MatmulTile tile = {});
SharedPipeline matmul_blocks_pipeline(const WebgpuDeviceContext& ctx, MatmulTile tile);
SharedPipeline matmul_combine_pipeline(const WebgpuDeviceContext& ctx);
SharedPipeline kron_pipeline(const WebgpuDeviceContext& ctx);
// Fallible: a compilation failure is `Dispatch` "dravent-matrix-identity compilation
// failed: <text>".
AccelResult<SharedPipeline> build_matrix_identity_pipeline(const WebgpuDeviceContext& ctx);
// Sparse kernels are keyed with their workgroup size.
SharedPipeline spmm_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline spmm_dense_rhs_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline spmv_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);
SharedPipeline sparse_combine_pipeline(const WebgpuDeviceContext& ctx, std::uint32_t workgroup_size);

// Segments and blocks of the sparse kernels: the order of dravent_core's
// sparse_blocking.hpp, which both backends share.
using dravent_core::domain::kSparseBlock;
using dravent_core::domain::kSparseSegment;

// The uniform of the two sparse × dense kernels (40 bytes, no padding).
struct SpmmMeta {
  std::array<std::uint32_t, 2> matrix_shape{};  // rows, cols of the sparse matrix
  std::array<std::uint32_t, 2> b_shape{};       // rows, cols of the dense operand
  std::array<std::int32_t, 2> b_strides{};      // read only by "dravent-spmm"
  std::array<std::uint32_t, 2> offsets{};       // dense operand offset, row-pointer start
  std::array<std::uint32_t, 2> segments{};      // entries per segment, segments per row
};
// The uniform of the sparse × vector kernel: x the row-pointer start, y the entries
// per segment, z the segments per row, w zero.
struct SpmvMeta {
  std::array<std::uint32_t, 4> offsets{};
};
std::array<std::byte, 40> spmm_meta_bytes(const SpmmMeta& meta);
// The uniform of "dravent-matmul-combine": items, partials per output, partials per
// slice, zero.
struct MatmulCombineMeta {
  std::uint32_t items = 0;
  std::uint32_t row_len = 0;
  std::uint32_t per_slice = 0;
  std::uint32_t unused = 0;
};
std::array<std::byte, 16> matmul_combine_meta_bytes(const MatmulCombineMeta& meta);
// The uniform of "dravent-sparse-combine": partials per input row, sums per output
// row, partials one invocation adds (the segment), output element count.
struct SparseCombineMeta {
  std::uint32_t row_len = 0;
  std::uint32_t out_row_len = 0;
  std::uint32_t segment = 0;
  std::uint32_t count = 0;
};
std::array<std::byte, 16> spmv_meta_bytes(const SpmvMeta& meta);
std::array<std::byte, 16> sparse_combine_meta_bytes(const SparseCombineMeta& meta);

}  // namespace dravent_wgpu::application
