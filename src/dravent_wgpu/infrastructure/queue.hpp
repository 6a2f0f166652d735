#pragma once
// Writes and submissions on the device's queue.
//
// wgpu-native stages every queue write (a host copy of the data, and a hold on the
// destination buffer) until the queue's next submission, and reclaims a submission's
// staging, and the dropped buffers it held, when a later submission or poll finds it
// complete. A loop that uploads and drops arrays without other work would so keep all
// of them. Writes are therefore counted, and once those not yet submitted stage enough
// bytes or buffers, a submission of no commands sends them on.
//
// On drivers that run submissions in turn (lavapipe), a submission does not return
// before the work queued ahead of it has run, and an upload must not wait for a
// computation queued before it. The staged writes are therefore sent on only when
// nothing but earlier writes sent on this way can be ahead of them: when a poll that
// does not wait finds the queue idle, and from then on until the next submission of
// commands. Waiting behind earlier writes is the upload loop's own copying, and keeps
// what it stages bounded. While a computation runs, the writes stay staged, and are
// sent on by the first write that passes a further bound once it has finished, or by the
// next submission of commands (every dispatch and read back).
#include <cstddef>
#include <cstdint>
#include <span>

#include "dravent_wgpu/infrastructure/device.hpp"

namespace dravent_wgpu::infrastructure {

// What queue writes may keep staged before they are submitted by themselves: a bound
// on the memory an upload loop holds, above the size where the submission's own cost
// (a few tens of microseconds on lavapipe) matters beside the writes'.
inline constexpr std::uint64_t kStagedWriteBytes = 1u << 20;
inline constexpr std::uint32_t kStagedWriteCount = 64;

// Writes `bytes` at `offset` of `buffer` in queue order, without waiting for the device.
// Errors go to the caller's capture.
void queue_write(const WebgpuDeviceContext& ctx, WGPUBuffer buffer, std::uint64_t offset,
                 std::span<const std::byte> bytes);

// True when every submission made so far on the device has completed, found without
// waiting.
bool queue_idle(const WebgpuDeviceContext& ctx);

// True when every submission made so far on the device has completed, found without
// waiting.
bool queue_idle(const WebgpuDeviceContext& ctx);

// Submits the command buffers, preceded by every write staged so far, and returns the
// submission index.
WGPUSubmissionIndex queue_submit(const WebgpuDeviceContext& ctx, std::span<const WGPUCommandBuffer> commands);

}  // namespace dravent_wgpu::infrastructure
