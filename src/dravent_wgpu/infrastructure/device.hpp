#pragma once
// Adapter and device acquisition and the device context: the value every WebGPU
// buffer, transfer, pool lease and kernel launch works against. A copy of the
// context copies shared references only; each part goes with its last holder.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dravent_core/domain/error.hpp"
#include "dravent_wgpu/infrastructure/handles.hpp"
#include "dravent_wgpu/infrastructure/pipeline_key.hpp"
#include "quelt_sync/concurrent_hash_map.hpp"
#include "quelt_sync/resource_pool.hpp"
#include "wgpu.h"

namespace dravent_wgpu::infrastructure {

using dravent_core::domain::AccelResult;
using dravent_core::domain::AcceleratorError;

// Compiled pipelines by key; the cell of a key is filled once, outside the map's locks.
using PipelineCache = quelt_sync::ConcurrentHashMap<PipelineKey, SharedPipeline>;

// Entry of the staging and uniform pools: a buffer whose capacity is its byte size.
using PooledEntry = SharedBuffer;
using BufferPool = quelt_sync::ResourcePool<PooledEntry>;

// Idle clock and byte count of one device's staging pool.
struct StagingStats {
  std::atomic<std::uint64_t> last_use_ms{0};
  std::atomic<std::uint64_t> pooled_bytes{0};
  std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
};

// Completion record of one buffer-mapping request. The completion writes it on
// whichever thread polls the device; the waiter reads it after its own poll.
struct MapSlot {
  std::atomic<std::uint8_t> status{0};  // 0 pending, 1 mapped, 2 failed
  std::atomic<std::uint8_t> in_use{0};  // 0 free, 1 claimed
  std::atomic<std::uint8_t> refs{0};    // live handles
};
inline constexpr std::size_t kMapSlotCount = 8;
using MapSlotTable = std::array<MapSlot, kMapSlotCount>;

struct WebgpuDeviceContext {
  std::shared_ptr<const DeviceObject> device;
  std::shared_ptr<const QueueObject> queue;
  // Also the device identity of every buffer made here (`WgpuBuffer::device_token`).
  std::shared_ptr<PipelineCache> pipeline_cache;
  std::shared_ptr<BufferPool> staging_pool;
  std::shared_ptr<BufferPool> uniform_pool;
  std::shared_ptr<MapSlotTable> map_slots;
  std::shared_ptr<StagingStats> staging_stats;
};

inline constexpr std::uint64_t kStagingPoolEntries = 8;
inline constexpr std::uint64_t kStagingPoolBytes = 536'870'912;
inline constexpr std::uint64_t kUniformPoolEntries = 32;
inline constexpr std::uint64_t kUniformPoolBytes = 1'048'576;

// The backend set named by WGPU_BACKEND (comma-separated: vulkan/vk, gl/gles/opengl,
// metal/mtl, dx12/d3d12, webgpu), or nothing when the variable is unset or blank.
// Unknown names are ignored, so a setting may select no backend at all.
std::optional<WGPUInstanceBackend> parse_backend_setting(std::string_view setting);
std::optional<WGPUInstanceBackend> backend_setting_from_env();
// "Backends(VULKAN | GL)", "Backends(empty)".
std::string backend_set_debug(WGPUInstanceBackend set);

// Acquires a device on the backends of WGPU_BACKEND, Vulkan alone when it is unset.
// Tries a high-performance adapter, then a forced fallback adapter.
AccelResult<WebgpuDeviceContext> acquire_adapter(std::string_view label, std::span<const WGPUFeatureName> features,
                                                 const WGPULimits& limits);
// The same on an explicit backend set.
AccelResult<WebgpuDeviceContext> acquire_adapter_on(WGPUInstanceBackend backends, std::string_view label,
                                                    std::span<const WGPUFeatureName> features,
                                                    const WGPULimits& limits);
// Requests the device and queue from an acquired adapter and builds the context.
AccelResult<WebgpuDeviceContext> create_device_context(std::string_view label,
                                                       std::span<const WGPUFeatureName> features,
                                                       WGPUAdapter adapter, const WGPULimits& limits);

// The process that acquired the device. Only that process may use it or release it
// through the driver: a forked child has the memory but not the driver's threads.
inline std::uint32_t owning_process(const WebgpuDeviceContext& ctx) { return ctx.device->owner.pid; }
inline bool used_in_owning_process(const WebgpuDeviceContext& ctx) { return ctx.device->owner.is_current(); }

// The device's enabled limits, read from the device now (never cached).
WGPULimits device_limits(const WebgpuDeviceContext& ctx);

// Milliseconds since the staging epoch: whole seconds × 1000 + nanoseconds / 10^6.
std::uint64_t staging_now_ms(const StagingStats& stats);

}  // namespace dravent_wgpu::infrastructure
