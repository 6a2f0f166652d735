// Every decomposition kernel source, as the cache fills it, compiles with the real
// NVRTC into PTX the stand-in can run: one entry of the plain name, and no calls,
// warp or atomic instructions.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "dravent_cuda/application/decomposition/kernels.hpp"
#include "dravent_cuda/application/linalg/matpow.hpp"
#include "dravent_cuda/infrastructure/compiler.hpp"
#include "dravent_cuda/infrastructure/kernel_cache.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;

TEST(DecompositionKernelSources, EverySourceCompilesToPlainEntryWithoutCalls) {
  if (dravent_cuda::infrastructure::nvrtc_api() == nullptr) GTEST_SKIP() << "NVRTC not found (set CUDA_PATH)";
  struct Source {
    std::string_view name;
    std::string_view text;
    std::vector<std::string_view> holes;
  };
  const Source sources[] = {
      {"gemm_kernel", kGemmKernelSource, {}},
      {"syrk_kernel", kSyrkKernelSource, {}},
      {"split_packed_lu_kernel", kSplitPackedLuKernelSource, {}},
      {"matrix_identity_kernel", dravent_cuda::application::linalg::kMatrixIdentityKernelTemplate, {"float"}},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    const std::string source = dravent_cuda::infrastructure::fill_template(s.text, s.holes);
    if (s.holes.empty()) {
      EXPECT_EQ(source, s.text) << "fixed sources are compiled as they stand";
    }
    auto ptx = dravent_cuda::infrastructure::compile_cuda_source_for_architecture(source, 80);
    ASSERT_TRUE(ptx.has_value()) << ptx.error() << "\nsource:\n" << source;
    EXPECT_NE(ptx->find(".entry " + std::string(s.name) + "("), std::string::npos) << *ptx;
    for (std::string_view op : {"\tcall", "\tshfl.", "\tvote.", "\tatom.", "\tred."})
      EXPECT_EQ(ptx->find(op), std::string::npos) << "unexpected " << op << " in\n" << *ptx;
  }
}

}  // namespace
}  // namespace cuda_decomp_test
