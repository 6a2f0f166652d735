#pragma once
// Steps every CUDA operation shares: fetching a kernel from the device's cache,
// launching it with typed parameters, the alias test, and the refusal of layouts
// whose reachable element offsets leave the signed 32-bit arithmetic the kernels
// index with.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "dravent_core/domain/error.hpp"
#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"
#include "dravent_cuda/infrastructure/kernel_key.hpp"
#include "dravent_cuda/infrastructure/launch.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using dravent_core::domain::fail;
using infrastructure::CompiledKernel;
using infrastructure::CudaBuffer;
using infrastructure::CUdeviceptr;
using infrastructure::CudaDevice;
using infrastructure::Identity128;
using infrastructure::KernelKey;
using infrastructure::KernelKind;
using infrastructure::LaunchConfig;
using infrastructure::SharedKernel;
using F32Buffer = CudaBuffer<float>;

// Threads per block of the one-dimensional kernels, and the tile edge of the 16 × 16 ones.
inline constexpr std::uint32_t kBlockWidth = 256;
inline constexpr std::uint32_t kTile = 16;

// The kernel of `key` from the device's cache, compiled from `tmpl` with `holes` on
// first use.
AccelResult<SharedKernel> fetch_kernel(const CudaDevice& device, const KernelKey& key, std::string_view name,
                                       std::string_view tmpl, std::initializer_list<std::string_view> holes);

// Launches `kernel` with one parameter per argument, in order. Each argument is
// copied here, so the driver reads values that stay valid for the whole call.
template <typename... Args>
AccelResult<void> launch(const CudaDevice& device, const CompiledKernel& kernel, const LaunchConfig& config,
                         Args... args) {
  std::array<void*, sizeof...(Args)> params{static_cast<void*>(&args)...};
  return infrastructure::launch_kernel(device, kernel, config, params.data());
}

// A one-dimensional launch of `blocks` blocks of `block` threads.
inline LaunchConfig linear_config(std::uint32_t blocks, std::uint32_t block, std::uint32_t shared_bytes = 0) {
  return LaunchConfig{{blocks, 1, 1}, {block, 1, 1}, shared_bytes};
}

// A 16 × 16 launch covering rows × cols threads (the caller has narrowed both to u32).
// Only for kernels whose rows cannot pass 16 × 65,535: the driver refuses a taller grid.
LaunchConfig tile_config(std::uint64_t rows, std::uint64_t cols, std::uint32_t depth = 1);
// The same with grid y capped at 65,535 blocks, for kernels that walk their row tiles
// from blockIdx.y in steps of gridDim.y.
LaunchConfig folded_tile_config(std::uint64_t rows, std::uint64_t cols, std::uint32_t depth = 1);

// Two buffers alias when they share a non-zero device address; empty buffers never do.
inline bool addresses_alias(CUdeviceptr a, CUdeviceptr b) { return a != 0 && a == b; }

// `Dispatch` "output buffer must not alias <name> input".
AcceleratorError alias_error(std::string_view name);

// The kernels compute element offsets in signed 32-bit arithmetic. A layout already
// checked against its storage is refused when its largest reachable offset does not
// fit: "<label> <offset> exceeds i32 range". Empty layouts pass.
AccelResult<void> require_i32_reach(nusk::ShapeSpan shape, nusk::StrideSpan strides, std::uint64_t offset,
                                    std::string_view label);
template <std::size_t N>
AccelResult<void> require_i32_reach(const nusk::StridedLayout<N>& layout, std::string_view label) {
  return require_i32_reach(layout.shape, layout.strides, layout.offset, label);
}

// rows × cols as a checked product; "layout rejected: .. layout shape product" on overflow.
AccelResult<std::uint64_t> element_count(std::uint64_t rows, std::uint64_t cols);

// The C-contiguous rank-2 layout of `shape`, wrapped as "layout rejected: {0}" on failure.
AccelResult<nusk::Layout2> c_contiguous2(std::uint64_t rows, std::uint64_t cols);

}  // namespace dravent_cuda::application
