/*
 * Multiplies f32 matrices on the GPU, one pair at a time or in batches, with tiled kernels that
 * add the terms in a fixed order. cuda_matmul writes into the caller's buffer, cuda_matmul_2d
 * allocates an output and calls it, and cuda_batched_matmul allocates its own output and lets a
 * batch of one stand for every item. Shapes and storage are validated first, then the layouts are
 * narrowed, and only then is the choice made between cuda_split_product and the kernel. That order
 * matters because the kernels never see the buffers' lengths.
 */
#include "dravent_cuda/application/linalg/matmul.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/stop.hpp"
#include "dravent_cuda/application/linalg/split_product.hpp"
#include "nusk/array.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;

// Offsets in signed 32-bit arithmetic: the operation has refused operands whose
// reachable offsets leave it. Each output sums k in blocks of 16 tiles (256 terms)
// whose partial sums are added in order into the sum of their slice of 65,536 terms,
// and the slices' sums into the total: the rounding grows with 256 + k/256 terms
// instead of k, and the order is the WebGPU backend's (its passes take k in the same
// slices). Each term is rounded before it is added, as the WebGPU kernels do, so both
// backends give the same bits. Every thread takes part in every tile and both
// barriers; entries beyond k are staged as 0. The grid's y dimension stops at 65,535
// blocks, so each block walks the row tiles blockIdx.y, blockIdx.y + gridDim.y, ...;
// the walk is the same for every thread of a block, so the barriers stay uniform.
// The fixed order of a product's sums, shared by the plain and batched kernels: after
// tile t of `tiles`, a finished block of 16 tiles goes into its slice's sum, and a
// finished slice of 4,096 tiles into the total.
constexpr std::string_view kMatmulFoldSums = R"(
__device__ inline void fold_sums(unsigned int t, unsigned int tiles, float& partial, float& slice, float& total) {
  if ((t & 15u) == 15u || t + 1u == tiles) {
    slice += partial;
    partial = 0;
  }
  if ((t & 4095u) == 4095u || t + 1u == tiles) {
    total += slice;
    slice = 0;
  }
}
)";

// The first barrier ends the staging, so no thread reads a shared entry before it is written; the
// second ends the reading, so the next tile cannot overwrite entries still in use. With k = 20
// there are two tiles, and the last 12 columns of A_shared and rows of B_shared in the second are
// staged as 0. With k = 0 the tile loop is skipped and each output element is written as 0. Hole
// {0} must define product_step and hole {2} defines fold_sums, so both stand before the kernel.
constexpr std::string_view kMatmulKernelTemplate = R"({0}{2}
struct MatrixLayout {
  unsigned int shape[2];
  int strides[2];
  unsigned int offset;
};
extern "C" __global__ void matmul_kernel(const {1}* a, const {1}* b, {1}* c, MatrixLayout a_layout,
                                         MatrixLayout b_layout, MatrixLayout c_layout) {
  __shared__ {1} A_shared[16][16];
  __shared__ {1} B_shared[16][16];
  unsigned int col = blockIdx.x * 16u + threadIdx.x;
  unsigned int local_row = threadIdx.y;
  unsigned int local_col = threadIdx.x;
  unsigned int m = a_layout.shape[0];
  unsigned int k = a_layout.shape[1];
  unsigned int n = b_layout.shape[1];
  unsigned int num_tiles = k / 16u + (k % 16u != 0u ? 1u : 0u);
  unsigned int row_tiles = m / 16u + (m % 16u != 0u ? 1u : 0u);
  for (unsigned int row_tile = blockIdx.y; row_tile < row_tiles; row_tile += gridDim.y) {
  unsigned int row = row_tile * 16u + threadIdx.y;
  {1} total = 0;
  {1} slice = 0;
  {1} partial = 0;
  for (unsigned int t = 0u; t < num_tiles; ++t) {
    unsigned int col_a = t * 16u + local_col;
    if (row < m && col_a < k) {
      A_shared[local_row][local_col] =
          a[(int)a_layout.offset + (int)row * a_layout.strides[0] + (int)col_a * a_layout.strides[1]];
    } else {
      A_shared[local_row][local_col] = 0;
    }
    unsigned int row_b = t * 16u + local_row;
    if (row_b < k && col < n) {
      B_shared[local_row][local_col] =
          b[(int)b_layout.offset + (int)row_b * b_layout.strides[0] + (int)col * b_layout.strides[1]];
    } else {
      B_shared[local_row][local_col] = 0;
    }
    __syncthreads();
    // Threads outside the output only stage and wait: a thin product leaves most idle.
    if (row < m && col < n) {
      for (unsigned int i = 0u; i < 16u; ++i)
        partial = product_step(partial, A_shared[local_row][i], B_shared[i][local_col]);
    }
    __syncthreads();
    fold_sums(t, num_tiles, partial, slice, total);
  }
  if (row < m && col < n) {
    c[(int)c_layout.offset + (int)row * c_layout.strides[0] + (int)col * c_layout.strides[1]] = total;
  }
  }
}
)";

