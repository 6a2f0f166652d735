#include "dravent_wgpu/infrastructure/pool.hpp"

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"

namespace dravent_wgpu::infrastructure {

using namespace dravent_core::domain;

namespace {

AcceleratorError alignment_error(std::uint64_t len, std::uint64_t alignment) {
  return Allocation{fmt::format("buffer byte size {} cannot be aligned to {} bytes", len, alignment)};
}

}  // namespace

BufferLease::BufferLease(SharedBuffer buffer, std::shared_ptr<BufferPool> pool, std::shared_ptr<StagingStats> stats)
    : buffer_(std::move(buffer)), pool_(std::move(pool)), stats_(std::move(stats)) {}

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
  if (this != &other) {
    give_back();
    buffer_ = std::move(other.buffer_);
    pool_ = std::move(other.pool_);
    stats_ = std::move(other.stats_);
  }
  return *this;
}

BufferLease::~BufferLease() { give_back(); }

void BufferLease::give_back() {
  if (buffer_ && pool_) {
    if (stats_) {
      stats_->pooled_bytes.fetch_add(buffer_->size, std::memory_order_relaxed);
      stats_->last_use_ms.store(staging_now_ms(*stats_), std::memory_order_relaxed);
    }
    quelt_sync::resource_pool_release(*pool_, std::move(buffer_));
  }
  buffer_.reset();
  pool_.reset();
  stats_.reset();
}

const BufferObject& lease_buffer(const BufferLease& lease) {
  if (!lease.buffer_) base::stop("invariant: the owner retains its buffer until destruction");
  return *lease.buffer_;
}

AccelResult<BufferLease> acquire_staging_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len) {
  return acquire_staging_buffer(ctx, len, staging_now_ms);
}

AccelResult<BufferLease> acquire_staging_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len,
                                                StagingClock now_ms) {
  if (len > UINT64_MAX - 7) return fail(alignment_error(len, 8));
  const std::uint64_t size = (len + 7) & ~std::uint64_t{7};
  StagingStats& stats = *ctx.staging_stats;

  const std::uint64_t now = now_ms(stats);
  const std::uint64_t last = stats.last_use_ms.load(std::memory_order_relaxed);
  const std::uint64_t idle = now > last ? now - last : 0;
  if (idle > kStagingIdleTrimMs && stats.pooled_bytes.load(std::memory_order_relaxed) != 0) {
    quelt_sync::resource_pool_clear(*ctx.staging_pool);
    stats.pooled_bytes.store(0, std::memory_order_relaxed);
  }

  auto hit = quelt_sync::resource_pool_acquire(*ctx.staging_pool, size);
  if (hit) {
    stats.pooled_bytes.fetch_sub((*hit)->size, std::memory_order_relaxed);
    stats.last_use_ms.store(now_ms(stats), std::memory_order_relaxed);
    return BufferLease(std::move(*hit), ctx.staging_pool, ctx.staging_stats);
  }
  // A miss counts as a use even when the creation then fails.
  stats.last_use_ms.store(now_ms(stats), std::memory_order_relaxed);
  auto buf = create_buffer_scoped(
      ctx, BufferDesc{"dravent-recycled-staging", size, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst});
  if (!buf) return fail(std::move(buf.error()));
  return BufferLease(std::move(*buf), ctx.staging_pool, ctx.staging_stats);
}

AccelResult<BufferLease> acquire_uniform_buffer(const WebgpuDeviceContext& ctx, std::uint64_t len) {
  if (len > UINT64_MAX - 3) return fail(alignment_error(len, 4));
  const std::uint64_t size = (len + 3) & ~std::uint64_t{3};
  auto hit = quelt_sync::resource_pool_acquire(*ctx.uniform_pool, size);
  if (hit) return BufferLease(std::move(*hit), ctx.uniform_pool, nullptr);
  auto buf = create_buffer_scoped(
      ctx, BufferDesc{"dravent-recycled-uniform", size, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst});
  if (!buf) return fail(std::move(buf.error()));
  return BufferLease(std::move(*buf), ctx.uniform_pool, nullptr);
}

