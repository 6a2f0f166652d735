#pragma once
// Fixture of the stand-in driver tests: a fresh context per test, settings reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "client.hpp"

namespace standin_test {

using namespace dravent_cuda::infrastructure;

using Driver = cuda_standin::DriverTable;

using cuda_standin::nvrtc_available;
inline std::string compile(const std::string& source, std::string* log = nullptr) {
  return cuda_standin::compile_cuda(source, log);
}

// A fresh context current on the calling thread, settings reset to "quiet".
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