// The same tiles and row-tile walk with 64-bit offsets: each item's base is its batch
// index times the operand's batch stride (0 for a broadcast operand).
constexpr std::string_view kBatchedMatmulKernelTemplate = R"({0}{2}
struct MatrixLayout {
  unsigned int shape[2];
  int strides[2];
  unsigned int offset;
};
extern "C" __global__ void batched_matmul_kernel(const {1}* a, const {1}* b, {1}* c, MatrixLayout a_layout,
                                                 MatrixLayout b_layout, MatrixLayout c_layout,
                                                 long long a_batch_stride, long long b_batch_stride,
                                                 long long c_batch_stride, unsigned int batch_offset) {
  __shared__ {1} A_shared[16][16];
  __shared__ {1} B_shared[16][16];
  unsigned int batch_idx = batch_offset + blockIdx.z;
  long long a_base = (long long)batch_idx * a_batch_stride + (long long)a_layout.offset;
  long long b_base = (long long)batch_idx * b_batch_stride + (long long)b_layout.offset;
  long long c_base = (long long)batch_idx * c_batch_stride + (long long)c_layout.offset;
  unsigned int col = blockIdx.x * 16u + threadIdx.x;
  unsigned int local_row = threadIdx.y;
  unsigned int local_col = threadIdx.x;
  unsigned int m = a_layout.shape[0];
  unsigned int k = a_layout.shape[1];
  unsigned int n = b_layout.shape[1];
  unsigned int num_tiles = k / 16u + (k % 16u != 0u ? 1u : 0u);
  unsigned int row_tiles = m / 16u + (m % 16u != 0u ? 1u : 0u);
  for (unsigned int row_tile = blockIdx.y; row_tile < row_tiles; row_tile += gridDim.y) {
  unsigned int row = row_tile * 16u + threadIdx.y;
  {1} total = 0;
  {1} slice = 0;
  {1} partial = 0;
  for (unsigned int t = 0u; t < num_tiles; ++t) {
    unsigned int col_a = t * 16u + local_col;
    if (row < m && col_a < k) {
      A_shared[local_row][local_col] = a[a_base + (long long)row * a_layout.strides[0] +
                                         (long long)col_a * a_layout.strides[1]];
    } else {
      A_shared[local_row][local_col] = 0;
    }
    unsigned int row_b = t * 16u + local_row;
    if (row_b < k && col < n) {
      B_shared[local_row][local_col] = b[b_base + (long long)row_b * b_layout.strides[0] +
                                         (long long)col * b_layout.strides[1]];
    } else {
      B_shared[local_row][local_col] = 0;
    }
    __syncthreads();
    // Threads outside the output only stage and wait: a thin product leaves most idle.
    if (row < m && col < n) {
      for (unsigned int i = 0u; i < 16u; ++i)
        partial = product_step(partial, A_shared[local_row][i], B_shared[i][local_col]);
    }
    __syncthreads();
    fold_sums(t, num_tiles, partial, slice, total);
  }
  if (row < m && col < n) {
    c[c_base + (long long)row * c_layout.strides[0] + (long long)col * c_layout.strides[1]] = total;
  }
  }
}
)";

