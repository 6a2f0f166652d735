/*
 * Turns a kernel key into a loaded CUDA function, going to the compiler and driver only when the
 * key's cache cell is empty. On a miss, control runs from template filling through compilation to
 * module loading, all under one bound device context, and the result is published in the cell.
 * Each failure returns before that store, so the cell stays empty and the next request starts
 * over.
 */
#include "dravent_cuda/infrastructure/kernel_cache.hpp"

#include <fmt/format.h>

#include "base/template.hpp"
#include "base/stop.hpp"
#include "dravent_cuda/infrastructure/compiler.hpp"
#include "dravent_cuda/infrastructure/launch.hpp"

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;

// Loads `ptx` (NUL-terminated) and finds `name` in it, with the context bound.
AccelResult<SharedKernel> load_kernel(const CudaDevice& device, const std::string& ptx, const std::string& name) {
  const DriverApi& driver = *device.context->driver;
  CUmodule module = nullptr;
  if (const CUresult r = driver.cuModuleLoadData(&module, ptx.c_str()); r != CUDA_SUCCESS)
    return fail(Dispatch{fmt::format("cuModuleLoadData failed with code: {0}", static_cast<int>(r))});
  CUfunction function = nullptr;
  // No CompiledKernel owns the module yet, so this failure path must unload it by hand or it would
  // stay loaded. A failed unload is appended to the lookup error, which remains the first thing
  // reported.
  if (const CUresult r = driver.cuModuleGetFunction(&function, module, name.c_str()); r != CUDA_SUCCESS) {
    std::string text = fmt::format("cuModuleGetFunction('{0}') -> {1}", name, static_cast<int>(r));
    if (const CUresult u = driver.cuModuleUnload(module); u != CUDA_SUCCESS)
      text = fmt::format("{0}; cuModuleUnload during cleanup -> {1}", text, static_cast<int>(u));
    return fail(Dispatch{std::move(text)});
  }
  return std::make_shared<CompiledKernel>(device.context, module, function);
}

}  // namespace

void unload_module(const SharedContext& context, CUmodule module) {
  // The CompiledKernel destructor calls this unconditionally, so a null module or an empty context
  // has to be a no-op.
  if (module == nullptr || !context) return;
  release_in_context(
      *context, [&](const DriverApi& driver) { return driver.cuModuleUnload(module); }, kCompilerEventTarget,
      "CUDA resource release failed; resource retained", "cuModuleUnload");
}

std::string fill_template(std::string_view tmpl, std::span<const std::string_view> holes) {
  return base::fill_holes(tmpl, holes);
}

AccelResult<SharedKernel> get_or_compile_kernel(const CudaDevice& device, const KernelKey& key,
                                                std::string_view kernel_name, std::string_view tmpl,
                                                std::span<const std::string_view> holes) {
  return get_or_compile_kernel_in(device, *device.kernels, key, kernel_name, tmpl, holes);
}

AccelResult<SharedKernel> get_or_compile_kernel_in(const CudaDevice& device, KernelCache& cache,
                                                   const KernelKey& key, std::string_view kernel_name,
                                                   std::string_view tmpl, std::span<const std::string_view> holes) {
  // An unknown key gets an empty cell here, and concurrent requests for that key meet in it.
  auto cell = quelt_sync::concurrent_hash_map_get_or_insert(cache, key);
  if (!cell)
    return fail(Dispatch{fmt::format("pipeline cache segment poisoned: {0}", quelt_sync::to_string(cell.error()))});
  if (const SharedKernel* hit = (*cell)->get()) return *hit;

  // A miss: no cache lock is held from here on.
  auto scope = enter_device_context(device);
  if (!scope) return fail(scope.error());
  const std::string source = fill_template(tmpl, holes);
  auto ptx = compile_cuda_source(source, device);
  if (!ptx) return fail(Dispatch{fmt::format("CUDA compilation failed for {0}: {1}", kernel_name, ptx.error())});
  // The driver reads the PTX as a C string, so an embedded NUL would silently cut it short.
  if (auto nul = ptx->find('\0'); nul != std::string::npos)
    return fail(Dispatch{fmt::format("PTX is not a valid CString: {0}", nul_byte_error(nul))});
  // A name such as "ab\0c" would otherwise be looked up as "ab".
  if (auto nul = kernel_name.find('\0'); nul != std::string_view::npos) return fail(kernel_name_cstring(nul));

  // A string_view need not be NUL-terminated, hence the std::string copy.
  auto kernel = load_kernel(device, *ptx, std::string(kernel_name));
  if (!kernel) return kernel;
  // First store wins; a kernel that lost the race is unloaded as it is dropped here.
  (*cell)->set(std::move(*kernel));
  // Reads the cell back instead of returning the local kernel: if two threads both compiled, both
  // leave with the one that was stored.
  const SharedKernel* stored = (*cell)->get();
  DRAVENT_INVARIANT(stored != nullptr);
  return *stored;
}

}  // namespace dravent_cuda::infrastructure
