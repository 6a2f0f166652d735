#pragma once
// Test access to the stand-in CUDA driver (loaded by path, so the tests never pick up
// another driver) and to the real NVRTC, which compiles the kernels it runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../../tools/cuda_standin/control.hpp"
#include "dravent_cuda/infrastructure/driver_api.hpp"
#include "platform/dynlib.hpp"

namespace standin_test {

using namespace dravent_cuda::infrastructure;

struct Driver {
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

// The process-wide driver (loaded once, like the runtime's driver cell), or null with
// the reason in `error`.
const Driver* driver(std::string* error = nullptr);

// PTX of `source` compiled by NVRTC with the runtime's options, or empty with the
// compiler's log in `log`.
std::string compile(const std::string& source, std::string* log = nullptr);
bool nvrtc_available();

// A fresh context current on the calling thread; settings reset to `settings`.
class StandinTest : public ::testing::Test {
 protected:
  const Driver* d = nullptr;
  CUcontext ctx = nullptr;

  void SetUp() override;
  void TearDown() override;

  CUdeviceptr upload(const void* data, std::size_t bytes);
  template <class T>
  CUdeviceptr upload(const std::vector<T>& v) { return upload(v.data(), v.size() * sizeof(T)); }
  template <class T>
  std::vector<T> download(CUdeviceptr p, std::size_t n) {
    std::vector<T> out(n);
    EXPECT_EQ(d->dtoh(out.data(), p, n * sizeof(T)), CUDA_SUCCESS);
    return out;
  }
  CUdeviceptr alloc(std::size_t bytes);
  // Loads PTX compiled from `source` and returns the named kernel.
  CUfunction kernel(const std::string& source, const char* name, CUmodule* module_out = nullptr);
  CUresult launch(CUfunction f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz,
                  std::vector<void*> params, unsigned shared = 0) {
    return d->launch(f, gx, gy, gz, bx, by, bz, shared, nullptr, params.data(), nullptr);
  }

  std::vector<CUmodule> modules_;
};

}  // namespace standin_test
