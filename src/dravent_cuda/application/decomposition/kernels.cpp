#include "dravent_cuda/application/decomposition/kernels.hpp"

#include <span>

#include "dravent_cuda/application/linalg/matpow.hpp"

namespace dravent_cuda::application::decomposition {

using namespace dravent_core::domain;

// Threads outside the matrix still load zeros and reach every barrier. The tile count
// is formed without k + 15, which could wrap for k near 2^32.
constexpr std::string_view kGemmKernelSource = R"(
struct GemmMeta {
  unsigned int shape[3];
  unsigned int strides[3];
  unsigned int offsets[3];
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
  unsigned int c_stride = meta.strides[0];
  unsigned int a_stride = meta.strides[1];
  unsigned int b_stride = meta.strides[2];
  unsigned int c_off = meta.offsets[0];
  unsigned int a_off = meta.offsets[1];
  unsigned int b_off = meta.offsets[2];
  float sum = 0.0f;
  unsigned int tiles = (k >> 4) + ((k & 15u) != 0u ? 1u : 0u);
  for (unsigned int t = 0u; t < tiles; ++t) {
    unsigned int a_col = t * 16u + tx;
    unsigned int b_row = t * 16u + ty;
    tile_a[ty][tx] = (row < m && a_col < k) ? a_buf[a_off + row * a_stride + a_col] : 0.0f;
    tile_b[ty][tx] = (b_row < k && col < n) ? b_buf[b_off + b_row * b_stride + col] : 0.0f;
    __syncthreads();
    if (row < m && col < n) {
      for (unsigned int i = 0u; i < 16u; ++i) sum += tile_a[ty][i] * tile_b[i][tx];
    }
    __syncthreads();
  }
  if (row < m && col < n) c_buf[c_off + row * c_stride + col] -= sum;
}
)";

// The row operand is staged in shared memory; the column operand is read from device
// memory. The trailing index is signed 32-bit, as its strides are.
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
  __shared__ float panel_row_shared[16][16];
  unsigned int tx = threadIdx.x;
  unsigned int ty = threadIdx.y;
  unsigned int col = blockIdx.x * 16u + tx;
  unsigned int row = blockIdx.y * 16u + ty;
  unsigned int rows = meta.shape[0];
  unsigned int cols = meta.shape[1];
  unsigned int panel_cols = meta.panel_cols;
  bool owned = row < rows && col < cols && col <= row;
  float sum = 0.0f;
  unsigned int tiles = (panel_cols >> 4) + ((panel_cols & 15u) != 0u ? 1u : 0u);
  for (unsigned int t = 0u; t < tiles; ++t) {
    unsigned int kk = t * 16u + tx;
    panel_row_shared[ty][tx] =
        (row < rows && kk < panel_cols) ? panel[meta.panel_offset + row * meta.panel_stride + kk] : 0.0f;
    __syncthreads();
    if (owned) {
      for (unsigned int i = 0u; i < 16u; ++i) {
        unsigned int ki = t * 16u + i;
        if (ki < panel_cols) sum += panel_row_shared[ty][i] * panel[meta.panel_offset + col * meta.panel_stride + ki];
      }
    }
    __syncthreads();
  }
  if (owned) {
    int index = (int)meta.offset + (int)row * meta.strides[0] + (int)col * meta.strides[1];
    trail[index] -= sum;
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
