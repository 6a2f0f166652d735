/*
 * Binds two shared libraries at run time: NVRTC, which turns CUDA source into PTX, and a driver
 * library whose entry points fill one table. Each is resolved once, in a function-local static,
 * and the outcome, failure included, is kept for the rest of the process. A caller normally gets
 * PTX from compile_cuda and passes it to the load entry of the table from load_driver. Failures
 * come back as an empty string or a null pointer, not as exceptions.
 */
#include "client.hpp"

#include <vector>

#include "platform/env.hpp"

namespace cuda_standin {
namespace {

using nvrtcProgram = struct _nvrtcProgram*;
// The signatures are written out by hand because no NVRTC header is included. The symbols are cast
// to them unchecked, so each must match the library's C interface exactly.
struct Nvrtc {
  platform::DynamicLibrary lib;
  int (*create)(nvrtcProgram*, const char*, const char*, int, const char* const*, const char* const*) = nullptr;
  int (*compile)(nvrtcProgram, int, const char* const*) = nullptr;
  int (*ptx_size)(nvrtcProgram, std::size_t*) = nullptr;
  int (*ptx)(nvrtcProgram, char*) = nullptr;
  int (*log_size)(nvrtcProgram, std::size_t*) = nullptr;
  int (*log)(nvrtcProgram, char*) = nullptr;
  int (*destroy)(nvrtcProgram*) = nullptr;
};

// Tries lib64 and lib under CUDA_PATH, then the fixed directory, and takes the first library that
// has all seven functions. The search runs once, so changing CUDA_PATH after the first call has no
// effect.
const Nvrtc* nvrtc() {
  static const Nvrtc* n = [] () -> const Nvrtc* {
    std::vector<std::string> dirs;
    if (auto p = platform::env_var("CUDA_PATH")) dirs = {*p + "/lib64", *p + "/lib"};
    dirs.push_back("/usr/local/cuda/lib64");
    for (const auto& dir : dirs) {
      auto lib = platform::DynamicLibrary::open(dir + "/libnvrtc.so.13");
      if (!lib) continue;
      auto* r = new Nvrtc{std::move(*lib)};
      auto sym = [&](const char* name) { return r->lib.symbol(name).value_or(nullptr); };
      r->create = reinterpret_cast<decltype(r->create)>(sym("nvrtcCreateProgram"));
      r->compile = reinterpret_cast<decltype(r->compile)>(sym("nvrtcCompileProgram"));
      r->ptx_size = reinterpret_cast<decltype(r->ptx_size)>(sym("nvrtcGetPTXSize"));
      r->ptx = reinterpret_cast<decltype(r->ptx)>(sym("nvrtcGetPTX"));
      r->log_size = reinterpret_cast<decltype(r->log_size)>(sym("nvrtcGetProgramLogSize"));
      r->log = reinterpret_cast<decltype(r->log)>(sym("nvrtcGetProgramLog"));
      r->destroy = reinterpret_cast<decltype(r->destroy)>(sym("nvrtcDestroyProgram"));
      if (r->create && r->compile && r->ptx_size && r->ptx && r->log_size && r->log && r->destroy) {
        return r;
      }
    }
    return nullptr;
  }();
  return n;
}

}  // namespace

bool nvrtc_available() { return nvrtc() != nullptr; }

std::string compile_cuda(const std::string& source, std::string* log) {
  const Nvrtc* n = nvrtc();
  if (!n) return {};
  nvrtcProgram prog = nullptr;
  // On this return, as when NVRTC is absent, `log` is left untouched.
  if (n->create(&prog, source.c_str(), "kernel.cu", 0, nullptr, nullptr) != 0) return {};
  const char* opts[] = {"--std=c++11", "--gpu-architecture=compute_80"};
  const int rc = n->compile(prog, 2, opts);
  std::size_t size = 0;
  n->log_size(prog, &size);
  std::string text(size, '\0');
  n->log(prog, text.data());
  if (log) *log = text;
  std::string ptx;
  if (rc == 0) {
    n->ptx_size(prog, &size);
    ptx.assign(size, '\0');
    // The size NVRTC reports includes the terminating NUL, which the loop below strips so that the
    // string ends with the text.
    n->ptx(prog, ptx.data());
    while (!ptx.empty() && ptx.back() == '\0') ptx.pop_back();
  }
  n->destroy(&prog);
  return ptx;
}

// The static is initialised by the first call, so the path of a later call is ignored and the
// first table, or null, comes back.
const DriverTable* load_driver(const char* path, std::string* error) {
  static std::string load_error;
  static const DriverTable* d = [path] () -> const DriverTable* {
    auto lib = platform::DynamicLibrary::open(path);
    if (!lib) { load_error = lib.error(); return nullptr; }
    auto* r = new DriverTable{std::move(*lib)};
    bool ok = true;
    // A missing symbol doesn't stop the loop of lookups, so load_error ends up naming the last one
    // missing.
    auto sym = [&](auto& field, const char* name) {
      auto s = r->lib.symbol(name);
      if (!s) { ok = false; load_error = s.error(); return; }
      field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(*s);
    };
    sym(r->init, "cuInit");
    sym(r->device_get, "cuDeviceGet");
    sym(r->device_count, "cuDeviceGetCount");
    sym(r->attribute, "cuDeviceGetAttribute");
    sym(r->ctx_create, "cuCtxCreate_v2");
    sym(r->ctx_destroy, "cuCtxDestroy_v2");
    sym(r->ctx_get, "cuCtxGetCurrent");
    sym(r->ctx_set, "cuCtxSetCurrent");
    sym(r->ctx_sync, "cuCtxSynchronize");
    sym(r->stream_sync, "cuStreamSynchronize");
    sym(r->alloc, "cuMemAlloc_v2");
    sym(r->alloc_async, "cuMemAllocAsync");
    sym(r->free, "cuMemFree_v2");
    sym(r->free_async, "cuMemFreeAsync");
    sym(r->alloc_host, "cuMemAllocHost_v2");
    sym(r->free_host, "cuMemFreeHost");
    sym(r->mem_info, "cuMemGetInfo_v2");
    sym(r->memset8, "cuMemsetD8_v2");
    sym(r->dtod, "cuMemcpyDtoD_v2");
    sym(r->dtoh, "cuMemcpyDtoH_v2");
    sym(r->htod, "cuMemcpyHtoD_v2");
    sym(r->copy2d, "cuMemcpy2D_v2");
    sym(r->copy2d_async, "cuMemcpy2DAsync_v2");
    sym(r->load, "cuModuleLoadData");
    sym(r->get_function, "cuModuleGetFunction");
    sym(r->unload, "cuModuleUnload");
    sym(r->launch, "cuLaunchKernel");
    sym(r->configure, "dravent_standin_configure");
    sym(r->last_error_fn, "dravent_standin_last_error");
    sym(r->counts_fn, "dravent_standin_counts");
    sym(r->launch_count, "dravent_standin_launch_count");
    sym(r->launch_at, "dravent_standin_launch_at");
    sym(r->clear_launches, "dravent_standin_clear_launches");
    sym(r->thread_instructions, "dravent_standin_thread_instructions");
    // Testing `ok` first keeps a null init pointer from being called.
    if (!ok || r->init(0) != CUDA_SUCCESS) return nullptr;
    return r;
  }();
  if (error) *error = load_error;
  return d;
}

}  // namespace cuda_standin
