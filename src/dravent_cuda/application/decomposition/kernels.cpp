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
  unsigned int row = blockIdx.y * 16u + ty;
  unsigned int col = blockIdx.x * 16u + tx;
  unsigned int m = meta.shape[0];
  unsigned int n = meta.shape[1];
  unsigned int k = meta.shape[2];
  unsigned int c_off = meta.offsets[0];
  unsigned int a_off = meta.offsets[1];
  unsigned int b_off = meta.offsets[2];
  float total = 0.0f;
  float partial = 0.0f;
  unsigned int tiles = (k >> 4) + ((k & 15u) != 0u ? 1u : 0u);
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

// Per reflector: a block-wide dot product reduced by a binary tree in shared memory,
// then the rank-one update of the block's column.
constexpr std::string_view kHouseholderKernelSource = R"(
struct HhMeta {
  unsigned int panel_rows;
  unsigned int reflector_count;
  unsigned int trail_cols;
  unsigned int matrix_cols;
  unsigned int k;
  unsigned int _pad0;
  unsigned int _pad1;
  unsigned int _pad2;
};

struct ReflectorMeta {
  unsigned int vector_offset;
  float beta;
};

extern "C" __global__ void householder_kernel(const float* v_buf, float* a_buf, const ReflectorMeta* reflector_buf,
                                              HhMeta meta) {
  __shared__ float sdata[256];
  unsigned int tid = threadIdx.x;
  unsigned int col = meta.k + meta.reflector_count + blockIdx.x;
  if (col >= meta.matrix_cols) return;
  unsigned int matrix_cols = meta.matrix_cols;
  for (unsigned int r = 0u; r < meta.reflector_count; ++r) {
    unsigned int n_rows = meta.panel_rows - r;
    unsigned int start_row = meta.k + r;
    unsigned int vector_offset = reflector_buf[r].vector_offset;
    float beta = reflector_buf[r].beta;
    float partial = 0.0f;
    for (unsigned int row = tid; row < n_rows; row += 256u)
      partial += v_buf[vector_offset + row] * a_buf[(start_row + row) * matrix_cols + col];
    sdata[tid] = partial;
    __syncthreads();
    for (unsigned int s = 128u; s > 0u; s >>= 1) {
      if (tid < s) sdata[tid] += sdata[tid + s];
      __syncthreads();
    }
    float dot = sdata[0];
    __syncthreads();
    for (unsigned int row = tid; row < n_rows; row += 256u)
      a_buf[(start_row + row) * matrix_cols + col] -= (beta * v_buf[vector_offset + row]) * dot;
    __syncthreads();
  }
}
)";

// The last stored reflector is applied first, so each column of the identity becomes
// the column of H_0·…·H_{r-1}. Indices are 64-bit.
constexpr std::string_view kQrAccumulateQKernelSource = R"(
extern "C" __global__ void qr_accumulate_q_kernel(const float* packed, float* q, const float* heads,
                                                  const float* betas, unsigned int m, unsigned int n,
                                                  unsigned int reflector_count) {
  __shared__ float partials[256];
  unsigned int tid = threadIdx.x;
  unsigned int column = blockIdx.x;
  if (column >= m) return;
  for (unsigned int index = 0u; index < reflector_count; ++index) {
    unsigned int j = reflector_count - 1u - index;
    size_t span = (size_t)m - (size_t)j;
    float partial = 0.0f;
    for (size_t local_row = tid; local_row < span; local_row += blockDim.x) {
      float v = local_row == 0 ? heads[j] : packed[((size_t)j + local_row) * (size_t)n + (size_t)j];
      partial += v * q[((size_t)j + local_row) * (size_t)m + (size_t)column];
    }
    partials[tid] = partial;
    __syncthreads();
    for (unsigned int width = 128u; width > 0u; width >>= 1) {
      if (tid < width) partials[tid] += partials[tid + width];
      __syncthreads();
    }
    float scaled = betas[j] * partials[0];
    __syncthreads();
    for (size_t local_row = tid; local_row < span; local_row += blockDim.x) {
      float v = local_row == 0 ? heads[j] : packed[((size_t)j + local_row) * (size_t)n + (size_t)j];
      q[((size_t)j + local_row) * (size_t)m + (size_t)column] -= scaled * v;
    }
    __syncthreads();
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
AccelResult<SharedKernel> get_or_compile_householder_kernel(const CudaDevice& device, const KernelKey& key,
                                                            std::string_view kernel_name) {
  return fetch(device, key, kernel_name, kHouseholderKernelSource);
}
AccelResult<SharedKernel> get_or_compile_qr_accumulate_q_kernel(const CudaDevice& device, const KernelKey& key,
                                                                std::string_view kernel_name) {
  return fetch(device, key, kernel_name, kQrAccumulateQKernelSource);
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
