#pragma once
// Kernel launches: the one place that calls cuLaunchKernel, the one-dimensional grid
// computation, and the launch of kernels that take a parameter block followed by
// device addresses. Launches go to stream 0 and never wait.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravent_core/domain/plan.hpp"
#include "dravent_cuda/infrastructure/context.hpp"

namespace dravent_cuda::infrastructure {

// The driver's grid limits: x up to 2^31 - 1 blocks, y and z up to 65,535. A launch
// beyond them is refused (CUDA_ERROR_INVALID_VALUE), so operations fold larger
// work into loops inside their kernels.
inline constexpr std::uint32_t kMaxGridX = 2147483647u;
inline constexpr std::uint32_t kMaxGridYZ = 65535u;

struct LaunchConfig {
  std::array<std::uint32_t, 3> grid{1, 1, 1};   // blocks per dimension
  std::array<std::uint32_t, 3> block{1, 1, 1};  // threads per block per dimension
  std::uint32_t shared_bytes = 0;               // dynamic shared memory per block
};

// Binds the device's context and launches `kernel` on stream 0. `params` holds one
// pointer per kernel parameter, each addressing the caller's copy of the value; they
// must stay valid until this returns. A driver failure is Dispatch "cuLaunchKernel
// failed with code {0} (grid {1}, block {2}, shared {3} B)".
AccelResult<void> launch_kernel(const CudaDevice& device, const CompiledKernel& kernel, const LaunchConfig& config,
                                void** params);

// ceil(n / block) blocks; Dispatch "dispatch size {0} exceeds u32 grid range" (naming n)
// when that leaves u32. n = 0 gives 0: callers return before launching empty work.
AccelResult<std::uint32_t> grid_size(std::uint64_t n, std::uint32_t block);

// Geometry of cuda_launch_with_params, in its own order.
struct ParamsLaunchGeometry {
  std::uint32_t threads_per_block = 0;
  std::uint32_t blocks = 0;
  std::uint32_t shared_bytes = 0;
};

// Launches a kernel whose parameters are (48-byte block by value, address, address,
// ...) on a (blocks, 1, 1) grid of (threads_per_block, 1, 1).
AccelResult<void> cuda_launch_with_params(const CudaDevice& device, const SharedKernel& kernel,
                                          ParamsLaunchGeometry geometry,
                                          const dravent_core::domain::AxisScanMeta& meta,
                                          std::span<const CUdeviceptr> addresses);

// Dispatch "kernel name is not a valid CString: nul byte found in provided data at
// position: {0}".
AcceleratorError kernel_name_cstring(std::size_t nul_position);

}  // namespace dravent_cuda::infrastructure