namespace {

std::string shape_text(std::span<const std::uint64_t> shape) { return base::format_list(shape); }

AcceleratorError alias_either_error() { return Dispatch{"output buffer must not alias either input buffer"}; }

// Accepts 2-D and 3-D layouts alike and turns a layout error into the accelerator's error type, so
// callers can pass it on as it is.
AccelResult<void> check_in_storage(const auto& layout, std::uint64_t len) {
  if (auto r = nusk::check_layout_in_storage(layout, len); !r) return fail(layout_rejected_error(r.error()));
  return {};
}

}  // namespace

// Converts extents and offset to unsigned 32 bits and strides to signed 32 bits, stopping at the
// first field that does not fit. A passing result says nothing about their combination: the offset
// of the last element may still leave 32 bits, which is why cuda_matmul also calls
// require_i32_reach.
AccelResult<MatrixLayout> narrow_matrix_meta(const nusk::Layout2& layout) {
  MatrixLayout meta{};
  for (std::size_t d = 0; d < 2; ++d) {
    auto extent = narrow_to_u32(layout.shape[d], "dimension");
    if (!extent) return fail(std::move(extent.error()));
    meta.shape[d] = *extent;
  }
  for (std::size_t d = 0; d < 2; ++d) {
    auto stride = narrow_to_i32(layout.strides[d], "stride");
    if (!stride) return fail(std::move(stride.error()));
    meta.strides[d] = *stride;
  }
  auto offset = narrow_to_u32(layout.offset, "offset");
  if (!offset) return fail(std::move(offset.error()));
  meta.offset = *offset;
  return meta;
}

// The output is overwritten, not added to. The operands a and b may be the same buffer, since only
// overlap with c is refused. The checks come before any launch, so a call they refuse leaves c as
// it was.
AccelResult<void> cuda_matmul(const CudaDevice& device, const F32Buffer& a, const nusk::Layout2& a_layout,
                              const F32Buffer& b, const nusk::Layout2& b_layout, const F32Buffer& c,
                              const nusk::Layout2& c_layout) {
  const auto [m, k] = a_layout.shape;
  const auto [k2, n] = b_layout.shape;
  // All three shapes must fit: a 2 x 3 by 3 x 4 product needs a 2 x 4 output, and the kernel takes
  // its extents from a and b without looking at c_layout.shape.
  if (k != k2 || c_layout.shape[0] != m || c_layout.shape[1] != n)
    return fail(Dispatch{fmt::format("matmul dimension mismatch: lhs {0}, rhs {1}, out {2}",
                                     shape_text(a_layout.shape), shape_text(b_layout.shape),
                                     shape_text(c_layout.shape))});
  if (addresses_alias(a.ptr, c.ptr) || addresses_alias(b.ptr, c.ptr)) return fail(alias_either_error());
  if (auto r = check_in_storage(a_layout, a.len); !r) return r;
  if (auto r = check_in_storage(b_layout, b.len); !r) return r;
  if (auto r = check_in_storage(c_layout, c.len); !r) return r;
  if (nusk::layout2_has_zero_stride_alias(c_layout))
    return fail(Dispatch{"matmul output layout must not contain zero-stride aliasing"});
  // An inner extent of 0 does not return here: the sum over no terms is 0, and c must still be
  // filled with zeros.
  if (m == 0 || n == 0) return {};

  // The narrowing runs before the choice of route, so its limits apply to cuda_split_product as
  // well.
  auto a_meta = narrow_matrix_meta(a_layout);
  if (!a_meta) return fail(std::move(a_meta.error()));
  auto b_meta = narrow_matrix_meta(b_layout);
  if (!b_meta) return fail(std::move(b_meta.error()));
  auto c_meta = narrow_matrix_meta(c_layout);
  if (!c_meta) return fail(std::move(c_meta.error()));
  // The plain kernel adds offsets in signed 32 bits. An offset of 2,147,483,000 fits on its own,
  // but 1,000 contiguous elements from there end at 2,147,483,999, past 2,147,483,647.
  if (auto r = require_i32_reach(a_layout, "lhs reachable offset"); !r) return r;
  if (auto r = require_i32_reach(b_layout, "rhs reachable offset"); !r) return r;
  if (auto r = require_i32_reach(c_layout, "output reachable offset"); !r) return r;

  // Batch stride 0 serves because this product has a single item. The strides come from the
  // original layouts, not the narrowed copies.
  const auto operand = [](const nusk::Layout2& l) {
    return SplitOperand{static_cast<std::int64_t>(l.offset), {l.strides[0], l.strides[1]}, 0};
  };
  // The extents go in as batch, m, n, k, with the inner extent last, unlike the m, k, n order in
  // which the shapes are read.
  const SplitProduct split{1, m, n, k, operand(a_layout), operand(b_layout), operand(c_layout)};
  if (split_product_pays(device, split)) return cuda_split_product(device, a.ptr, b.ptr, c.ptr, split);

  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Matmul, infrastructure::kernel_ids::kMatmul),
                             "matmul_kernel", kMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums});
  if (!kernel) return fail(std::move(kernel.error()));
  // The grid follows the output only: m = 40 and n = 20 need 3 x 2 blocks. The inner extent adds
  // tiles to each thread's loop, not blocks.
  return launch(device, **kernel, folded_tile_config(m, n), a.ptr, b.ptr, c.ptr, *a_meta, *b_meta, *c_meta);
}

