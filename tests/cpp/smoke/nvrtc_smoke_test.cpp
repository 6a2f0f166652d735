// NVRTC loads at run time from the toolkit and compiles for compute_75; every CUDA
// kernel of the system depends on the facts checked here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dynlib.hpp"
#include "platform/env.hpp"

namespace {

using nvrtcProgram = struct _nvrtcProgram*;
using CreateFn = int (*)(nvrtcProgram*, const char*, const char*, int, const char* const*, const char* const*);
using CompileFn = int (*)(nvrtcProgram, int, const char* const*);
using SizeFn = int (*)(nvrtcProgram, size_t*);
using GetFn = int (*)(nvrtcProgram, char*);
using DestroyFn = int (*)(nvrtcProgram*);

platform::DynamicLibrary open_nvrtc() {
  std::vector<std::string> dirs;
  if (auto p = platform::env_var("CUDA_PATH")) dirs = {*p + "/lib64", *p + "/lib"};
  dirs.push_back("/usr/local/cuda/lib64");
  for (const auto& d : dirs)
    for (const char* name : {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2"})
      if (auto lib = platform::DynamicLibrary::open(d + "/" + name)) return std::move(*lib);
  return {};
}

TEST(NvrtcSmoke, CompilesForCompute75) {
  auto lib = open_nvrtc();
  if (!lib.is_open()) GTEST_SKIP() << "NVRTC is not installed";
  auto sym = [&](const char* n) {
    auto s = lib.symbol(n);
    EXPECT_TRUE(s.has_value()) << n;
    return s.value_or(nullptr);
  };
  auto create = reinterpret_cast<CreateFn>(sym("nvrtcCreateProgram"));
  auto compile = reinterpret_cast<CompileFn>(sym("nvrtcCompileProgram"));
  auto ptx_size = reinterpret_cast<SizeFn>(sym("nvrtcGetPTXSize"));
  auto get_ptx = reinterpret_cast<GetFn>(sym("nvrtcGetPTX"));
  auto log_size = reinterpret_cast<SizeFn>(sym("nvrtcGetProgramLogSize"));
  auto get_log = reinterpret_cast<GetFn>(sym("nvrtcGetProgramLog"));
  auto destroy = reinterpret_cast<DestroyFn>(sym("nvrtcDestroyProgram"));
  ASSERT_FALSE(HasFailure());

  // abs(float) must pick the float overload: the abs and norm kernels rely on it.
  const char* src = R"(
extern "C" __global__ void dravent_abs(const float* x, float* y, unsigned n) {
  unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) y[i] = abs(x[i]);
}
)";
  nvrtcProgram prog = nullptr;
  ASSERT_EQ(create(&prog, src, "kernel.cu", 0, nullptr, nullptr), 0);
  const char* opts[] = {"--std=c++11", "--gpu-architecture=compute_75"};
  int rc = compile(prog, 2, opts);
  size_t lsize = 0;
  log_size(prog, &lsize);
  std::string log(lsize, '\0');
  get_log(prog, log.data());
  ASSERT_EQ(rc, 0) << log;
  size_t psize = 0;
  ASSERT_EQ(ptx_size(prog, &psize), 0);
  std::string ptx(psize, '\0');
  ASSERT_EQ(get_ptx(prog, ptx.data()), 0);
  EXPECT_EQ(destroy(&prog), 0);

  EXPECT_NE(ptx.find(".entry dravent_abs"), std::string::npos) << ptx;
  EXPECT_NE(ptx.find("abs.f32"), std::string::npos) << "abs(float) did not resolve to the float overload";
  // NVRTC stays loaded for the rest of the process, as the runtime keeps it: unloading it
  // orphans the buffer its start-up allocates, which leak checkers then report as a leak
  // of a module they can no longer name.
  lib.leak();
}

}  // namespace
