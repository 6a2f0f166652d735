#include "dravent_cuda/application/sparse.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "dravent_core/domain/sparse_blocking.hpp"

namespace dravent_cuda::application {

using namespace dravent_core::domain;
namespace ids = infrastructure::kernel_ids;
using dravent_core::domain::kSparseBlock;
using dravent_core::domain::kSparseSegment;
using dravent_core::domain::sparse_segments;

// Neither kernel checks indices: an uploaded CSR matrix keeps the invariants of the
// validated host matrix (row pointers rise from 0 to nnz, column indices below the
// column count). Holes: {0} element type, {1} segment (sparse_blocking.hpp), {2} the
// blocked sum (sparse_blocked_sum_source).
// One thread per output and segment of its row; with one segment per row it writes
// the output, with several the [outputs, segments] partials.
constexpr std::string_view kSpmvKernelTemplate = R"({2}
extern "C" __global__ void spmv_kernel(const {0}* values, const unsigned int* col_indices,
                                       const unsigned int* row_ptr, const {0}* x, {0}* y, unsigned int nrows,
                                       unsigned int segments) {
  unsigned long long flat = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (flat >= (unsigned long long)nrows * segments) return;
  unsigned int row = (unsigned int)(flat / segments);
  unsigned int seg = (unsigned int)(flat - (unsigned long long)row * segments);
  unsigned int row_end = row_ptr[row + 1u];
  unsigned int begin = row_ptr[row] + seg * {1}u;
  unsigned int end = begin >= row_end ? begin : (row_end - begin > {1}u ? begin + {1}u : row_end);
  struct Term {
    const {0}* values;
    const unsigned int* col_indices;
    const {0}* x;
    __device__ {0} operator()(unsigned int p) const { return values[p] * x[col_indices[p]]; }
  };
  y[flat] = blocked_sum(begin, end, Term{values, col_indices, x});
}
)";

// The dense offsets are formed in int; the operation has refused dense layouts whose
// reachable offsets leave it, and outputs of 2^32 elements or more. Holes and threads
// as for spmv_kernel, one thread per output element and segment.
constexpr std::string_view kSpmmKernelTemplate = R"({2}
struct SpmmMeta {
  unsigned int rows;
  unsigned int cols;
  int b_stride_row;
  int b_stride_col;
  unsigned int b_offset;
  unsigned int segments;
};
extern "C" __global__ void spmm_kernel(SpmmMeta meta, const {0}* values, const unsigned int* col_indices,
                                       const unsigned int* row_ptr, const {0}* b, {0}* c) {
  unsigned long long flat = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int len = meta.rows * meta.cols;
  if (flat >= (unsigned long long)len * meta.segments) return;
  unsigned int out_index = (unsigned int)(flat / meta.segments);
  unsigned int seg = (unsigned int)(flat - (unsigned long long)out_index * meta.segments);
  unsigned int row = out_index / meta.cols;
  unsigned int col = out_index - row * meta.cols;
  unsigned int row_end = row_ptr[row + 1u];
  unsigned int begin = row_ptr[row] + seg * {1}u;
  unsigned int end = begin >= row_end ? begin : (row_end - begin > {1}u ? begin + {1}u : row_end);
  struct Term {
    const SpmmMeta& meta;
    const {0}* values;
    const unsigned int* col_indices;
    const {0}* b;
    unsigned int col;
    __device__ {0} operator()(unsigned int p) const {
      return values[p] * b[(int)meta.b_offset + (int)col_indices[p] * meta.b_stride_row + (int)col * meta.b_stride_col];
    }
  };
  c[flat] = blocked_sum(begin, end, Term{meta, values, col_indices, b, col});
}
)";

// The order every sparse kernel sums its terms in, term(p) for p in [begin, end):
// blocks of {1} terms, each a short running sum, added in order. Hole {0}: element type.
constexpr std::string_view kBlockedSumTemplate = R"(
template <typename Term>
__device__ __forceinline__ {0} blocked_sum(unsigned int begin, unsigned int end, const Term& term) {
  {0} acc = 0;
  for (unsigned int p = begin; p < end;) {
    unsigned int block_end = end - p > {1}u ? p + {1}u : end;
    {0} part = 0;
    for (; p < block_end; ++p) part += term(p);
    acc += part;
  }
  return acc;
}
)";