// ---- map slots ----

MapSlotHandle::MapSlotHandle(std::shared_ptr<MapSlotTable> table, std::size_t index)
    : table_(std::move(table)), index_(index) {}

MapSlotHandle::MapSlotHandle(std::shared_ptr<MapSlot> standalone) : standalone_(std::move(standalone)) {}

MapSlotHandle& MapSlotHandle::operator=(MapSlotHandle&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    index_ = other.index_;
    standalone_ = std::move(other.standalone_);
  }
  return *this;
}

MapSlot& MapSlotHandle::slot() const {
  DRAVENT_INVARIANT(engaged());
  return table_ ? (*table_)[index_] : *standalone_;
}

void MapSlotHandle::release() {
  if (table_) {
    MapSlot& s = (*table_)[index_];
    if (s.refs.fetch_sub(1, std::memory_order_acq_rel) == 1) s.in_use.store(0, std::memory_order_release);
    table_.reset();
  }
  standalone_.reset();
}

MapSlotClaim claim_map_slot(const WebgpuDeviceContext& ctx) {
  MapSlotTable& table = *ctx.map_slots;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::uint8_t expected = 0;
    if (table[i].in_use.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      table[i].status.store(0, std::memory_order_relaxed);
      table[i].refs.store(2, std::memory_order_release);
      return MapSlotClaim{MapSlotHandle(ctx.map_slots, i), MapSlotHandle(ctx.map_slots, i)};
    }
  }
  auto standalone = std::make_shared<MapSlot>();
  return MapSlotClaim{MapSlotHandle(standalone), MapSlotHandle(standalone)};
}

void map_slot_complete(MapSlotHandle handle, bool mapped) {
  handle.slot().status.store(mapped ? 1 : 2, std::memory_order_release);
  handle.release();
}

AccelResult<void> map_slot_status(const MapSlotHandle& handle) {
  switch (handle.slot().status.load(std::memory_order_acquire)) {
    case 1: return {};
    case 2: return fail(Transfer{"buffer mapping failed"});
    default: return fail(Transfer{"map_async callback was not delivered after device completion"});
  }
}

void release_map_slot(MapSlotHandle handle) { handle.release(); }

void map_async_with_slot(const BufferObject& buffer, std::uint64_t start, std::uint64_t length,
                         MapSlotHandle completion) {
  WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView, void* u1, void*) {
    // The completion may run after the waiter gave up, so its handle is heap-owned.
    auto* h = static_cast<MapSlotHandle*>(u1);
    map_slot_complete(std::move(*h), status == WGPUMapAsyncStatus_Success);
    delete h;
  };
  cb.userdata1 = new MapSlotHandle(std::move(completion));
  // A refused request also reports to the error sink; the slot carries the outcome.
  ErrorCapture ignored;
  wgpuBufferMapAsync(buffer.raw, WGPUMapMode_Read, start, length, cb);
}

std::shared_ptr<const MapChannel> map_async_to_channel(const BufferObject& buffer, std::uint64_t start,
                                                       std::uint64_t length) {
  auto channel = std::make_shared<MapChannel>();
  WGPUBufferMapCallbackInfo cb = WGPU_BUFFER_MAP_CALLBACK_INFO_INIT;
  cb.mode = WGPUCallbackMode_AllowSpontaneous;
  cb.callback = [](WGPUMapAsyncStatus status, WGPUStringView message, void* u1, void*) {
    auto* sender = static_cast<std::shared_ptr<MapChannel>*>(u1);
    if (status == WGPUMapAsyncStatus_Success) {
      (*sender)->state.store(1, std::memory_order_release);
    } else {
      try {
        (*sender)->error = from_view(message);
      } catch (...) {
      }
      (*sender)->state.store(2, std::memory_order_release);
    }
    delete sender;
  };
  cb.userdata1 = new std::shared_ptr<MapChannel>(channel);
  ErrorCapture ignored;
  wgpuBufferMapAsync(buffer.raw, WGPUMapMode_Read, start, length, cb);
  return channel;
}

}  // namespace dravent_wgpu::infrastructure
