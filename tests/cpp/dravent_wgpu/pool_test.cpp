// Staging and uniform leases, the idle trim and the map-slot protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/stop.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::infrastructure {
namespace {

using testing::text;

// A fresh device per test: pools and slots start empty.
WebgpuDeviceContext fresh_device() {
  // A function that returns a value cannot use the ASSERT macros, so the error text is recorded
  // first and the process then ends.
  auto r = acquire_python_device();
  if (!r) {
    ADD_FAILURE() << text(r.error());
    std::abort();
  }
  return std::move(*r);
}

TEST(StagingPool, NearbySizesShareAClassAndAReturnedBufferIsReused) {
  auto ctx = fresh_device();
  WGPUBuffer first_raw = nullptr;
  {
    // The inner block matters: the lease returns its buffer to the pool when it is destroyed at
    // the closing brace.
    auto a = acquire_staging_buffer(ctx, 5);
    ASSERT_TRUE(a.has_value());
    // 5 is rounded up to the next multiple of 8, the same size a request for 8 gets, so the second
    // request below can reuse this buffer.
    EXPECT_EQ(lease_buffer(*a).size, 8u);
    EXPECT_EQ(lease_buffer(*a).usage, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
    EXPECT_TRUE(a->is_staging());
    // Kept only for comparison. The pool holds the buffer after the lease ends, so finding the
    // same handle later means real reuse and not a recycled address.
    first_raw = lease_buffer(*a).raw;
    // Only idle buffers are counted: 0 while leased, 8 once returned, and 0 again when the next
    // lease takes it.
    EXPECT_EQ(ctx.staging_stats->pooled_bytes.load(), 0u);
  }
  EXPECT_EQ(ctx.staging_stats->pooled_bytes.load(), 8u);
  auto b = acquire_staging_buffer(ctx, 8);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(lease_buffer(*b).raw, first_raw);
  EXPECT_EQ(ctx.staging_stats->pooled_bytes.load(), 0u);

  // A zero length is valid and yields an empty buffer, not an error.
  auto zero = acquire_staging_buffer(ctx, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(lease_buffer(*zero).size, 0u);
}

TEST(StagingPool, LengthsThatCannotBeRoundedFail) {
  auto ctx = fresh_device();
  // This is 2^64 - 7, and the next multiple of 8 would be 2^64, which does not fit in 64 bits. The
  // rounding has to detect that and not wrap to 0.
  auto s = acquire_staging_buffer(ctx, UINT64_MAX - 6);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(text(s.error()),
            "accelerator allocation failed: buffer byte size 18446744073709551609 cannot be aligned to 8 bytes");
  // 2^64 - 8 rounds to itself and only then meets the buffer limit.
  auto edge = acquire_staging_buffer(ctx, UINT64_MAX - 7);
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(text(edge.error()),
            "accelerator allocation failed: dravent-recycled-staging requires 18446744073709551608 padded bytes; "
            "enabled max_buffer_size=" + std::to_string(device_limits(ctx).maxBufferSize));
  // The same overflow with 4-byte rounding: 2^64 - 3 lies above 2^64 - 4, the last multiple of 4
  // that fits.
  auto u = acquire_uniform_buffer(ctx, UINT64_MAX - 2);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(text(u.error()),
            "accelerator allocation failed: buffer byte size 18446744073709551613 cannot be aligned to 4 bytes");
}

// Fixed clocks passed to the acquire call, so the idle time is set by the test and nobody has to
// sleep. With the last use stored as 0, the value returned is the idle time in milliseconds.
std::uint64_t clock_10000(const StagingStats&) { return 10'000; }
std::uint64_t clock_10001(const StagingStats&) { return 10'001; }

TEST(StagingPool, IdleTrimOnlyAfterMoreThanTenSeconds) {
  auto ctx = fresh_device();
  WGPUBuffer first_raw = nullptr;
  {
    auto a = acquire_staging_buffer(ctx, 64);
    ASSERT_TRUE(a.has_value());
    first_raw = lease_buffer(*a).raw;
  }
  ASSERT_EQ(ctx.staging_stats->pooled_bytes.load(), 64u);

  // Exactly 10,000 ms idle does not trim: the pooled buffer is reused.
  ctx.staging_stats->last_use_ms.store(0);
  {
    auto b = acquire_staging_buffer(ctx, 64, clock_10000);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(lease_buffer(*b).raw, first_raw);
  }
  // 10,001 ms trims: the pool is emptied and a new buffer is made.
  ctx.staging_stats->last_use_ms.store(0);
  // The previous lease has gone back to the pool, so there is a buffer to trim. Comparing raw
  // handles would prove nothing here, since a freed address can be handed out again; the empty
  // pool is checked instead.
  auto c = acquire_staging_buffer(ctx, 64, clock_10001);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(ctx.staging_stats->pooled_bytes.load(), 0u);
  EXPECT_FALSE(quelt_sync::resource_pool_acquire(*ctx.staging_pool, 0).has_value());
  // Acquiring also stamps the time of last use, taken from the same clock that decided the trim.
  EXPECT_EQ(ctx.staging_stats->last_use_ms.load(), 10'001u);
}

TEST(UniformPool, RoundsToFourAndReusesLargerBuffers) {
  auto ctx = fresh_device();
  WGPUBuffer raw = nullptr;
  {
    auto a = acquire_uniform_buffer(ctx, 5);
    ASSERT_TRUE(a.has_value());
    // Uniform sizes round to a multiple of 4, so 5 becomes 8.
    EXPECT_EQ(lease_buffer(*a).size, 8u);
    EXPECT_EQ(lease_buffer(*a).usage, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    EXPECT_FALSE(a->is_staging());
    raw = lease_buffer(*a).raw;
  }
  auto b = acquire_uniform_buffer(ctx, 4);  // served by the 8-byte buffer
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(lease_buffer(*b).raw, raw);
  EXPECT_EQ(ctx.staging_stats->pooled_bytes.load(), 0u);  // uniform leases keep no statistics
}

// A default-constructed lease owns no buffer. Asking for it is a programming error, so it throws
// base::Stop and does not return an error value.
TEST(BufferLease, AnEmptyLeaseStops) {
  BufferLease lease;
  try {
    (void)lease_buffer(lease);
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "invariant: the owner retains its buffer until destruction");
  }
}

TEST(BufferLease, OutlivesEveryCopyOfTheContext) {
  // Declared outside the block so that the lease survives the context, which is destroyed at the
  // inner closing brace.
  std::optional<BufferLease> lease;
  std::shared_ptr<BufferPool> pool;
  {
    auto ctx = fresh_device();
    auto l = acquire_staging_buffer(ctx, 16);
    ASSERT_TRUE(l.has_value());
    lease = std::move(*l);
    pool = ctx.staging_pool;
  }
  lease.reset();  // returns into the pool the lease kept alive
  // Getting a 16-byte buffer back shows that the late return reached the pool and was not lost
  // with the context.
  EXPECT_TRUE(quelt_sync::resource_pool_acquire(*pool, 16).has_value());
}

TEST(MapSlots, NinthClaimIsStandaloneAndReleasedSlotsAreReused) {
  auto ctx = fresh_device();
  std::vector<MapSlotClaim> claims;
  // The claims stay in the vector, so nothing is released and the table fills in index order.
  for (int i = 0; i < 8; ++i) {
    claims.push_back(claim_map_slot(ctx));
    ASSERT_TRUE(claims.back().waiter.is_table_slot());
    EXPECT_EQ(claims.back().waiter.index(), static_cast<std::size_t>(i));
    // One reference belongs to the waiter and one to the completion; the slot may be reused only
    // when both are gone.
    EXPECT_EQ((*ctx.map_slots)[i].refs.load(), 2);
  }
  MapSlotClaim ninth = claim_map_slot(ctx);
  EXPECT_FALSE(ninth.waiter.is_table_slot());
  // Outside the table both handles must still share one slot, or the waiter would never see the
  // completion's result.
  EXPECT_EQ(&ninth.waiter.slot(), &ninth.completion.slot());

  // Slot 0 is free only once both handles are gone, in either order.
  map_slot_complete(std::move(claims[0].completion), true);
  EXPECT_TRUE(map_slot_status(claims[0].waiter).has_value());
  EXPECT_EQ((*ctx.map_slots)[0].in_use.load(), 1);
  // The completion of slot 0 is done, but its waiter still reads the status, so the table counts
  // as full.
  EXPECT_FALSE(claim_map_slot(ctx).waiter.is_table_slot());
  release_map_slot(std::move(claims[0].waiter));
  EXPECT_EQ((*ctx.map_slots)[0].in_use.load(), 0);

  release_map_slot(std::move(claims[1].waiter));  // waiter first this time
  // The callback may still write its result after the waiter has gone, so the slot has to stay
  // claimed until then.
  EXPECT_EQ((*ctx.map_slots)[1].in_use.load(), 1);
  map_slot_complete(std::move(claims[1].completion), false);
  EXPECT_EQ((*ctx.map_slots)[1].in_use.load(), 0);

  // Slots 0 and 1 are both free now, and the lower index is taken.
  MapSlotClaim again = claim_map_slot(ctx);
  ASSERT_TRUE(again.waiter.is_table_slot());
  EXPECT_EQ(again.waiter.index(), 0u);
  // Slot 0 ended with a success the first time. If that status were kept, the new waiter would
  // take its mapping for finished before it had begun.
  EXPECT_EQ(again.waiter.slot().status.load(), 0);
}

TEST(MapSlots, StatusTexts) {
  auto ctx = fresh_device();
  MapSlotClaim pending = claim_map_slot(ctx);
  // A waiter that looks before the completion has run gets its own text, distinct from a mapping
  // that was attempted and failed.
  EXPECT_EQ(text(map_slot_status(pending.waiter).error()),
            "device transfer failed: map_async callback was not delivered after device completion");
  map_slot_complete(std::move(pending.completion), false);
  EXPECT_EQ(text(map_slot_status(pending.waiter).error()), "device transfer failed: buffer mapping failed");
}

TEST(MapSlots, ConcurrentClaimsNeverShareATableSlot) {
  auto ctx = fresh_device();
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  // Counts the threads that believe they own each table slot; a value above 1 means the slot was
  // handed out twice.
  std::atomic<int> owners[kMapSlotCount] = {};
  std::atomic<int> shared_seen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        MapSlotClaim c = claim_map_slot(ctx);
        if (c.waiter.is_table_slot()) {
          // fetch_add returns the count before the increment, so anything but 0 means another
          // thread holds this index at the same time.
          if (owners[c.waiter.index()].fetch_add(1) != 0) shared_seen.fetch_add(1);
          // The mark must go before the handles are released. Afterwards another thread may
          // rightly claim the slot, and it would be counted as a clash.
          owners[c.waiter.index()].fetch_sub(1);
        }
        // Completion and waiter release in varying order, as polls and waiters do.
        if (r % 2 == 0) {
          map_slot_complete(std::move(c.completion), true);
          c.waiter.release();
        } else {
          c.waiter.release();
          map_slot_complete(std::move(c.completion), true);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared_seen.load(), 0);
  // After the join no handle is left, so a remaining count would be a slot lost to all later
  // claims.
  for (const auto& slot : *ctx.map_slots) {
    EXPECT_EQ(slot.in_use.load(), 0);
    EXPECT_EQ(slot.refs.load(), 0);
  }
}

}  // namespace
}  // namespace dravent_wgpu::infrastructure
