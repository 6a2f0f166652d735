#pragma once
// Owners of wgpu-native object references. Shared objects (device, queue, buffers,
// pipelines) are held through std::shared_ptr so that copies of a device context,
// buffers and leases keep exactly what they use alive; short-lived objects
// (encoders, bind groups, command buffers) have move-only owners.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/process.hpp"
#include "wgpu.h"

namespace dravent_wgpu::infrastructure {

inline WGPUStringView to_view(std::string_view s) { return WGPUStringView{s.data(), s.size()}; }
// An absent label is the null string view, not the empty one.
inline WGPUStringView label_view(std::string_view s) {
  return s.empty() ? WGPUStringView{nullptr, WGPU_STRLEN} : to_view(s);
}
std::string from_view(WGPUStringView v);

// One reference to a short-lived object, released when the owner goes.
template <typename T, void (*Release)(T)>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T raw) : raw_(raw) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  Owned(Owned&& o) noexcept : raw_(std::exchange(o.raw_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) {
      reset();
      raw_ = std::exchange(o.raw_, nullptr);
    }
    return *this;
  }
  ~Owned() { reset(); }

  T get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }
  void reset() {
    if (raw_) Release(std::exchange(raw_, nullptr));
  }

 private:
  T raw_ = nullptr;
};

using OwnedInstance = Owned<WGPUInstance, wgpuInstanceRelease>;
using OwnedAdapter = Owned<WGPUAdapter, wgpuAdapterRelease>;
using OwnedShaderModule = Owned<WGPUShaderModule, wgpuShaderModuleRelease>;
using OwnedBindGroup = Owned<WGPUBindGroup, wgpuBindGroupRelease>;
using OwnedBindGroupLayout = Owned<WGPUBindGroupLayout, wgpuBindGroupLayoutRelease>;
using OwnedCommandEncoder = Owned<WGPUCommandEncoder, wgpuCommandEncoderRelease>;
using OwnedCommandBuffer = Owned<WGPUCommandBuffer, wgpuCommandBufferRelease>;
using OwnedComputePass = Owned<WGPUComputePassEncoder, wgpuComputePassEncoderRelease>;

// Each driver object records its process: in any other process (a forked child, where
// a release could block for good) it is leaked, its memory belongs to the parent's driver.
using platform::OwningProcess;

// The device, with the backend its adapter reported at acquisition (the adapter
// itself is released before acquisition returns).
struct DeviceObject {
  WGPUDevice raw = nullptr;
  WGPUBackendType backend = WGPUBackendType_Undefined;
  OwningProcess owner;

  DeviceObject(WGPUDevice d, WGPUBackendType b) : raw(d), backend(b) {}
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;
  ~DeviceObject() {
    if (raw && owner.is_current()) wgpuDeviceRelease(raw);
  }
};

struct QueueObject {
  WGPUQueue raw = nullptr;
  OwningProcess owner;
  // Bytes and buffers of the queue writes made since the last submission (queue.hpp).
  mutable std::atomic<std::uint64_t> staged_bytes{0};
  mutable std::atomic<std::uint32_t> staged_writes{0};
  // Submissions that carried commands, and their count when the queue was last found
  // idle by a write that then sent the staged writes on: while the two are equal, only
  // such writes are queued (queue.hpp).
  mutable std::atomic<std::uint64_t> command_submissions{0};
  mutable std::atomic<std::uint64_t> command_submissions_when_idle{0};

  explicit QueueObject(WGPUQueue q) : raw(q) {}
  QueueObject(const QueueObject&) = delete;
  QueueObject& operator=(const QueueObject&) = delete;
  ~QueueObject() {
    if (raw && owner.is_current()) wgpuQueueRelease(raw);
  }
};

// A buffer with the byte size and usage it was created with.
struct BufferObject {
  WGPUBuffer raw = nullptr;
  std::uint64_t size = 0;
  WGPUBufferUsage usage = WGPUBufferUsage_None;
  OwningProcess owner;

  BufferObject(WGPUBuffer b, std::uint64_t s, WGPUBufferUsage u) : raw(b), size(s), usage(u) {}
  BufferObject(const BufferObject&) = delete;
  BufferObject& operator=(const BufferObject&) = delete;
  ~BufferObject() {
    if (raw && owner.is_current()) wgpuBufferRelease(raw);
  }
};

struct PipelineObject {
  WGPUComputePipeline raw = nullptr;
  OwningProcess owner;

  explicit PipelineObject(WGPUComputePipeline p) : raw(p) {}
  PipelineObject(const PipelineObject&) = delete;
  PipelineObject& operator=(const PipelineObject&) = delete;
  ~PipelineObject() {
    if (raw && owner.is_current()) wgpuComputePipelineRelease(raw);
  }
};

using SharedDevice = std::shared_ptr<const DeviceObject>;
using SharedQueue = std::shared_ptr<const QueueObject>;
using SharedBuffer = std::shared_ptr<const BufferObject>;
using SharedPipeline = std::shared_ptr<const PipelineObject>;

// The capacity of a pooled buffer is its byte size (found by the resource pool
// through argument-dependent lookup).
inline std::uint64_t pool_entry_capacity(const SharedBuffer& b) { return b ? b->size : 0; }

}  // namespace dravent_wgpu::infrastructure