// Adds up the segment partials: `row_len` per output in, `out_row_len` per output
// out, thread i summing segment i mod out_row_len of its row in the products' order.
constexpr std::string_view kSparseCombineKernelTemplate = R"({2}
extern "C" __global__ void sparse_combine_kernel(const {0}* partials, {0}* sums, unsigned int row_len,
                                                 unsigned int out_row_len, unsigned int count) {
  unsigned int flat = blockIdx.x * blockDim.x + threadIdx.x;
  if (flat >= count) return;
  unsigned int out_row = flat / out_row_len;
  unsigned int seg = flat - out_row * out_row_len;
  unsigned int row_begin = out_row * row_len;
  unsigned int begin = row_begin + seg * {1}u;
  unsigned int end = row_len - seg * {1}u > {1}u ? begin + {1}u : row_begin + row_len;
  struct Term {
    const {0}* partials;
    __device__ {0} operator()(unsigned int p) const { return partials[p]; }
  };
  sums[flat] = blocked_sum(begin, end, Term{partials});
}
)";

std::string sparse_blocked_sum_source(std::string_view element) {
  const std::string block = std::to_string(kSparseBlock);
  const std::string_view holes[] = {element, block};
  return infrastructure::fill_template(kBlockedSumTemplate, holes);
}

namespace {

const std::string kSegmentText = std::to_string(kSparseSegment);
const std::string kBlockedSumText = sparse_blocked_sum_source("float");

// The segments of a row of the matrix's longest length.
std::uint64_t row_segments(const CudaCsrMatrix& matrix) {
  return sparse_segments(std::min<std::uint64_t>(matrix.longest_row, matrix.values.len));
}

// Adds each of `outputs` rows of `row_len` partials up into `out`, one launch per level.
AccelResult<void> combine_partials(const CudaDevice& device, F32Buffer partials, std::uint64_t outputs,
                                   std::uint64_t row_len, const F32Buffer& out) {
  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Spmv, ids::kSparseCombine),
                             "sparse_combine_kernel", kSparseCombineKernelTemplate,
                             {"float", kSegmentText, kBlockedSumText});
  if (!kernel) return fail(std::move(kernel.error()));
  while (true) {
    const std::uint64_t next_len = sparse_segments(row_len);
    // outputs · row_len partials fit u32 (checked before the first level), so these do.
    const std::uint64_t count = outputs * next_len;
    std::optional<F32Buffer> next;
    if (next_len != 1) {
      auto made = infrastructure::cuda_alloc_f32(device, count);
      if (!made) return fail(std::move(made.error()));
      next = std::move(*made);
    }
    auto grid = infrastructure::grid_size(count, kBlockWidth);
    if (!grid) return fail(std::move(grid.error()));
    if (auto r = launch(device, **kernel, linear_config(*grid, kBlockWidth), partials.ptr, next ? next->ptr : out.ptr,
                        static_cast<std::uint32_t>(row_len), static_cast<std::uint32_t>(next_len),
                        static_cast<std::uint32_t>(count));
        !r)
      return r;
    if (!next) return {};
    partials = std::move(*next);
    row_len = next_len;
  }
}

// Runs `product(target, segments)` into `out` directly when every row fits one
// segment, else into [outputs, segments] partials that combine_partials adds up.
template <typename Product>
AccelResult<void> run_segmented(const CudaDevice& device, const F32Buffer& out, std::uint64_t outputs,
                                std::uint64_t segments, Product&& product) {
  if (segments == 1) return product(out.ptr, std::uint32_t{1});
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(outputs, segments, &count) || count > UINT32_MAX)
    return fail(Dispatch{fmt::format("sparse partial count {0}\u00d7{1} exceeds u32 range", outputs, segments)});
  auto partials = infrastructure::cuda_alloc_f32(device, count);
  if (!partials) return fail(std::move(partials.error()));
  if (auto r = product(partials->ptr, static_cast<std::uint32_t>(segments)); !r) return r;
  return combine_partials(device, std::move(*partials), outputs, segments, out);
}

}  // namespace

