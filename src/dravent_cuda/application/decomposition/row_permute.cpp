/*
 * Rearranges rows of a device matrix while leaving a window of kept columns untouched. The host
 * side checks the move list against the matrix, the scratch and the kernel's 32-bit arguments,
 * then uploads one table holding destinations followed by sources. The same kernel is launched
 * twice with that table, first gathering the source rows into the scratch and then scattering them
 * to their destinations.
 */
#include "dravent_cuda/application/decomposition/row_permute.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_cuda/application/decomposition/kernels.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;
using dravent_core::domain::decomposition::blocked::RowPermutation;

// One thread per element of the moved rows' moved columns (`width` of them, skipping
// the kept ones). Phase 0 copies source row table[rows + j] into scratch row j, phase
// 1 scratch row j into destination row table[j].
constexpr std::string_view kLuRowPermuteKernelSource = R"(
extern "C" __global__ void lu_row_permute_kernel(float* matrix, float* scratch, const unsigned int* table,
                                                 unsigned int stride, unsigned int keep_col,
                                                 unsigned int keep_cols, unsigned int rows, unsigned int phase) {
  unsigned int width = stride - keep_cols;
  unsigned long long i = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= (unsigned long long)rows * width) return;
  unsigned int j = (unsigned int)(i / width);
  unsigned int c = (unsigned int)(i - (unsigned long long)j * width);
  unsigned int col = c < keep_col ? c : c + keep_cols;
  if (phase == 0u) {
    scratch[i] = matrix[(unsigned long long)table[rows + j] * stride + col];
  } else {
    matrix[(unsigned long long)table[j] * stride + col] = scratch[i];
  }
}
)";

AccelResult<void> cuda_permute_rows(const CudaDevice& device, const F32Buffer& matrix, const RowPermutation& moves,
                                    const F32Buffer& scratch) {
  const std::uint64_t rows = moves.rows();
  if (rows == 0) return {};
  // The bound on the kept window stops stride - keep_cols from wrapping. It also lets keep_col and
  // keep_cols be cast to 32 bits unchecked, once the stride itself is known to fit.
  DRAVENT_INVARIANT(moves.source_rows.size() == rows && moves.keep_col + moves.keep_cols <= moves.stride);
  // With stride 8, keep_col 2 and keep_cols 3, width is 5 and the moved columns are 0, 1, 5, 6 and
  // 7. Thread 7 then handles moved row 1, column 5.
  const std::uint64_t width = moves.moved_cols();
  if (width == 0) return {};
  if (scratch.len < rows * width)
    return fail(
        Transfer{fmt::format("row permutation scratch holds {0} elements, needs {1}", scratch.len, rows * width)});
  // Checking the largest row index covers the whole table: if it lies inside the matrix and fits
  // 32 bits, so do the others.
  const std::uint64_t last_row = std::max(*std::max_element(moves.dest_rows.begin(), moves.dest_rows.end()),
                                          *std::max_element(moves.source_rows.begin(), moves.source_rows.end()));
  DRAVENT_INVARIANT((last_row + 1) * moves.stride <= matrix.len);
  auto stride = check_u32_argument(moves.stride, "row permutation stride");
  if (!stride) return fail(std::move(stride.error()));
  auto rows32 = check_u32_argument(rows, "row permutation rows");
  if (!rows32) return fail(std::move(rows32.error()));
  auto last = check_u32_argument(last_row, "row permutation row");
  if (!last) return fail(std::move(last.error()));
  auto blocks = infrastructure::grid_size(rows * width, kBlockWidth);
  if (!blocks) return fail(std::move(blocks.error()));

  // Swapping rows 0 and 3 gives destinations {0, 3}, sources {3, 0} and the table {0, 3, 3, 0}.
  // The kernel finds the sources at offset rows.
  std::vector<std::uint32_t> table;
  table.reserve(2 * rows);
  for (const std::uint64_t r : moves.dest_rows) table.push_back(static_cast<std::uint32_t>(r));
  for (const std::uint64_t r : moves.source_rows) table.push_back(static_cast<std::uint32_t>(r));
  auto uploaded = infrastructure::cuda_upload_f32(device, std::span<const std::uint32_t>(table));
  if (!uploaded) return fail(std::move(uploaded.error()));

  DRAVENT_INVARIANT(device.decomposition_kernels != nullptr);
  auto kernel = infrastructure::get_or_compile_kernel_in(device, *device.decomposition_kernels,
                                                         KernelKey::fixed(KernelKind::LuRowPermute),
                                                         "lu_row_permute_kernel", kLuRowPermuteKernelSource, {});
  if (!kernel) return fail(std::move(kernel.error()));
  // Phase 1 reads what phase 0 stored, and the order of the default stream keeps them apart. Phase
  // 0 writes only the scratch, so if its launch fails the matrix is unchanged.
  for (std::uint32_t phase = 0; phase < 2; ++phase)
    if (auto r = launch(device, **kernel, linear_config(*blocks, kBlockWidth), matrix.ptr, scratch.ptr, uploaded->ptr,
                        *stride, static_cast<std::uint32_t>(moves.keep_col),
                        static_cast<std::uint32_t>(moves.keep_cols), *rows32, phase);
        !r)
      return r;
  return {};
}

}  // namespace dravent_cuda::application::decomposition
