#pragma once
// The process-wide table of CUDA driver entry points. The driver is never linked:
// "libcuda.so.1" is loaded on the first device acquisition through the loader's
// standard search, the 27 entry points are resolved in slot order and cuInit(0) is
// called. The outcome of that one attempt, the table or the reason it failed, is
// kept for the life of the process: a failed load is never retried and a loaded
// library is never unloaded. A child made by fork() keeps the table and calls cuInit(0)
// once more, in itself; a failure there is that child's outcome.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "dravent_core/domain/error.hpp"
#include "dravent_cuda/infrastructure/driver_api.hpp"
#include "platform/dynlib.hpp"

namespace dravent_cuda::infrastructure {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;

inline constexpr const char* kDriverLibraryName = "libcuda.so.1";

// Fields in slot order (the order of kDriverEntryPoints), then the library.
struct DriverApi {
  PFN_cuCtxCreate_v2 cuCtxCreate_v2 = nullptr;
  PFN_cuCtxDestroy_v2 cuCtxDestroy_v2 = nullptr;
  PFN_cuCtxGetCurrent cuCtxGetCurrent = nullptr;
  PFN_cuCtxSetCurrent cuCtxSetCurrent = nullptr;
  PFN_cuCtxSynchronize cuCtxSynchronize = nullptr;
  PFN_cuStreamSynchronize cuStreamSynchronize = nullptr;
  PFN_cuInit cuInit = nullptr;
  PFN_cuDeviceGet cuDeviceGet = nullptr;
  PFN_cuDeviceGetCount cuDeviceGetCount = nullptr;
  PFN_cuDeviceGetAttribute cuDeviceGetAttribute = nullptr;
  PFN_cuMemAlloc_v2 cuMemAlloc_v2 = nullptr;
  PFN_cuMemAllocAsync cuMemAllocAsync = nullptr;
  PFN_cuMemFree_v2 cuMemFree_v2 = nullptr;
  PFN_cuMemFreeAsync cuMemFreeAsync = nullptr;
  PFN_cuMemAllocHost_v2 cuMemAllocHost_v2 = nullptr;
  PFN_cuMemFreeHost cuMemFreeHost = nullptr;
  PFN_cuMemGetInfo_v2 cuMemGetInfo_v2 = nullptr;
  PFN_cuMemsetD8_v2 cuMemsetD8_v2 = nullptr;
  PFN_cuMemcpyDtoD_v2 cuMemcpyDtoD_v2 = nullptr;
  PFN_cuMemcpyDtoH_v2 cuMemcpyDtoH_v2 = nullptr;
  PFN_cuMemcpyHtoD_v2 cuMemcpyHtoD_v2 = nullptr;
  PFN_cuMemcpy2D_v2 cuMemcpy2D_v2 = nullptr;
  PFN_cuMemcpy2DAsync_v2 cuMemcpy2DAsync_v2 = nullptr;
  PFN_cuModuleLoadData cuModuleLoadData = nullptr;
  PFN_cuModuleGetFunction cuModuleGetFunction = nullptr;
  PFN_cuModuleUnload cuModuleUnload = nullptr;
  PFN_cuLaunchKernel cuLaunchKernel = nullptr;
  platform::DynamicLibrary library;
};

// Why the table was not built.
struct DriverLibraryError {
  std::string name;         // the library that failed to load
  std::string loader_text;  // the loader's diagnostic
  bool absent = false;      // no driver is installed at all
  bool operator==(const DriverLibraryError&) const = default;
};
struct DriverSymbolError {
  std::string loader_text;
  std::string name;  // the first entry point that did not resolve
  bool operator==(const DriverSymbolError&) const = default;
};
struct DriverInitError {
  std::int32_t status = 0;  // non-zero result of cuInit(0)
  bool operator==(const DriverInitError&) const = default;
};
using DriverLoadError = std::variant<DriverLibraryError, DriverSymbolError, DriverInitError>;

// The process-wide table, loading it on the first call (concurrent first callers
// wait for that one load). A stored failure is turned into its error again on
// every call, without touching the file system or the driver.
AccelResult<const DriverApi*> driver_api();

// Loads `name` and resolves the entry points in slot order; the first missing one
// frees the library and is the one reported. Does not call cuInit.
std::expected<DriverApi, DriverLoadError> load_driver_library(const std::string& name);

// True when the failed load means no driver is installed: the loader could not find
// the requested file itself. A missing dependency of an installed driver names the
// dependency instead, and such a broken installation is not "absent".
bool driver_library_absent(std::string_view name, std::string_view loader_text);

// The error a stored load failure reports.
AcceleratorError driver_load_error_to_accelerator(const DriverLoadError& err);

}  // namespace dravent_cuda::infrastructure
