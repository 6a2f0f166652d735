#pragma once
// Pooled staging and uniform buffers handed out as leases that go back to their pool
// when dropped, the staging pool's idle trim, and the map slots through which a
// buffer-mapping completion reports to the thread that waits for it.
#include <cstdint>
#include <memory>
#include <string>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/device.hpp"

namespace dravent_wgpu::infrastructure {

// A pooled buffer on loan. It keeps its pool (and the staging statistics) alive, so
// it may outlive every copy of the device context.
class BufferLease {
 public:
  BufferLease() = default;
  BufferLease(SharedBuffer buffer, std::shared_ptr<BufferPool> pool, std::shared_ptr<StagingStats> stats);
  BufferLease(BufferLease&&) noexcept = default;
  BufferLease& operator=(BufferLease&& other) noexcept;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  ~BufferLease();

  bool holds_buffer() const { return buffer_ != nullptr; }
  bool is_staging() const { return stats_ != nullptr; }

 private:
  friend const BufferObject& lease_buffer(const BufferLease& lease);
  void give_back();

  SharedBuffer buffer_;
  std::shared_ptr<BufferPool> pool_;
  std::shared_ptr<StagingStats> stats_;  // staging origin only
};

// The leased buffer; the lease stays its owner. A lease without its buffer stops
// with "invariant: the owner retains its buffer until destruction".
const BufferObject& lease_buffer(const BufferLease& lease);

// MAP_READ | COPY_DST, at least `len` rounded up to 8 bytes, labelled
// "dravent-recycled-staging" when new. Empties the pool first when it has been idle
// for more than 10,000 ms.
AccelResult<BufferLease> acquire_staging_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len);
// The same with the clock given (milliseconds since the staging epoch).
using StagingClock = std::uint64_t (*)(const StagingStats&);
AccelResult<BufferLease> acquire_staging_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len,
                                                StagingClock now_ms);
// UNIFORM | COPY_DST, at least `len` rounded up to 4 bytes, labelled
// "dravent-recycled-uniform" when new. A reused buffer keeps stale bytes past `len`.
AccelResult<BufferLease> acquire_uniform_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len);

inline constexpr std::uint64_t kStagingIdleTrimMs = 10'000;

// One handle to a claimed map slot: a slot of the context's table or a standalone
// one. Releasing the last handle of a table slot frees it for the next claim.
class MapSlotHandle {
 public:
  MapSlotHandle() = default;
  MapSlotHandle(std::shared_ptr<MapSlotTable> table, std::size_t index);
  explicit MapSlotHandle(std::shared_ptr<MapSlot> standalone);
  MapSlotHandle(MapSlotHandle&&) noexcept = default;
  MapSlotHandle& operator=(MapSlotHandle&& other) noexcept;
  MapSlotHandle(const MapSlotHandle&) = delete;
  MapSlotHandle& operator=(const MapSlotHandle&) = delete;
  ~MapSlotHandle() { release(); }

  MapSlot& slot() const;
  bool is_table_slot() const { return table_ != nullptr; }
  std::size_t index() const { return index_; }
  bool engaged() const { return table_ != nullptr || standalone_ != nullptr; }
  void release();

 private:
  std::shared_ptr<MapSlotTable> table_;
  std::size_t index_ = 0;
  std::shared_ptr<MapSlot> standalone_;
};

struct MapSlotClaim {
  MapSlotHandle waiter;
  MapSlotHandle completion;
};

// A free table slot (status pending, two handles), or a standalone slot when all 8
// are claimed.
MapSlotClaim claim_map_slot(const WebgpuDeviceContext& ctx);
// Records the mapping outcome and releases the handle.
void map_slot_complete(MapSlotHandle handle, bool mapped);
// Success, `Transfer` "buffer mapping failed", or `Transfer` "map_async callback was
// not delivered after device completion".
AccelResult<void> map_slot_status(const MapSlotHandle& handle);
void release_map_slot(MapSlotHandle handle);

// Requests a read mapping of [start, start + length) whose completion calls
// `map_slot_complete` with the handle. A refusal completes at once with failure.
void map_async_with_slot(const BufferObject& buffer, std::uint64_t start, std::uint64_t length,
                         MapSlotHandle completion);

// One-shot outcome of a mapping request, for waiters that want the
// implementation's error text.
struct MapChannel {
  std::atomic<std::uint8_t> state{0};  // 0 pending, 1 mapped, 2 failed
  std::string error;                   // written before state becomes 2
};
std::shared_ptr<const MapChannel> map_async_to_channel(const BufferObject& buffer, std::uint64_t start,
                                                       std::uint64_t length);

}  // namespace dravent_wgpu::infrastructure
