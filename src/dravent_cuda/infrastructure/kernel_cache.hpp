#pragma once
// The per-device kernel cache. The first request of a key fills the kernel's CUDA C
// template, compiles it with NVRTC for the device's architecture, loads the module
// and looks up the function; later requests return the same kernel without any
// driver or compiler call. Compilation runs outside every cache lock: concurrent
// first requests may each compile, the first kernel stored wins and the others are
// unloaded. Failures are not cached.
#include <span>
#include <string>
#include <string_view>

#include "dravent_cuda/infrastructure/context.hpp"

namespace dravent_cuda::infrastructure {

// Unloads `module` under `context` (capture, bind, unload, restore); a failure is
// logged under the compiler target and the module stays loaded.
void unload_module(const SharedContext& context, CUmodule module);

// One loaded kernel. Holds its context, so a context is destroyed only after every
// module loaded in it is unloaded; the last reference unloads the module. Read only
// after construction, so any number of threads may launch it at once.
struct CompiledKernel {
  SharedContext context;
  CUmodule module = nullptr;
  CUfunction function = nullptr;

  CompiledKernel(SharedContext c, CUmodule m, CUfunction f) noexcept : context(std::move(c)), module(m), function(f) {}
  CompiledKernel(const CompiledKernel&) = delete;
  CompiledKernel& operator=(const CompiledKernel&) = delete;
  ~CompiledKernel() { unload_module(context, module); }
};

// `tmpl` with every "{N}" (N decimal) replaced by holes[N]. Other braces are kept, so
// a template must not contain "{<digits>}" as CUDA C; a hole without a value stops.
std::string fill_template(std::string_view tmpl, std::span<const std::string_view> holes);

// The kernel of `key` from the device's operations cache (`device.kernels`),
// compiling and loading it on first use. Errors are Dispatch texts, except a
// failed context bind, which is passed on as it is.
AccelResult<SharedKernel> get_or_compile_kernel(const CudaDevice& device, const KernelKey& key,
                                                std::string_view kernel_name, std::string_view tmpl,
                                                std::span<const std::string_view> holes);
// The same over another cache of the device (the decomposition kernels' cache).
AccelResult<SharedKernel> get_or_compile_kernel_in(const CudaDevice& device, KernelCache& cache,
                                                   const KernelKey& key, std::string_view kernel_name,
                                                   std::string_view tmpl, std::span<const std::string_view> holes);

}  // namespace dravent_cuda::infrastructure
