/*
 * Routes the Python layer's device and storage work to WebGPU or CUDA according to which
 * alternative a variant holds. create_device_handle turns a backend name into a handle,
 * zeros_on_backend and upload_on_backend use such a handle to make storage, and device_drop ends
 * it. Both storage makers ask require_owning_process first and return its error before they
 * allocate. Backend failures travel back as values, either in the error side of a result or as a
 * variant alternative.
 */
#include "dravent_python/handle.hpp"

#include <fmt/format.h>

#include "base/stop.hpp"

namespace dravent_python {

namespace wgi = dravent_wgpu::infrastructure;
namespace cui = dravent_cuda::infrastructure;

DeviceHandle clone_handle(const DeviceHandle& h) {
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) return wgi::clone_webgpu_device(*w);
  return std::get<CudaDevice>(h);
}

AccelResult<void> require_owning_process(const DeviceHandle& h) {
  std::uint32_t owner = 0;
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    if (wgi::used_in_owning_process(*w)) return {};
    owner = wgi::owning_process(*w);
  } else {
    const auto& context = *std::get<CudaDevice>(h).context;
    if (context.used_in_owning_process()) return {};
    owner = context.owner.pid;
  }
  return dravent_core::domain::fail(dravent_core::domain::Unsupported{fmt::format(
      "device belongs to the process that created it (pid {0}); create a new Device in this process", owner)});
}

std::uint64_t storage_len(const ArrayStorage& s) {
  if (auto* w = std::get_if<WgpuBuffer>(&s)) return w->len;
  const auto& c = std::get<SharedCudaBuffer>(s);
  DRAVENT_INVARIANT(c != nullptr);
  return c->len;
}

// A WebGPU buffer matches when its device_token equals the handle's pipeline_cache, a CUDA buffer
// when both hold the same context. Storage of the other backend or a null CUDA pointer gives
// false, whereas storage_len treats a null pointer as a broken invariant.
bool same_device(const DeviceHandle& h, const ArrayStorage& s) {
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    auto* b = std::get_if<WgpuBuffer>(&s);
    return b && b->device_token == w->pipeline_cache;
  }
  auto* c = std::get_if<SharedCudaBuffer>(&s);
  return c && *c && (*c)->context == std::get<CudaDevice>(h).context;
}

ArrayStorage share_cuda_buffer(CudaBuffer<float>&& buffer) {
  return std::make_shared<CudaBuffer<float>>(std::move(buffer));
}

std::variant<DeviceHandle, AcceleratorError, UnsupportedBackend> create_device_handle(const std::string* name) {
  std::string lowered = name ? *name : std::string("wgpu");
  // Only A to Z change, so the result does not depend on the locale: "CUDA" becomes "cuda" and
  // matches, while " cuda" keeps its space and comes back as UnsupportedBackend.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lowered == "wgpu") {
    auto ctx = wgi::acquire_python_device();
    if (!ctx) return std::move(ctx.error());
    return DeviceHandle(std::move(*ctx));
  }
  if (lowered == "cuda") {
    auto dev = cui::acquire_cuda_device_default();
    if (!dev) return std::move(dev.error());
    return DeviceHandle(std::move(*dev));
  }
  return UnsupportedBackend{std::move(lowered)};
}

void device_drop(DeviceHandle&& h) {
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    wgi::webgpu_device_drop(std::move(*w));
    return;
  }
  // An rvalue reference moves nothing by itself; this local takes the CUDA handle over, so its
  // share is released on return and not when the caller's variable dies.
  DeviceHandle released = std::move(h);
}

AccelResult<ArrayStorage> zeros_on_backend(const DeviceHandle& h, std::uint64_t n) {
  if (auto owned = require_owning_process(h); !owned) return std::unexpected(std::move(owned.error()));
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    auto buf = wgi::alloc_storage_f32(*w, n);
    if (!buf) return std::unexpected(std::move(buf.error()));
    return ArrayStorage(std::move(*buf));
  }
  auto buf = cui::cuda_alloc_zeroed(std::get<CudaDevice>(h), n);
  if (!buf) return std::unexpected(std::move(buf.error()));
  return share_cuda_buffer(std::move(*buf));
}

AccelResult<ArrayStorage> upload_on_backend(const DeviceHandle& h, std::span<const float> host) {
  if (auto owned = require_owning_process(h); !owned) return std::unexpected(std::move(owned.error()));
  if (auto* w = std::get_if<WebgpuDeviceContext>(&h)) {
    auto buf = wgi::upload_f32_padded(*w, host);
    if (!buf) return std::unexpected(std::move(buf.error()));
    return ArrayStorage(std::move(*buf));
  }
  auto buf = cui::cuda_upload_f32(std::get<CudaDevice>(h), host);
  if (!buf) return std::unexpected(std::move(buf.error()));
  return share_cuda_buffer(std::move(*buf));
}

}  // namespace dravent_python
