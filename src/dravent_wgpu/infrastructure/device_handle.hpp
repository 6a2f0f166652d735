#pragma once
// The WebGPU side of the Python layer's device handle: acquisition with the limits
// a Python `Device` requests, the drop hook of a `Device`, and handle copies.
#include "dravent_wgpu/infrastructure/device.hpp"

namespace dravent_wgpu::infrastructure {

inline constexpr std::string_view kPythonDeviceLabel = "dravent-py-device";

// The downlevel limits every field filled. Acquisition then raises
// maxStorageBufferBindingSize to maxBufferSize where the adapter allows it, or lowers
// maxBufferSize to the binding size, so any buffer that can be made can be bound.
WGPULimits python_device_limits();

// acquire_adapter("dravent-py-device", no features, python_device_limits()).
AccelResult<WebgpuDeviceContext> acquire_python_device();

// Drop of a Python `Device`: empty the staging pool, then the uniform pool, reset the
// staging idle clock to 0, then give up this copy. The pipeline cache stays for the
// arrays that still use the device. In another process than the device's it only
// gives up the copy.
void webgpu_device_drop(WebgpuDeviceContext&& ctx);

// A copy sharing every part of the context. Cannot fail.
WebgpuDeviceContext clone_webgpu_device(const WebgpuDeviceContext& ctx);
// Gives up a copy; the last holder of each part destroys it.
void drop_webgpu_device(WebgpuDeviceContext&& ctx);

}  // namespace dravent_wgpu::infrastructure
