/*
 * Turns a launch description into one cuLaunchKernel call and a driver failure into a Dispatch
 * error. cuda_launch_with_params gathers a parameter block and device addresses into the pointer
 * array the driver expects, then passes it to launch_kernel, which binds the context and launches.
 * grid_size gives callers the block count that covers a number of elements.
 */
#include "dravent_cuda/infrastructure/launch.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "dravent_cuda/infrastructure/kernel_cache.hpp"

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;

std::string triple(const std::array<std::uint32_t, 3>& v) { return fmt::format("({0}, {1}, {2})", v[0], v[1], v[2]); }

// Up to this many addresses are laid out on the stack; a longer list goes to the heap.
constexpr std::size_t kInlineAddresses = 4;

}  // namespace

AccelResult<void> launch_kernel(const CudaDevice& device, const CompiledKernel& kernel, const LaunchConfig& config,
                                void** params) {
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  // The first null is the stream handle, meaning the default stream. The last is the driver's
  // alternative way to pass arguments, left out because params carries them.
  const CUresult status = device.context->driver->cuLaunchKernel(
      kernel.function, config.grid[0], config.grid[1], config.grid[2], config.block[0], config.block[1],
      config.block[2], config.shared_bytes, nullptr, params, nullptr);
  if (status != CUDA_SUCCESS)
    return fail(Dispatch{fmt::format("cuLaunchKernel failed with code {0} (grid {1}, block {2}, shared {3} B)",
                                     static_cast<int>(status), triple(config.grid), triple(config.block),
                                     config.shared_bytes)});
  return {};
}

AccelResult<std::uint32_t> grid_size(std::uint64_t n, std::uint32_t block) {
  DRAVENT_INVARIANT(block != 0);
  // Quotient plus remainder test, because n + block - 1 could wrap near the top of u64. For n =
  // 1000 and block = 256, 3 full blocks and a rest of 232 give 4.
  const std::uint64_t q = n / block + (n % block != 0 ? 1 : 0);
  if (q > std::numeric_limits<std::uint32_t>::max())
    return fail(Dispatch{fmt::format("dispatch size {0} exceeds u32 grid range", n)});
  return static_cast<std::uint32_t>(q);
}

AccelResult<void> cuda_launch_with_params(const CudaDevice& device, const SharedKernel& kernel,
                                          ParamsLaunchGeometry geometry,
                                          const dravent_core::domain::AxisScanMeta& meta,
                                          std::span<const CUdeviceptr> addresses) {
  // Local copies: the driver reads the values through these pointers during the call.
  dravent_core::domain::AxisScanMeta block = meta;
  std::array<CUdeviceptr, kInlineAddresses> inline_addresses{};
  std::array<void*, kInlineAddresses + 1> inline_params{};
  std::vector<CUdeviceptr> heap_addresses;
  std::vector<void*> heap_params;
  CUdeviceptr* addr = inline_addresses.data();
  void** params = inline_params.data();
  if (addresses.size() > kInlineAddresses) {
    // Both vectors get their final size before the loop: params stores pointers into addr, and
    // growing it later would leave them dangling.
    heap_addresses.resize(addresses.size());
    heap_params.resize(addresses.size() + 1);
    addr = heap_addresses.data();
    params = heap_params.data();
  }
  params[0] = &block;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    addr[i] = addresses[i];
    // Slot 0 belongs to the parameter block, so address i goes to slot i + 1; three addresses fill
    // params[0] to params[3].
    params[i + 1] = &addr[i];
  }
  LaunchConfig config;
  config.grid = {geometry.blocks, 1, 1};
  config.block = {geometry.threads_per_block, 1, 1};
  config.shared_bytes = geometry.shared_bytes;
  return launch_kernel(device, *kernel, config, params);
}

AcceleratorError kernel_name_cstring(std::size_t nul_position) {
  return Dispatch{fmt::format("kernel name is not a valid CString: nul byte found in provided data at position: {0}",
                              nul_position)};
}

}  // namespace dravent_cuda::infrastructure
