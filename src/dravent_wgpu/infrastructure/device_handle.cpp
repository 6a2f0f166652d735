#include "dravent_wgpu/infrastructure/device_handle.hpp"

namespace dravent_wgpu::infrastructure {

WGPULimits python_device_limits() {
  WGPULimits l = WGPU_LIMITS_INIT;
  l.maxTextureDimension1D = 2048;
  l.maxTextureDimension2D = 2048;
  l.maxTextureDimension3D = 256;
  l.maxTextureArrayLayers = 256;
  l.maxBindGroups = 4;
  l.maxBindGroupsPlusVertexBuffers = 24;
  l.maxBindingsPerBindGroup = 1000;
  l.maxDynamicUniformBuffersPerPipelineLayout = 8;
  l.maxDynamicStorageBuffersPerPipelineLayout = 4;
  l.maxSampledTexturesPerShaderStage = 16;
  l.maxSamplersPerShaderStage = 16;
  l.maxStorageBuffersPerShaderStage = 4;
  l.maxStorageTexturesPerShaderStage = 4;
  l.maxUniformBuffersPerShaderStage = 12;
  l.maxUniformBufferBindingSize = 16'384;
  l.maxStorageBufferBindingSize = 134'217'728;
  l.minUniformBufferOffsetAlignment = 256;
  l.minStorageBufferOffsetAlignment = 256;
  l.maxVertexBuffers = 8;
  l.maxBufferSize = 268'435'456;
  l.maxVertexAttributes = 16;
  l.maxVertexBufferArrayStride = 2048;
  l.maxInterStageShaderVariables = 15;
  l.maxColorAttachments = 4;
  l.maxColorAttachmentBytesPerSample = 32;
  l.maxComputeWorkgroupStorageSize = 16'352;
  l.maxComputeInvocationsPerWorkgroup = 256;
  l.maxComputeWorkgroupSizeX = 256;
  l.maxComputeWorkgroupSizeY = 256;
  l.maxComputeWorkgroupSizeZ = 64;
  l.maxComputeWorkgroupsPerDimension = 65'535;
  l.maxImmediateSize = 0;
  return l;
}

AccelResult<WebgpuDeviceContext> acquire_python_device() {
  return acquire_adapter(kPythonDeviceLabel, {}, python_device_limits());
}

void webgpu_device_drop(WebgpuDeviceContext&& ctx) {
  // In a forked child a parent thread may have held a pool's lock at the fork; the
  // pooled buffers are leaked there anyway.
  if (!used_in_owning_process(ctx)) return drop_webgpu_device(std::move(ctx));
  quelt_sync::resource_pool_clear(*ctx.staging_pool);
  quelt_sync::resource_pool_clear(*ctx.uniform_pool);
  ctx.staging_stats->last_use_ms.store(0, std::memory_order_relaxed);
  drop_webgpu_device(std::move(ctx));
}

WebgpuDeviceContext clone_webgpu_device(const WebgpuDeviceContext& ctx) { return ctx; }

void drop_webgpu_device(WebgpuDeviceContext&& ctx) { WebgpuDeviceContext gone = std::move(ctx); }

}  // namespace dravent_wgpu::infrastructure
