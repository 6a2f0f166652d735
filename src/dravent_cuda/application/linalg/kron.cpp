/*
 * Computes a Kronecker product on the GPU, with every output element worked out by its own thread.
 * cuda_kron derives the output shape, allocates the buffer, checks the three layouts against their
 * buffers, narrows them to the 32-bit form the kernel takes and launches once. The kernel has no
 * bounds test on the buffers, so the storage and range checks must all come before the launch. An
 * empty product returns after the layout checks and before the narrowing.
 */
#include "dravent_cuda/application/linalg/kron.hpp"

#include <span>

#include <fmt/format.h>

#include "base/format.hpp"
#include "dravent_cuda/application/linalg/matmul.hpp"
#include "nusk/layout_ops.hpp"

namespace dravent_cuda::application::linalg {

using namespace dravent_core::domain;

// Offsets in signed 32-bit arithmetic: the operation has refused layouts whose
// reachable offsets leave it, and output extents that leave u32. The grid's y
// dimension stops at 65,535 blocks, so each block walks its row tiles in steps of
// gridDim.y.
constexpr std::string_view kKronKernelTemplate = R"({0}
struct MatrixLayout {
  unsigned int shape[2];
  int strides[2];
  unsigned int offset;
  unsigned int _pad[3];
};
extern "C" __global__ void kron_kernel(const {1}* a, const {1}* b, {1}* out, MatrixLayout a_layout,
                                       MatrixLayout b_layout, MatrixLayout out_layout) {
  unsigned int out_col = blockIdx.x * blockDim.x + threadIdx.x;
  unsigned int b_rows = b_layout.shape[0];
  unsigned int b_cols = b_layout.shape[1];
  unsigned int rows = a_layout.shape[0] * b_rows;
  unsigned int cols = a_layout.shape[1] * b_cols;
  if (out_col >= cols) return;
  unsigned int row_tiles = rows / blockDim.y + (rows % blockDim.y != 0u ? 1u : 0u);
  for (unsigned int row_tile = blockIdx.y; row_tile < row_tiles; row_tile += gridDim.y) {
  unsigned int out_row = row_tile * blockDim.y + threadIdx.y;
  if (out_row >= rows) return;
  unsigned int a_row = out_row / b_rows;
  unsigned int a_col = out_col / b_cols;
  unsigned int b_row = out_row % b_rows;
  unsigned int b_col = out_col % b_cols;
  int a_offset = (int)a_layout.offset + (int)a_row * a_layout.strides[0] + (int)a_col * a_layout.strides[1];
  int b_offset = (int)b_layout.offset + (int)b_row * b_layout.strides[0] + (int)b_col * b_layout.strides[1];
  int out_offset =
      (int)out_layout.offset + (int)out_row * out_layout.strides[0] + (int)out_col * out_layout.strides[1];
  out[out_offset] = a[a_offset] * b[b_offset];
  }
}
)";

