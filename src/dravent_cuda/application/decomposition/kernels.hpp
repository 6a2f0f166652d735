#pragma once
// The CUDA C kernels of the blocked LU, Cholesky and QR and of their finishing passes,
// their parameter records as the host fills them, and the device's decomposition
// kernel cache through which each is compiled once per device.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dravent_cuda/application/common.hpp"

namespace dravent_cuda::application::decomposition {

// C -= A·B over 16 × 16 shared tiles; one thread per element of C.
extern const std::string_view kGemmKernelSource;
// Lower triangle of the trailing block -= panel·panelᵀ; one thread per element.
extern const std::string_view kSyrkKernelSource;
// The packed LU factor split into unit-lower L and upper U; one thread per element.
extern const std::string_view kSplitPackedLuKernelSource;
// The identity fill is the operations' template, hole {0} = "float", compiled again
// into this cache.

// Kernel parameter records, byte for byte the structs the kernels declare.
struct GemmMeta {
  std::uint32_t shape[3];        // m, n, k
  std::uint32_t strides[3];      // row strides of C, A, B
  std::uint32_t offsets[3];      // first elements of C, A, B
  std::uint32_t col_strides[3];  // column strides of C, A, B (1 for row-major views)
};
struct SyrkMeta {
  std::uint32_t shape[2];  // rows, cols of the trailing block
  std::int32_t strides[2];
  std::uint32_t offset;
  std::uint32_t panel_cols;
  std::uint32_t panel_offset;
  std::uint32_t panel_stride;
};
static_assert(sizeof(GemmMeta) == 48 && std::is_standard_layout_v<GemmMeta>);
static_assert(sizeof(SyrkMeta) == 32 && std::is_standard_layout_v<SyrkMeta>);

// Each kernel from the device's decomposition cache (`decomposition_kernels`). The
// first request of a key compiles and loads it; a failure is not cached, so the next
// request tries again. A failed context bind is returned as it is, every other
// failure as a Dispatch text ("CUDA compilation failed for {0}: {1}", ...).
AccelResult<SharedKernel> get_or_compile_decomposition_identity_kernel(const CudaDevice& device,
                                                                       const KernelKey& key,
                                                                       std::string_view kernel_name);
AccelResult<SharedKernel> get_or_compile_syrk_kernel(const CudaDevice& device, const KernelKey& key,
                                                     std::string_view kernel_name);
AccelResult<SharedKernel> get_or_compile_gemm_kernel(const CudaDevice& device, const KernelKey& key,
                                                     std::string_view kernel_name);
AccelResult<SharedKernel> get_or_compile_split_packed_lu_kernel(const CudaDevice& device, const KernelKey& key,
                                                                std::string_view kernel_name);

// Kernel arguments are 32 bits wide: "{label} {value} exceeds u32 range" and
// "{label} {value} exceeds i32 range" (the value printed signed).
AccelResult<std::uint32_t> check_u32_argument(std::uint64_t value, std::string_view label);
AccelResult<std::int32_t> check_i32_argument(std::int64_t value, std::string_view label);

// Narrows (value, label) pairs in order; the first that does not fit gives its error.
template <std::size_t N>
AccelResult<std::array<std::uint32_t, N>> check_u32_arguments(
    const std::pair<std::uint64_t, std::string_view> (&fields)[N]) {
  std::array<std::uint32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = check_u32_argument(fields[i].first, fields[i].second);
    if (!v) return std::unexpected(std::move(v.error()));
    out[i] = *v;
  }
  return out;
}

// The index one past the last element of a rows × cols block (rows, cols ≥ 1) at
// `offset` with row stride `stride`, for values already narrowed to 32 bits (so the
// arithmetic cannot leave 64 bits).
constexpr std::uint64_t block_end(std::uint64_t offset, std::uint64_t rows, std::uint64_t stride,
                                  std::uint64_t cols, std::uint64_t col_stride = 1) {
  return offset + (rows - 1) * stride + (cols - 1) * col_stride + 1;
}

// The kernels index in 32-bit arithmetic: a block of a matrix is refused when its
// last element index does not fit u32 ("{label} {index} exceeds u32 range"), or when
// it reaches past its buffer (LengthMismatch {end, buffer length}).
AccelResult<void> require_u32_block(std::uint64_t end, std::uint64_t buffer_len, std::string_view label);

}  // namespace dravent_cuda::application::decomposition
