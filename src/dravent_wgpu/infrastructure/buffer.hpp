#pragma once
// Device-resident storage of the WebGPU backend and every way of creating a WebGPU
// buffer. Each creation checks the byte size against the device's enabled
// max_buffer_size and runs the native call under an error capture, so a failure is
// an `AcceleratorError` on the spot.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "dravent_core/domain/memory_tier.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"

namespace dravent_wgpu::infrastructure {

using dravent_core::domain::MemoryTier;
using dravent_core::domain::to_string;

// The default (nullopt) means `Device`, the only tier this backend can promise.
using Placement = std::optional<MemoryTier>;

// Element width 4 (f32, or u32 for CSR indices) or 8 (pairs of f32), fixed by the
// constructor that made the buffer.
struct WgpuBuffer {
  SharedBuffer buffer;
  // The owning context's pipeline cache: same device exactly when the same handle.
  std::shared_ptr<PipelineCache> device_token;
  std::uint64_t len = 0;
  MemoryTier tier = MemoryTier::Device;
};

using F32Pair = std::array<float, 2>;

inline constexpr WGPUBufferUsage kStorageUsage =
    WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst;

struct BufferDesc {
  std::string_view label;  // empty: unlabelled ("WGPU buffer" in messages)
  std::uint64_t size = 0;
  WGPUBufferUsage usage = WGPUBufferUsage_None;
};

// True when the buffer was made on this context's device.
inline bool same_device(const WebgpuDeviceContext& ctx, const WgpuBuffer& b) {
  return b.device_token == ctx.pipeline_cache;
}

// Zero-filled, labelled "dravent-storage".
AccelResult<WgpuBuffer> alloc_storage_f32(const WebgpuDeviceContext& ctx, std::uint64_t n, Placement placement = {});
AccelResult<WgpuBuffer> alloc_storage_pairs(const WebgpuDeviceContext& ctx, std::uint64_t n,
                                            Placement placement = {});
AccelResult<WgpuBuffer> alloc_storage_pairs_untiered(const WebgpuDeviceContext& ctx, std::uint64_t n);
// Initialised from host data, labelled "dravent-upload".
AccelResult<WgpuBuffer> upload_f32_padded(const WebgpuDeviceContext& ctx, std::span<const float> host,
                                          Placement placement = {});
AccelResult<WgpuBuffer> upload_f32(const WebgpuDeviceContext& ctx, std::span<const float> host,
                                   Placement placement = {});
AccelResult<WgpuBuffer> upload_pairs(const WebgpuDeviceContext& ctx, std::span<const F32Pair> host,
                                     Placement placement = {});

// A storage buffer (STORAGE | COPY_SRC | COPY_DST) of `size` bytes; non-empty
// contents are written through the queue before any later queue work runs.
AccelResult<SharedBuffer> create_storage_buffer(const WebgpuDeviceContext& ctx, std::string_view label,
                                                std::uint64_t size,
                                                std::optional<std::span<const std::byte>> contents);
// One buffer under the size limit and the synchronous error check.
AccelResult<SharedBuffer> create_buffer_scoped(const WebgpuDeviceContext& ctx, const BufferDesc& desc);

// "{name} requires {size} padded bytes; enabled max_buffer_size={limit}" (`Allocation`).
AccelResult<void> check_buffer_limit(const WebgpuDeviceContext& ctx, std::uint64_t padded_size,
                                     std::string_view name);
// The tier to store: `Device` for the default or an explicit `Device`.
AccelResult<MemoryTier> check_placement(Placement placement);
// Rounded up to a multiple of `alignment`; "buffer byte size {0} cannot be aligned
// to {1} bytes" when that overflows.
AccelResult<std::uint64_t> align_up(std::uint64_t len, std::uint64_t alignment);
// 4n, or "buffer length {0} overflows byte size for 4-byte elements".
AccelResult<std::uint64_t> byte_size_f32(std::uint64_t n);

}  // namespace dravent_wgpu::infrastructure
