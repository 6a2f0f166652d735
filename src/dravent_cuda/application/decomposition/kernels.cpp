#include "dravent_cuda/application/decomposition/kernels.hpp"

#include <span>

#include "dravent_cuda/application/linalg/matpow.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

// Threads outside the matrix still load zeros and reach every barrier. The tile count
// is formed without k + 15, which could wrap for k near 2^32. Each output sums k in
// blocks of 16 tiles (256 terms) whose partial sums are added to the total in order,
// so the rounding grows with 256 + k/256 terms rather than with k. Element (r, c) of a
// view is offset + r·row stride + c·column stride, in unsigned 32-bit arithmetic.
// The grid's y dimension stops at 65,535 blocks, so each block walks the row tiles
// blockIdx.y, blockIdx.y + gridDim.y, ... (the same walk for all its threads, so the
// barriers stay uniform): a tall update's rows can pass 16 × 65,535.
constexpr std::string_view kGemmKernelSource = R"(
struct GemmMeta {
  unsigned int shape[3];
  unsigned int strides[3];
  unsigned int offsets[3];
  unsigned int col_strides[3];
};

extern "C" __global__ void gemm_kernel(const float* a_buf, const float* b_buf, float* c_buf, GemmMeta meta) {
  __shared__ float tile_a[16][16];
  __shared__ float tile_b[16][16];
  unsigned int tx = threadIdx.x;
  unsigned int ty = threadIdx.y;
  unsigned int col = blockIdx.x * 16u + tx;
  unsigned int m = meta.shape[0];
  unsigned int n = meta.shape[1];
  unsigned int k = meta.shape[2];
  unsigned int c_off = meta.offsets[0];
  unsigned int a_off = meta.offsets[1];
  unsigned int b_off = meta.offsets[2];
  unsigned int tiles = (k >> 4) + ((k & 15u) != 0u ? 1u : 0u);
  unsigned int row_tiles = (m >> 4) + ((m & 15u) != 0u ? 1u : 0u);
  for (unsigned int row_tile = blockIdx.y; row_tile < row_tiles; row_tile += gridDim.y) {
  unsigned int row = row_tile * 16u + ty;
  float total = 0.0f;
  float partial = 0.0f;
  for (unsigned int t = 0u; t < tiles; ++t) {
    unsigned int a_col = t * 16u + tx;
    unsigned int b_row = t * 16u + ty;
    tile_a[ty][tx] = (row < m && a_col < k) ? a_buf[a_off + row * meta.strides[1] + a_col * meta.col_strides[1]] : 0.0f;
    tile_b[ty][tx] = (b_row < k && col < n) ? b_buf[b_off + b_row * meta.strides[2] + col * meta.col_strides[2]] : 0.0f;
    __syncthreads();
    for (unsigned int i = 0u; i < 16u; ++i) partial += tile_a[ty][i] * tile_b[i][tx];
    __syncthreads();
    if ((t & 15u) == 15u || t + 1u == tiles) {
      total += partial;
      partial = 0.0f;
    }
  }
  if (row < m && col < n) c_buf[c_off + row * meta.strides[0] + col * meta.col_strides[0]] -= total;
  }
}
)";

// One block per 16 × 16 tile on or below the diagonal of the trailing block: the
// linear block index walks the tiles (r, c), c ≤ r, row after row, so no block is
// launched above the diagonal. Both the row and the column operand (the panel, read
// transposed) are staged in shared memory, and the panel columns are summed in blocks
// of 256 as in the GEMM. The trailing index is signed 32-bit, as its strides are.
constexpr std::string_view kSyrkKernelSource = R"(
struct SyrkMeta {
  unsigned int shape[2];
  int strides[2];
  unsigned int offset;
  unsigned int panel_cols;
  unsigned int panel_offset;
  unsigned int panel_stride;
};

