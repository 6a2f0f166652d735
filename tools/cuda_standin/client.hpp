#pragma once
// Client side of the stand-in CUDA driver for its own tests and benchmark: the driver
// table loaded from a given library path (never from the loader's search, so no other
// driver is picked up), and kernels compiled by the real NVRTC with the runtime's
// options.
#include <string>

#include "control.hpp"
#include "dravent_cuda/infrastructure/driver_api.hpp"
#include "platform/dynlib.hpp"

namespace cuda_standin {

using namespace dravent_cuda::infrastructure;

struct DriverTable {
  platform::DynamicLibrary lib;
  PFN_cuInit init = nullptr;
  PFN_cuDeviceGet device_get = nullptr;
  PFN_cuDeviceGetCount device_count = nullptr;
  PFN_cuDeviceGetAttribute attribute = nullptr;
  PFN_cuCtxCreate_v2 ctx_create = nullptr;
  PFN_cuCtxDestroy_v2 ctx_destroy = nullptr;
  PFN_cuCtxGetCurrent ctx_get = nullptr;
  PFN_cuCtxSetCurrent ctx_set = nullptr;
  PFN_cuCtxSynchronize ctx_sync = nullptr;
  PFN_cuStreamSynchronize stream_sync = nullptr;
  PFN_cuMemAlloc_v2 alloc = nullptr;
  PFN_cuMemAllocAsync alloc_async = nullptr;
  PFN_cuMemFree_v2 free = nullptr;
  PFN_cuMemFreeAsync free_async = nullptr;
  PFN_cuMemAllocHost_v2 alloc_host = nullptr;
  PFN_cuMemFreeHost free_host = nullptr;
  PFN_cuMemGetInfo_v2 mem_info = nullptr;
  PFN_cuMemsetD8_v2 memset8 = nullptr;
  PFN_cuMemcpyDtoD_v2 dtod = nullptr;
  PFN_cuMemcpyDtoH_v2 dtoh = nullptr;
  PFN_cuMemcpyHtoD_v2 htod = nullptr;
  PFN_cuMemcpy2D_v2 copy2d = nullptr;
  PFN_cuMemcpy2DAsync_v2 copy2d_async = nullptr;
  PFN_cuModuleLoadData load = nullptr;
  PFN_cuModuleGetFunction get_function = nullptr;
  PFN_cuModuleUnload unload = nullptr;
  PFN_cuLaunchKernel launch = nullptr;
  PFN_dravent_standin_configure configure = nullptr;
  PFN_dravent_standin_last_error last_error_fn = nullptr;
  PFN_dravent_standin_counts counts_fn = nullptr;
  PFN_dravent_standin_launch_count launch_count = nullptr;
  PFN_dravent_standin_launch_at launch_at = nullptr;
  PFN_dravent_standin_clear_launches clear_launches = nullptr;
  PFN_dravent_standin_thread_instructions thread_instructions = nullptr;

  std::string last_error() const {
    char buf[1024] = {};
    last_error_fn(buf, sizeof buf);
    return buf;
  }
  DraventStandinCounts counts() const {
    DraventStandinCounts c{};
    counts_fn(&c);
    return c;
  }
};

// The process-wide table of the library at `path` (loaded and initialised once), or
// null with the reason in `error`.
const DriverTable* load_driver(const char* path, std::string* error = nullptr);

// PTX of `source` compiled by NVRTC ("--std=c++11", "--gpu-architecture=compute_80"),
// or empty with the compiler's log in `log`.
std::string compile_cuda(const std::string& source, std::string* log = nullptr);
bool nvrtc_available();

}  // namespace cuda_standin
