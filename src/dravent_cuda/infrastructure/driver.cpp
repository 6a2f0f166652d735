#include "dravent_cuda/infrastructure/driver.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "dravent_cuda/infrastructure/immortal.hpp"
#include "platform/process.hpp"

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::AdapterUnavailable;
using dravent_core::domain::DeviceCreation;

// Slot i of the table, for resolution in slot order.
std::array<void**, 27> slots(DriverApi& api) {
  return {
      reinterpret_cast<void**>(&api.cuCtxCreate_v2),      reinterpret_cast<void**>(&api.cuCtxDestroy_v2),
      reinterpret_cast<void**>(&api.cuCtxGetCurrent),     reinterpret_cast<void**>(&api.cuCtxSetCurrent),
      reinterpret_cast<void**>(&api.cuCtxSynchronize),    reinterpret_cast<void**>(&api.cuStreamSynchronize),
      reinterpret_cast<void**>(&api.cuInit),              reinterpret_cast<void**>(&api.cuDeviceGet),
      reinterpret_cast<void**>(&api.cuDeviceGetCount),    reinterpret_cast<void**>(&api.cuDeviceGetAttribute),
      reinterpret_cast<void**>(&api.cuMemAlloc_v2),       reinterpret_cast<void**>(&api.cuMemAllocAsync),
      reinterpret_cast<void**>(&api.cuMemFree_v2),        reinterpret_cast<void**>(&api.cuMemFreeAsync),
      reinterpret_cast<void**>(&api.cuMemAllocHost_v2),   reinterpret_cast<void**>(&api.cuMemFreeHost),
      reinterpret_cast<void**>(&api.cuMemGetInfo_v2),     reinterpret_cast<void**>(&api.cuMemsetD8_v2),
      reinterpret_cast<void**>(&api.cuMemcpyDtoD_v2),     reinterpret_cast<void**>(&api.cuMemcpyDtoH_v2),
      reinterpret_cast<void**>(&api.cuMemcpyHtoD_v2),     reinterpret_cast<void**>(&api.cuMemcpy2D_v2),
      reinterpret_cast<void**>(&api.cuMemcpy2DAsync_v2),  reinterpret_cast<void**>(&api.cuModuleLoadData),
      reinterpret_cast<void**>(&api.cuModuleGetFunction), reinterpret_cast<void**>(&api.cuModuleUnload),
      reinterpret_cast<void**>(&api.cuLaunchKernel),
  };
}

using DriverOutcome = std::expected<DriverApi, DriverLoadError>;

DriverOutcome load_and_init() {
  DriverOutcome loaded = load_driver_library(kDriverLibraryName);
  if (!loaded) return loaded;
  const CUresult status = loaded->cuInit(0);
  if (status != CUDA_SUCCESS) {
    // Unloads the library on the way out.
    return std::unexpected(DriverLoadError{DriverInitError{static_cast<std::int32_t>(status)}});
  }
  return loaded;
}

// cuInit holds for the process that called it. A child made by fork() reuses the
// loaded table but initialises the driver once more, in itself, before its first
// device; a driver that refuses forked children says so there.
struct ProcessInit {
  std::mutex mutex;
  std::atomic<std::uint32_t> pid;
  CUresult status = CUDA_SUCCESS;
  explicit ProcessInit(std::uint32_t loaded_in) : pid(loaded_in) {}
};

CUresult init_in_this_process(const DriverApi& api, ProcessInit& init) {
  const std::uint32_t pid = platform::current_process_id();
  if (init.pid.load(std::memory_order_acquire) != pid) {
    std::lock_guard lock(init.mutex);
    if (init.pid.load(std::memory_order_relaxed) != pid) {
      init.status = api.cuInit(0);
      init.pid.store(pid, std::memory_order_release);
    }
  }
  return init.status;
}

}  // namespace

bool driver_library_absent(std::string_view name, std::string_view loader_text) {
  // glibc: "<requested name>: cannot open shared object file: No such file or directory"
  // when the search found no such file. Any other text (a dependency, a bad ELF file,
  // a permission problem) means something is installed.
  constexpr std::string_view kMissing = ": cannot open shared object file: No such file or directory";
  return loader_text.size() == name.size() + kMissing.size() && loader_text.starts_with(name) &&
         loader_text.ends_with(kMissing);
}

std::expected<DriverApi, DriverLoadError> load_driver_library(const std::string& name) {
  auto lib = platform::DynamicLibrary::open(name);
  if (!lib) {
    const bool absent = driver_library_absent(name, lib.error());
    return std::unexpected(DriverLoadError{DriverLibraryError{name, lib.error(), absent}});
  }
  DriverApi api;
  api.library = std::move(*lib);
  const auto table = slots(api);
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto sym = api.library.symbol(kDriverEntryPoints[i]);
    if (!sym) return std::unexpected(DriverLoadError{DriverSymbolError{sym.error(), kDriverEntryPoints[i]}});
    *table[i] = *sym;
  }
  return api;
}

AcceleratorError driver_load_error_to_accelerator(const DriverLoadError& err) {
  if (const auto* e = std::get_if<DriverLibraryError>(&err)) {
    std::string text = fmt::format("CUDA driver library {0}: {1}", e->name, e->loader_text);
    if (e->absent) return AdapterUnavailable{std::move(text)};
    return DeviceCreation{std::move(text)};
  }
  if (const auto* e = std::get_if<DriverSymbolError>(&err))
    return DeviceCreation{fmt::format("CUDA driver required symbol {0}: {1}", e->name, e->loader_text)};
  const auto status = std::get<DriverInitError>(err).status;
  if (status == CUDA_ERROR_STUB_LIBRARY) return AdapterUnavailable{"cuInit -> 34 (CUDA_ERROR_STUB_LIBRARY)"};
  if (status == CUDA_ERROR_NO_DEVICE) return AdapterUnavailable{"cuInit -> 100 (CUDA_ERROR_NO_DEVICE)"};
  return DeviceCreation{fmt::format("cuInit -> {0}", status)};
}

AccelResult<const DriverApi*> driver_api() {
  // Never destroyed: contexts and buffers released during static destruction still
  // call through the table, and the library stays loaded until the process ends.
  static Immortal<DriverOutcome> outcome{load_and_init()};
  static Immortal<ProcessInit> init{platform::current_process_id()};
  if (!outcome.value) return std::unexpected(driver_load_error_to_accelerator(outcome.value.error()));
  if (const CUresult status = init_in_this_process(*outcome.value, init.value); status != CUDA_SUCCESS)
    return std::unexpected(driver_load_error_to_accelerator(DriverInitError{static_cast<std::int32_t>(status)}));
  return &*outcome.value;
}

}  // namespace dravent_cuda::infrastructure