extern "C" __global__ void syrk_kernel(const float* panel, float* trail, SyrkMeta meta) {
  __shared__ float row_tile[16][16];
  __shared__ float col_tile[16][16];
  unsigned int tx = threadIdx.x;
  unsigned int ty = threadIdx.y;
  unsigned int linear = blockIdx.x;
  unsigned int tile_row = (unsigned int)((sqrtf(8.0f * (float)linear + 1.0f) - 1.0f) * 0.5f);
  while (tile_row * (tile_row + 1u) / 2u > linear) --tile_row;
  while ((tile_row + 1u) * (tile_row + 2u) / 2u <= linear) ++tile_row;
  unsigned int tile_col = linear - tile_row * (tile_row + 1u) / 2u;
  unsigned int row = tile_row * 16u + ty;
  unsigned int col = tile_col * 16u + tx;
  unsigned int load_col = tile_col * 16u + ty;
  unsigned int rows = meta.shape[0];
  unsigned int cols = meta.shape[1];
  unsigned int panel_cols = meta.panel_cols;
  bool owned = row < rows && col < cols && col <= row;
  float total = 0.0f;
  float partial = 0.0f;
  unsigned int tiles = (panel_cols >> 4) + ((panel_cols & 15u) != 0u ? 1u : 0u);
  for (unsigned int t = 0u; t < tiles; ++t) {
    unsigned int kk = t * 16u + tx;
    row_tile[ty][tx] =
        (row < rows && kk < panel_cols) ? panel[meta.panel_offset + row * meta.panel_stride + kk] : 0.0f;
    col_tile[ty][tx] =
        (load_col < cols && kk < panel_cols) ? panel[meta.panel_offset + load_col * meta.panel_stride + kk] : 0.0f;
    __syncthreads();
    for (unsigned int i = 0u; i < 16u; ++i) partial += row_tile[ty][i] * col_tile[tx][i];
    __syncthreads();
    if ((t & 15u) == 15u || t + 1u == tiles) {
      total += partial;
      partial = 0.0f;
    }
  }
  if (owned) {
    int index = (int)meta.offset + (int)row * meta.strides[0] + (int)col * meta.strides[1];
    trail[index] -= total;
  }
}
)";

constexpr std::string_view kSplitPackedLuKernelSource = R"(
extern "C" __global__ void split_packed_lu_kernel(const float* packed, float* lower, float* upper,
                                                  unsigned long long n, unsigned long long total) {
  unsigned long long idx = (unsigned long long)blockIdx.x * (unsigned long long)blockDim.x + threadIdx.x;
  if (idx >= total) return;
  unsigned long long row = idx / n;
  unsigned long long column = idx % n;
  float value = packed[idx];
  if (row > column) {
    lower[idx] = value;
    upper[idx] = 0.0f;
  } else if (row == column) {
    lower[idx] = 1.0f;
    upper[idx] = value;
  } else {
    lower[idx] = 0.0f;
    upper[idx] = value;
  }
}
)";

namespace {

AccelResult<SharedKernel> fetch(const CudaDevice& device, const KernelKey& key, std::string_view name,
                                std::string_view source, std::span<const std::string_view> holes = {}) {
  DRAVENT_INVARIANT(device.decomposition_kernels != nullptr);
  return infrastructure::get_or_compile_kernel_in(device, *device.decomposition_kernels, key, name, source, holes);
}

}  // namespace

AccelResult<SharedKernel> get_or_compile_decomposition_identity_kernel(const CudaDevice& device,
                                                                       const KernelKey& key,
                                                                       std::string_view kernel_name) {
  static constexpr std::string_view holes[] = {"float"};
  return fetch(device, key, kernel_name, linalg::kMatrixIdentityKernelTemplate, holes);
}
AccelResult<SharedKernel> get_or_compile_syrk_kernel(const CudaDevice& device, const KernelKey& key,
                                                     std::string_view kernel_name) {
  return fetch(device, key, kernel_name, kSyrkKernelSource);
}
AccelResult<SharedKernel> get_or_compile_gemm_kernel(const CudaDevice& device, const KernelKey& key,
                                                     std::string_view kernel_name) {
  return fetch(device, key, kernel_name, kGemmKernelSource);
}
AccelResult<SharedKernel> get_or_compile_split_packed_lu_kernel(const CudaDevice& device, const KernelKey& key,
                                                                std::string_view kernel_name) {
  return fetch(device, key, kernel_name, kSplitPackedLuKernelSource);
}

AccelResult<std::uint32_t> check_u32_argument(std::uint64_t value, std::string_view label) {
  return narrow_to_u32(value, label);
}
AccelResult<std::int32_t> check_i32_argument(std::int64_t value, std::string_view label) {
  return narrow_to_i32(value, label);
}

AccelResult<void> require_u32_block(std::uint64_t end, std::uint64_t buffer_len, std::string_view label) {
  if (auto r = check_u32_argument(end - 1, label); !r) return fail(std::move(r.error()));
  if (end > buffer_len) return fail(LengthMismatch{end, buffer_len});
  return {};
}

}  // namespace dravent_cuda::application::decomposition
