#pragma once
// Moving data between host memory and existing WebGPU buffers. Writes never wait:
// later queue work sees them in queue order. Read-backs wait for their own copy
// (and so for all work submitted earlier) by polling the device, 30 s at most.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/host_vector.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/wait.hpp"

namespace dravent_wgpu::infrastructure {

struct ReadBackRange {
  std::uint64_t src_offset = 0;  // where the copy starts in the source
  std::uint64_t copy_size = 0;   // bytes copied into the staging buffer
  std::uint64_t read_len = 0;    // bytes handed to the host; <= copy_size
};

// Copies `range.read_len` bytes into `destination` (exactly that long). A failed
// read-back leaves the destination untouched.
AccelResult<void> read_back(const WebgpuDeviceContext& ctx, const WgpuBuffer& source, const ReadBackRange& range,
                            dravent_core::domain::Duration deadline, std::span<std::byte> destination);

// The buffer's `len` values in a new host vector, left uninitialised until the
// read-back fills it; empty without device work when `len` is 0.
AccelResult<base::HostVector<float>> download_buffer_f32(const WebgpuDeviceContext& ctx, const WgpuBuffer& buffer);
AccelResult<base::HostVector<float>> download_to_host(const WebgpuDeviceContext& ctx, const WgpuBuffer& buffer);
AccelResult<base::HostVector<F32Pair>> download_pairs(const WebgpuDeviceContext& ctx, const WgpuBuffer& buffer);

// Writes host values at element `offset` of the destination, in queue order.
AccelResult<void> write_buffer_f32(const WebgpuDeviceContext& ctx, const WgpuBuffer& destination,
                                   std::uint64_t offset, std::span<const float> host);
AccelResult<void> write_buffer_pairs(const WebgpuDeviceContext& ctx, const WgpuBuffer& destination,
                                     std::uint64_t offset, std::span<const F32Pair> host);

}  // namespace dravent_wgpu::infrastructure