AccelResult<F32Buffer> cuda_spmv(const CudaDevice& device, const CudaCsrMatrix& matrix, const F32Buffer& x) {
  auto y = infrastructure::cuda_alloc_f32(device, matrix.rows);
  if (!y) return y;
  if (x.len != matrix.cols) return fail(LengthMismatch{matrix.cols, x.len});
  if (matrix.rows == 0) return y;
  auto rows = narrow_to_u32(matrix.rows, "CSR row count");
  if (!rows) return fail(std::move(rows.error()));
  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Spmv, ids::kSpmv), "spmv_kernel",
                             kSpmvKernelTemplate, {"float", kSegmentText, kBlockedSumText});
  if (!kernel) return fail(std::move(kernel.error()));
  auto run = run_segmented(device, *y, matrix.rows, row_segments(matrix),
                           [&](CUdeviceptr target, std::uint32_t segments) -> AccelResult<void> {
                             auto grid = infrastructure::grid_size(matrix.rows * segments, kBlockWidth);
                             if (!grid) return fail(std::move(grid.error()));
                             return launch(device, **kernel, linear_config(*grid, kBlockWidth), matrix.values.ptr,
                                           matrix.col_indices.ptr, matrix.row_ptr.ptr, x.ptr, target, *rows,
                                           segments);
                           });
  if (!run) return fail(std::move(run.error()));
  return y;
}

AccelResult<F32Buffer> cuda_spmm(const CudaDevice& device, const CudaCsrMatrix& matrix, const F32Buffer& dense,
                                 const nusk::Layout2& dense_layout) {
  const auto [dense_rows, dense_cols] = dense_layout.shape;
  // The kernel's flat index and element count are 32-bit.
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(matrix.rows, dense_cols, &count))
    return fail(Dispatch{fmt::format("spmm output length {0} * {1} exceeds u32 range", matrix.rows, dense_cols)});
  if (auto r = narrow_to_u32(count, "spmm output length"); !r) return fail(std::move(r.error()));

  auto c = infrastructure::cuda_alloc_f32(device, count);
  if (!c) return c;
  if (dense_rows != matrix.cols) return fail(LengthMismatch{matrix.cols, dense_rows});
  if (count == 0) return c;
  if (auto r = nusk::check_layout_in_storage(dense_layout, dense.len); !r)
    return fail(layout_rejected_error(r.error()));

  auto rows = narrow_to_u32(matrix.rows, "CSR row count");
  if (!rows) return fail(std::move(rows.error()));
  auto cols = narrow_to_u32(dense_cols, "dense rhs column count");
  if (!cols) return fail(std::move(cols.error()));
  auto s0 = narrow_to_i32(dense_layout.strides[0], "dense rhs row stride");
  if (!s0) return fail(std::move(s0.error()));
  auto s1 = narrow_to_i32(dense_layout.strides[1], "dense rhs column stride");
  if (!s1) return fail(std::move(s1.error()));
  auto offset = narrow_to_u32(dense_layout.offset, "dense rhs offset");
  if (!offset) return fail(std::move(offset.error()));
  if (auto r = require_i32_reach(dense_layout, "dense rhs reachable offset"); !r) return fail(std::move(r.error()));

  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Spmm, ids::kSpmm), "spmm_kernel",
                             kSpmmKernelTemplate, {"float", kSegmentText, kBlockedSumText});
  if (!kernel) return fail(std::move(kernel.error()));
  auto run = run_segmented(device, *c, count, row_segments(matrix),
                           [&](CUdeviceptr target, std::uint32_t segments) -> AccelResult<void> {
                             auto grid = infrastructure::grid_size(count * segments, kBlockWidth);
                             if (!grid) return fail(std::move(grid.error()));
                             const SpmmMeta meta{*rows, *cols, *s0, *s1, *offset, segments};
                             return launch(device, **kernel, linear_config(*grid, kBlockWidth), meta,
                                           matrix.values.ptr, matrix.col_indices.ptr, matrix.row_ptr.ptr, dense.ptr,
                                           target);
                           });
  if (!run) return fail(std::move(run.error()));
  return c;
}

}  // namespace dravent_cuda::application