AccelResult<F32Buffer> cuda_matmul_2d(const CudaDevice& device, const F32Buffer& a, const nusk::Layout2& a_layout,
                                      const F32Buffer& b, const nusk::Layout2& b_layout) {
  // Tested before the allocation, so a mismatch allocates nothing.
  if (a_layout.shape[1] != b_layout.shape[0])
    return fail(Dispatch{fmt::format("matmul dimension mismatch: lhs {0}, rhs {1}", shape_text(a_layout.shape),
                                     shape_text(b_layout.shape))});
  const std::uint64_t m = a_layout.shape[0];
  const std::uint64_t n = b_layout.shape[1];
  auto c_layout = c_contiguous2(m, n);
  if (!c_layout) return fail(std::move(c_layout.error()));
  auto count = element_count(m, n);
  if (!count) return fail(std::move(count.error()));
  auto c = infrastructure::cuda_alloc_f32(device, *count);
  if (!c) return c;
  if (auto r = cuda_matmul(device, a, a_layout, b, b_layout, *c, *c_layout); !r) return fail(std::move(r.error()));
  return c;
}

// The returned buffer is C-contiguous with shape [batch, m, n]. The output is allocated here, so
// unlike cuda_matmul there is no alias test.
AccelResult<F32Buffer> cuda_batched_matmul(const CudaDevice& device, const F32Buffer& a,
                                           const nusk::Layout3& a_layout, const F32Buffer& b,
                                           const nusk::Layout3& b_layout) {
  const auto [ba, m, k] = a_layout.shape;
  const auto [bb, k2, n] = b_layout.shape;
  // Batch counts must be equal or one of them 1: 3 with 1 runs as 3, 3 with 2 is refused, and 0
  // passes only with 0.
  if (k != k2 || (ba != bb && std::min(ba, bb) != 1))
    return fail(Dispatch{fmt::format("batched matmul shape mismatch: lhs {0}, rhs {1}", shape_text(a_layout.shape),
                                     shape_text(b_layout.shape))});
  const std::uint64_t batch = std::max(ba, bb);
  auto out_layout = nusk::layout3_c_contiguous({batch, m, n});
  if (!out_layout) return fail(layout_rejected_error(std::move(out_layout.error())));
  auto count = nusk::checked_shape_product(out_layout->shape);
  if (!count) return fail(layout_rejected_error(std::move(count.error())));
  auto out = infrastructure::cuda_alloc_f32(device, *count);
  if (!out) return out;
  if (auto r = check_in_storage(a_layout, a.len); !r) return fail(std::move(r.error()));
  if (auto r = check_in_storage(b_layout, b.len); !r) return fail(std::move(r.error()));
  if (auto r = check_in_storage(*out_layout, out->len); !r) return fail(std::move(r.error()));
  // Comes after the storage checks, so a bad layout is reported even for an empty result. An inner
  // extent of 0 goes on, and the kernel writes zeros.
  if (batch == 0 || m == 0 || n == 0) return out;

  // Stride 0 makes every batch index land on the single item. With 1 against 5, items 0 to 4 of
  // the output all read the same matrix from that operand.
  const std::int64_t a_batch_stride = ba == 1 ? 0 : a_layout.strides[0];
  const std::int64_t b_batch_stride = bb == 1 ? 0 : b_layout.strides[0];
  const std::int64_t c_batch_stride = out_layout->strides[0];
  // Drops the batch axis but keeps the parent's offset, because the kernel adds batch index times
  // batch stride itself. A failure goes to base::stop_with as a broken invariant, not back to the
  // caller, so this must run only on layouts that passed the checks above.
  const auto item = [](const nusk::Layout3& l, std::uint64_t rows, std::uint64_t cols) {
    auto layout = nusk::layout2_new({rows, cols}, {l.strides[1], l.strides[2]}, l.offset);
    if (!layout) base::stop_with("invariant: submatrix layout derives from a validated parent", layout.error());
    return *layout;
  };
  // No i32 reach test follows, unlike in cuda_matmul, because this kernel computes offsets in 64
  // bits.
  auto a_meta = narrow_matrix_meta(item(a_layout, m, k));
  if (!a_meta) return fail(std::move(a_meta.error()));
  auto b_meta = narrow_matrix_meta(item(b_layout, k, n));
  if (!b_meta) return fail(std::move(b_meta.error()));
  auto c_meta = narrow_matrix_meta(item(*out_layout, m, n));
  if (!c_meta) return fail(std::move(c_meta.error()));
  // The kernel's batch index is 32-bit.
  if (auto r = narrow_to_u32(batch, "batch count"); !r) return fail(std::move(r.error()));

  const auto operand = [](const nusk::Layout3& l, std::int64_t batch_stride) {
    return SplitOperand{static_cast<std::int64_t>(l.offset), {l.strides[1], l.strides[2]}, batch_stride};
  };
  const SplitProduct split{batch,
                           m,
                           n,
                           k,
                           operand(a_layout, a_batch_stride),
                           operand(b_layout, b_batch_stride),
                           operand(*out_layout, c_batch_stride)};
  // The split route takes the whole batch in one call; the slicing below belongs to the kernel
  // route.
  if (split_product_pays(device, split)) {
    if (auto r = cuda_split_product(device, a.ptr, b.ptr, out->ptr, split); !r) return fail(std::move(r.error()));
    return out;
  }

  auto kernel = fetch_kernel(device,
                             KernelKey::with_identity(KernelKind::BatchedMatmul, infrastructure::kernel_ids::kBatchedMatmul),
                             "batched_matmul_kernel", kBatchedMatmulKernelTemplate, {kSeparateProductStep, "float", kMatmulFoldSums});
  if (!kernel) return fail(std::move(kernel.error()));
  // Batch items map to the grid's z dimension, whose depth is limited, so a large batch takes
  // several launches. With a limit of L, a batch of 2L + 3 runs as L, L and 3 items starting at 0,
  // L and 2L.
  for (std::uint64_t done = 0; done < batch;) {
    const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch - done, kMaxBatchSlice));
    // The last argument is the first item of this slice, which the kernel adds to blockIdx.z. The
    // cast loses nothing, since done stays below a batch count already shown to fit in 32 bits. A
    // failed launch ends the loop with its error, even if earlier slices were launched.
    if (auto r = launch(device, **kernel, folded_tile_config(m, n, chunk), a.ptr, b.ptr, out->ptr, *a_meta, *b_meta,
                        *c_meta, a_batch_stride, b_batch_stride, c_batch_stride, static_cast<std::uint32_t>(done));
        !r)
      return fail(std::move(r.error()));
    done += chunk;
  }
  return out;
}

}  // namespace dravent_cuda::application::linalg
