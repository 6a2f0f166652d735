#include "dravent_wgpu/infrastructure/queue.hpp"

namespace dravent_wgpu::infrastructure {

namespace {

// Whether an empty submission now would wait only behind earlier writes sent on the same
// way (queue.hpp). Another thread's submission of commands between this check and the
// empty submission can still be ahead of it: that costs a wait, never a result.
bool only_writes_ahead(const WebgpuDeviceContext& ctx) {
  const QueueObject& queue = *ctx.queue;
  const std::uint64_t commands = queue.command_submissions.load(std::memory_order_acquire);
  if (queue.command_submissions_when_idle.load(std::memory_order_acquire) == commands) return true;
  if (!queue_idle(ctx)) return false;
  queue.command_submissions_when_idle.store(commands, std::memory_order_release);
  return true;
}

}  // namespace

void queue_write(const WebgpuDeviceContext& ctx, WGPUBuffer buffer, std::uint64_t offset,
                 std::span<const std::byte> bytes) {
  const QueueObject& queue = *ctx.queue;
  wgpuQueueWriteBuffer(queue.raw, buffer, offset, bytes.data(), bytes.size());
  // Counts from several threads may interleave with a submission's reset: the bounds
  // hold within a write or two, which is all they need.
  const std::uint64_t before = queue.staged_bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
  const std::uint64_t staged = before + bytes.size();
  const std::uint32_t writes = queue.staged_writes.fetch_add(1, std::memory_order_relaxed) + 1;
  // Looked at each time the staged writes pass a further multiple of a bound, so that a
  // loop of small writes while a computation runs polls once per bound, not per write.
  const bool past_bound = staged / kStagedWriteBytes != before / kStagedWriteBytes || writes % kStagedWriteCount == 0;
  if (past_bound && only_writes_ahead(ctx)) queue_submit(ctx, {});
}

bool queue_idle(const WebgpuDeviceContext& ctx) {
  // A poll that does not wait, which also reclaims what completed submissions held. The
  // library returns a one-byte bool where its header declares the four-byte WGPUBool: the
  // bytes above the lowest are left over from its own work.
  const WGPUBool empty = wgpuDevicePoll(ctx.device->raw, false, nullptr);
  return (empty & 0xffu) != 0;
}

WGPUSubmissionIndex queue_submit(const WebgpuDeviceContext& ctx, std::span<const WGPUCommandBuffer> commands) {
  const QueueObject& queue = *ctx.queue;
  // Every submission takes the staged writes with it.
  queue.staged_bytes.store(0, std::memory_order_relaxed);
  queue.staged_writes.store(0, std::memory_order_relaxed);
  if (!commands.empty()) queue.command_submissions.fetch_add(1, std::memory_order_acq_rel);
  // An empty list is passed as a valid pointer all the same.
  const WGPUCommandBuffer none = nullptr;
  return wgpuQueueSubmitForIndex(queue.raw, commands.size(), commands.empty() ? &none : commands.data());
}

}  // namespace dravent_wgpu::infrastructure
