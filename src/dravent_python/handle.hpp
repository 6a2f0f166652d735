#pragma once
// Backend-tagged values of the Python layer: the device handle a `Device` owns and
// every array copies, and the element storage of an `Array`.
#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

#include "dravent_cuda/infrastructure/buffer.hpp"
#include "dravent_cuda/infrastructure/context.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/device_handle.hpp"

namespace dravent_python {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;
using dravent_cuda::infrastructure::CudaBuffer;
using dravent_cuda::infrastructure::CudaDevice;
using dravent_wgpu::infrastructure::WebgpuDeviceContext;
using dravent_wgpu::infrastructure::WgpuBuffer;

// Copies share the device's context, caches and pools; they never create a device.
using DeviceHandle = std::variant<WebgpuDeviceContext, CudaDevice>;

using SharedCudaBuffer = std::shared_ptr<CudaBuffer<float>>;
// Copies share the device buffer; no element data is copied.
using ArrayStorage = std::variant<WgpuBuffer, SharedCudaBuffer>;

inline bool is_cuda(const DeviceHandle& h) { return std::holds_alternative<CudaDevice>(h); }
inline bool is_cuda(const ArrayStorage& s) { return std::holds_alternative<SharedCudaBuffer>(s); }

inline std::string_view backend_name(const DeviceHandle& h) { return is_cuda(h) ? "cuda" : "wgpu"; }

DeviceHandle clone_handle(const DeviceHandle& h);

// A device belongs to the process that created it: a child made by fork() shares the
// handle's memory but not the driver threads and state behind it, where device work
// could block for good. Any other process gets `Unsupported` "device belongs to the
// process that created it (pid P); create a new Device in this process", before any
// driver call.
AccelResult<void> require_owning_process(const DeviceHandle& h);

// Element count of a storage.
std::uint64_t storage_len(const ArrayStorage& s);

// Whether the storage was made on the device of `h` (same WebGPU device, or same
// CUDA context). Only meaningful once the backends are known to agree.
bool same_device(const DeviceHandle& h, const ArrayStorage& s);

// Moves a CUDA operation's result into a shared block: the CUDA variant of a storage.
ArrayStorage share_cuda_buffer(CudaBuffer<float>&& buffer);

// "wgpu" when absent; ASCII capitals lowered, nothing trimmed. Acquires a new device.
// Errors: the AcceleratorError of acquisition, or nullopt-with-name for an unknown name.
struct UnsupportedBackend {
  std::string lowered;
};
std::variant<DeviceHandle, AcceleratorError, UnsupportedBackend> create_device_handle(
    const std::string* name);

// The drop of a `Device` object's handle: on WebGPU, empties the staging and uniform
// pools and resets the staging idle clock before giving up the handle.
void device_drop(DeviceHandle&& h);

// Storage of n zeros / of the given elements on the handle's backend, refused outside
// the device's process.
AccelResult<ArrayStorage> zeros_on_backend(const DeviceHandle& h, std::uint64_t n);
AccelResult<ArrayStorage> upload_on_backend(const DeviceHandle& h, std::span<const float> host);

}  // namespace dravent_python