// For a 2 x 3 lhs and a 4 x 5 rhs the output is 8 x 15. Its element [5][7] is lhs[5 / 4][7 / 5] *
// rhs[5 % 4][7 % 5], that is lhs[1][1] * rhs[1][2].
AccelResult<F32Buffer> cuda_kron(const CudaDevice& device, const F32Buffer& lhs, const nusk::Layout2& lhs_layout,
                                 const F32Buffer& rhs, const nusk::Layout2& rhs_layout) {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  // A wrapped product could pass for a small or empty output: 2^33 rows times 2^31 rows is 2^64,
  // which wraps to 0.
  if (__builtin_mul_overflow(lhs_layout.shape[0], rhs_layout.shape[0], &rows))
    return fail(Dispatch{fmt::format("Kronecker row count overflows usize: {0} * {1}", lhs_layout.shape[0],
                                     rhs_layout.shape[0])});
  if (__builtin_mul_overflow(lhs_layout.shape[1], rhs_layout.shape[1], &cols))
    return fail(Dispatch{fmt::format("Kronecker column count overflows usize: {0} * {1}", lhs_layout.shape[1],
                                     rhs_layout.shape[1])});
  auto out_layout = c_contiguous2(rows, cols);
  if (!out_layout) return fail(std::move(out_layout.error()));
  auto count = element_count(rows, cols);
  if (!count) return fail(std::move(count.error()));
  auto out = infrastructure::cuda_alloc_f32(device, *count);
  if (!out) return out;

  // The kernel recomputes the output extents from the two input shapes and ignores
  // out_layout.shape, so the two must agree.
  if (out_layout->shape != std::array<std::uint64_t, 2>{rows, cols})
    return fail(Dispatch{fmt::format("Kronecker output shape mismatch: lhs {0}, rhs {1}, out {2}",
                                     base::format_list(std::span<const std::uint64_t>(lhs_layout.shape)),
                                     base::format_list(std::span<const std::uint64_t>(rhs_layout.shape)),
                                     base::format_list(std::span<const std::uint64_t>(out_layout->shape)))});
  // Threads read and write in no fixed order, so an overlapping output could replace an operand
  // element before another thread reads it.
  if (addresses_alias(lhs.ptr, out->ptr) || addresses_alias(rhs.ptr, out->ptr))
    return fail(Dispatch{"output buffer must not alias either input buffer"});
  if (auto r = nusk::check_layout_in_storage(lhs_layout, lhs.len); !r) return fail(layout_rejected_error(r.error()));
  if (auto r = nusk::check_layout_in_storage(rhs_layout, rhs.len); !r) return fail(layout_rejected_error(r.error()));
  if (auto r = nusk::check_layout_in_storage(*out_layout, out->len); !r)
    return fail(layout_rejected_error(r.error()));
  // A zero stride along an extent above 1 would send several threads' results to the same element.
  if (nusk::layout2_has_zero_stride_alias(*out_layout))
    return fail(Dispatch{"Kronecker output layout must not contain zero-stride aliasing"});
  // Past this point both rhs extents are nonzero, which the kernel's divisions by b_rows and
  // b_cols rely on.
  if (rows == 0 || cols == 0) return out;

  auto a_meta = narrow_matrix_meta(lhs_layout);
  if (!a_meta) return fail(std::move(a_meta.error()));
  auto b_meta = narrow_matrix_meta(rhs_layout);
  if (!b_meta) return fail(std::move(b_meta.error()));
  auto out_meta = narrow_matrix_meta(*out_layout);
  if (!out_meta) return fail(std::move(out_meta.error()));
  // Fields that fit one by one can still combine to too large an offset: with 50,000 rows and a
  // row stride of 50,000, the last row starts at 2,499,950,000, above the signed 32-bit limit of
  // 2,147,483,647.
  if (auto r = require_i32_reach(lhs_layout, "lhs reachable offset"); !r) return fail(std::move(r.error()));
  if (auto r = require_i32_reach(rhs_layout, "rhs reachable offset"); !r) return fail(std::move(r.error()));
  if (auto r = require_i32_reach(*out_layout, "output reachable offset"); !r) return fail(std::move(r.error()));

  auto kernel = fetch_kernel(device, KernelKey::with_identity(KernelKind::Kron, infrastructure::kernel_ids::kKron),
                             "kron_kernel", kKronKernelTemplate, {"", "float"});
  if (!kernel) return fail(std::move(kernel.error()));
  // Rows beyond 65,535 tiles are folded onto the same blocks: 2,000,000 rows make 125,000 tiles of
  // 16, and block row 0 computes tiles 0 and 65,535.
  if (auto r = launch(device, **kernel, folded_tile_config(rows, cols), lhs.ptr, rhs.ptr, out->ptr, *a_meta, *b_meta,
                      *out_meta);
      !r)
    return fail(std::move(r.error()));
  return out;
}

}  // namespace dravent_cuda::application::linalg
