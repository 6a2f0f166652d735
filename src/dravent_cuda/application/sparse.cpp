#include "dravent_cuda/application/sparse.hpp"

#include <fmt/format.h>

namespace dravent_cuda::application {

using namespace dravent_core::domain;
namespace ids = infrastructure::kernel_ids;

// Neither kernel checks indices: an uploaded CSR matrix keeps the invariants of the
// validated host matrix (row pointers rise from 0 to nnz, column indices below the
// column count).
constexpr std::string_view kSpmvKernelTemplate = R"(
extern "C" __global__ void spmv_kernel(const {0}* values, const unsigned int* col_indices,
                                       const unsigned int* row_ptr, const {0}* x, {0}* y, unsigned int nrows) {
  unsigned int row = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= nrows) return;
  {0} acc = 0;
  for (unsigned int idx = row_ptr[row]; idx < row_ptr[row + 1u]; ++idx) acc += values[idx] * x[col_indices[idx]];
  y[row] = acc;
}
)";

// The dense offsets are formed in int; the operation has refused dense layouts whose
// reachable offsets leave it, and outputs of 2^32 elements or more.
constexpr std::string_view kSpmmKernelTemplate = R"(
struct SpmmMeta {
  unsigned int rows;
  unsigned int cols;
  int b_stride_row;
  int b_stride_col;
  unsigned int b_offset;
};
extern "C" __global__ void spmm_kernel(SpmmMeta meta, const {0}* values, const unsigned int* col_indices,
                                       const unsigned int* row_ptr, const {0}* b, {0}* c) {
  unsigned int flat = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int len = meta.rows * meta.cols;
  if (flat >= len) return;
  unsigned int row = flat / meta.cols;
  unsigned int col = flat - row * meta.cols;
  {0} acc = 0;
  for (unsigned int idx = row_ptr[row]; idx < row_ptr[row + 1u]; ++idx) {
    unsigned int b_row = col_indices[idx];
    acc += values[idx] * b[(int)meta.b_offset + (int)b_row * meta.b_stride_row + (int)col * meta.b_stride_col];
  }
  c[flat] = acc;
}
)";

AccelResult<F32Buffer> cuda_spmv(const CudaDevice& device, const CudaCsrMatrix& matrix, const F32Buffer& x) {
  auto y = infrastructure::cuda_alloc_f32(device, matrix.rows);
  if (!y) return y;
  if (x.len != matrix.cols) return fail(LengthMismatch{matrix.cols, x.len});
  if (matrix.rows == 0) return y;
  auto rows = narrow_to_u32(matrix.rows, "CSR row count");
  if (!rows) return fail(std::move(rows.error()));
  auto grid = infrastructure::grid_size(matrix.rows, kBlockWidth);
  if (!grid) return fail(std::move(grid.error()));
  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Spmv, ids::kSpmv), "spmv_kernel",
                             kSpmvKernelTemplate, {"float"});
  if (!kernel) return fail(std::move(kernel.error()));
  if (auto r = launch(device, **kernel, linear_config(*grid, kBlockWidth), matrix.values.ptr,
                      matrix.col_indices.ptr, matrix.row_ptr.ptr, x.ptr, y->ptr, *rows);
      !r)
    return fail(std::move(r.error()));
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

  auto grid = infrastructure::grid_size(count, kBlockWidth);
  if (!grid) return fail(std::move(grid.error()));
  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Spmm, ids::kSpmm), "spmm_kernel",
                             kSpmmKernelTemplate, {"float"});
  if (!kernel) return fail(std::move(kernel.error()));
  const SpmmMeta meta{*rows, *cols, *s0, *s1, *offset};
  if (auto r = launch(device, **kernel, linear_config(*grid, kBlockWidth), meta, matrix.values.ptr,
                      matrix.col_indices.ptr, matrix.row_ptr.ptr, dense.ptr, c->ptr);
      !r)
    return fail(std::move(r.error()));
  return c;
}

}  // namespace dravent_cuda::application
