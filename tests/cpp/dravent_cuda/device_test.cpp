// Acquisition, context routing and releases, buffers and transfers, pinned memory,
// device copies and CSR storage, against the stand-in driver. Faults are injected
// through the stand-in's controls; every test ends with the driver's live objects
// back where they started unless it retains something on purpose.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "dravent_cuda/infrastructure/csr.hpp"
#include "dravent_cuda/infrastructure/pinned.hpp"
#include "support.hpp"

namespace cuda_test {
namespace {

using dravent_core::domain::AdapterUnavailable;
using dravent_core::domain::Allocation;
using dravent_core::domain::DeviceCreation;
using dravent_core::domain::Dispatch;
using dravent_core::domain::LengthMismatch;
using dravent_core::domain::Transfer;

// Asks for the calling thread's current context. The device serves only to reach the driver, so
// the answer may be another device's context, or null when the thread has none.
CUcontext current_context(const CudaDevice& device) {
  CUcontext c = nullptr;
  EXPECT_EQ(device.context->driver->cuCtxGetCurrent(&c), CUDA_SUCCESS);
  return c;
}

// Floats whose bits a careless path would change: NaN payloads, signed zero,
// subnormals, infinities.
std::vector<float> awkward_floats(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The product wraps to its low 32 bits and scatters consecutive indices over the bit range
    // without randomness: index 0 gives 0, index 1 gives 0x9E3779B1. Long vectors therefore also
    // meet NaN and subnormal patterns.
    const std::uint32_t bits = static_cast<std::uint32_t>(i * 2654435761u);
    v[i] = std::bit_cast<float>(bits);
  }
  // Lengths up to 4 skip these special values, so a one-element vector is just +0.0.
  if (n > 4) {
    v[0] = -0.0f;
    v[1] = std::bit_cast<float>(0x7fc01234u);
    v[2] = std::numeric_limits<float>::denorm_min();
    v[3] = -std::numeric_limits<float>::infinity();
  }
  return v;
}

// Compares storage, not values: a NaN differs from itself under ==, while -0.0 equals 0.0. The
// empty case is answered first because data() may then be null, which memcmp must not receive.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// ---- Acquisition -------------------------------------------------------------------------------

using Acquisition = DeviceTest;

TEST_F(Acquisition, ReadsTheDeviceAndRestoresTheCallersContext) {
  EXPECT_EQ(device.capability.architecture, 80u);
  EXPECT_EQ(device.limits.max_threads_per_block, 1024u);
  EXPECT_EQ(device.limits.max_block_dim_x, 1024u);
  EXPECT_EQ(device.limits.max_shared_memory_per_block, 48u * 1024);
  EXPECT_GT(device.limits.total_memory, 0u);
  ASSERT_TRUE(device.properties);
  EXPECT_EQ(device.properties->warp_size, 32u);
  EXPECT_EQ(device.properties->tier, MemoryTier::Device);
  EXPECT_EQ(device.properties->total_memory, device.limits.total_memory);
  EXPECT_TRUE(device.context->memory_pools_supported);
  ASSERT_TRUE(device.kernels && device.decomposition_kernels);
  EXPECT_NE(device.kernels, device.decomposition_kernels);
  EXPECT_EQ(device.kernels->segments.size(), 16u);
  // Acquisition binds its new context to run the self-test, yet has to leave the thread as it
  // found it, here with no context at all.
  EXPECT_EQ(current_context(device), nullptr);
  EXPECT_EQ(live_counts().contexts, baseline.contexts + 1);
  EXPECT_EQ(live_counts().device_allocations, baseline.device_allocations);  // the self-test buffer is gone

  reacquire("pools=0");
  EXPECT_FALSE(device.context->memory_pools_supported);

  // A context current before the acquisition is current after it.
  ASSERT_TRUE(bind_device_context(device).has_value());
  // The second acquisition of the same ordinal makes a context of its own, and the handle bound
  // before must come back rather than the new one.
  CudaDevice other = value_or_fail(acquire_cuda_device(0));
  EXPECT_EQ(current_context(device), device.context->handle);
}

TEST_F(Acquisition, CopiesShareTheContextWhichGoesWithTheLastHolder) {
  CudaDevice copy = device;
  // The buffer takes its own hold on the context, so dropping both device handles leaves the count
  // one above the baseline until reset(). Without that hold the free would have no context to run
  // in.
  auto buffer = value_or_fail(cuda_alloc_f32(device, 4));
  device = CudaDevice{};
  copy = CudaDevice{};
  // The buffer still holds the context.
  EXPECT_EQ(live_counts().contexts, baseline.contexts + 1);
  buffer.reset();
  EXPECT_EQ(live_counts().contexts, baseline.contexts);
}

TEST_F(Acquisition, OrdinalsOutsideTheDevice) {
  // 2^31 is one past the largest i32, the type cuDeviceGet takes, so the number is refused with a
  // text of its own; ordinal 1 fits and gets the driver's status 101 instead.
  EXPECT_EQ(error_of(acquire_cuda_device(std::uint64_t{1} << 31)),
            AcceleratorError(AdapterUnavailable{"CUDA device ordinal 2147483648 exceeds i32 range"}));
  EXPECT_EQ(error_of(acquire_cuda_device(1)), AcceleratorError(AdapterUnavailable{"cuDeviceGet(1) -> 101"}));
}

TEST_F(Acquisition, EveryFailingStepReleasesWhatItMade) {
  // Attribute reads in order: 115, then 2 3 4 1 8, then 75 76, then 16 10 39 82 81 38.
  const struct {
    // A fault names a driver function, the call to hit and the status to return:
    // "cuDeviceGet@1=100" makes the first call return 100. Counting restarts with each configure.
    // Attribute calls follow the list above: call 2 is the first of 2 3 4 1 8, call 9 the first of
    // the last six, and call 14 the last.
    const char* fault;
    AcceleratorError expected;
  } cases[] = {
      {"cuDeviceGet@1=100", AdapterUnavailable{"cuDeviceGet(0) -> 100"}},
      {"cuDeviceGet@1=999", DeviceCreation{"cuDeviceGet(0) -> 999"}},
      {"cuCtxCreate_v2@1=2", DeviceCreation{"cuCtxCreate_v2 for CUDA device 0 -> 2"}},
      {"cuDeviceGetAttribute@1=1", DeviceCreation{"cuDeviceGetAttribute(memory_pools_supported) -> 1"}},
      {"cuCtxSetCurrent@1=201", Transfer{"cuCtxSetCurrent -> 201"}},
      {"cuMemGetInfo_v2@1=3", DeviceCreation{"cuMemGetInfo_v2 -> 3"}},
      {"cuDeviceGetAttribute@2=1", DeviceCreation{"cuDeviceGetAttribute(max_block_dim_x) -> 1"}},
      {"cuDeviceGetAttribute@6=1", DeviceCreation{"cuDeviceGetAttribute(max_shared_memory_per_block) -> 1"}},
      {"cuDeviceGetAttribute@7=1", DeviceCreation{"cuDeviceGetAttribute(compute_capability_major) -> 1"}},
      {"cuDeviceGetAttribute@8=1", DeviceCreation{"cuDeviceGetAttribute(compute_capability_minor) -> 1"}},
      {"cuDeviceGetAttribute@9=1", DeviceCreation{"cuDeviceGetAttribute(multiprocessor_count) -> 1"}},
      {"cuDeviceGetAttribute@14=1", DeviceCreation{"cuDeviceGetAttribute(l2_cache_size) -> 1"}},
      {"cuMemGetInfo_v2@2=3", DeviceCreation{"cuMemGetInfo_v2 -> 3"}},
      {"cuMemAllocAsync@1=2", Allocation{"the CUDA driver cuMemAllocAsync(4 bytes) -> 2"}},
      {"cuMemsetD8_v2@1=1", Transfer{"zero-init cuMemsetD8_v2 -> 1"}},
      {"cuMemcpyHtoD_v2@1=1", Transfer{"write_buffer cuMemcpyHtoD_v2(4 bytes) -> 1"}},
      {"cuMemcpyDtoH_v2@1=700", Transfer{"download cuMemcpyDtoH_v2(4 bytes) -> 700"}},
  };
  // The device has to go first, as its context would otherwise keep the live counts above the
  // baseline in the comparisons below.
  device = CudaDevice{};
  for (const auto& c : cases) {
    s->configure(c.fault);
    // The rows follow the acquisition from cuDeviceGet through context, limits and properties to
    // the 4-byte self-test. The kind of error depends on the step and, for cuDeviceGet, on the
    // status too: 100 gives AdapterUnavailable, 999 gives DeviceCreation.
    EXPECT_EQ(error_of(acquire_cuda_device(0)), c.expected) << c.fault;
    s->configure("");
    EXPECT_EQ(live_counts(), baseline) << c.fault;
  }
}

TEST_F(Acquisition, ConcurrentAcquisitionsMakeDistinctContextsAndLeaveNoneCurrent) {
  CudaDevice devices[4];
  CUcontext current[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      // A thread writes only its own slot i, and the slots are read after the joins, so no lock is
      // needed.
      devices[i] = value_or_fail(acquire_cuda_device(0));
      // The current context belongs to a thread, so it has to be read here; the main thread would
      // see its own.
      if (devices[i].context) current[i] = current_context(devices[i]);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    // current[i] starts out null, so a null there says something only once the worker is known to
    // have acquired its device.
    ASSERT_TRUE(devices[i].context);
    EXPECT_EQ(current[i], nullptr);
    for (int j = 0; j < i; ++j) EXPECT_NE(devices[i].context->handle, devices[j].context->handle);
  }
}

// ---- Routing of releases and their events ------------------------------------------------------

using Release = DeviceTest;

TEST_F(Release, FreesInTheOwnersContextAndRestoresTheThreads) {
  CudaDevice other = value_or_fail(acquire_cuda_device(0));
  auto buffer = value_or_fail(cuda_alloc_f32(device, 16));
  ASSERT_TRUE(bind_device_context(other).has_value());  // another device's context is current
  const auto before = live_counts();
  buffer.reset();
  EXPECT_EQ(live_counts().device_allocations, before.device_allocations - 1);
  EXPECT_EQ(current_context(other), other.context->handle);

  // A thread with no current context has none afterwards either.
  auto second = value_or_fail(cuda_alloc_f32(device, 16));
  // A non-null start value, so that null after the join proves the driver wrote it and the query
  // was not skipped.
  CUcontext after = reinterpret_cast<CUcontext>(0x1);
  std::thread([&] {
    second.reset();
    device.context->driver->cuCtxGetCurrent(&after);
  }).join();
  EXPECT_EQ(after, nullptr);
  // The earlier count includes buffer but not second, so freeing buffer, then allocating and
  // freeing second, comes to one fewer.
  EXPECT_EQ(live_counts().device_allocations, before.device_allocations - 1);
}

// A thread whose current context was destroyed elsewhere (its last owner dropped on
// another thread) can still release and work: the restore finds the saved context
// gone, says so, and leaves no context current.
TEST_F(Release, ASavedContextDestroyedOnAnotherThreadIsNotRestored) {
  // 201 is CUDA's invalid context status, returned here when the saved handle is set again. It is
  // reported as an event and not as an error of the step, whose own work still succeeds.
  const base::Event gone = error_event(kContextEventTarget,
                                       "CUDA saved context no longer exists; thread left without a context",
                                       "cuCtxSetCurrent", 201);
  const struct {
    const char* name;
    std::function<void(CudaBuffer<float>&)> step;
  } cases[] = {
      {"release", [](CudaBuffer<float>& b) { b.reset(); }},
      {"download", [&](CudaBuffer<float>& b) { EXPECT_EQ(value_or_fail(cuda_download_f32(device, b)).size(), 3u); }},
  };
  for (const auto& c : cases) {
    auto buffer = value_or_fail(cuda_upload_f32(device, std::vector<float>{1.0f, 2.0f, 3.0f}));
    {
      CudaDevice other = value_or_fail(acquire_cuda_device(0));
      ASSERT_TRUE(bind_device_context(other).has_value());
      // The move makes the lambda the sole owner, so the assignment destroys the context on the
      // other thread while this one still has the handle as current. Without the move, other would
      // keep the context alive to the end of the scope.
      std::thread([last = std::move(other)]() mutable { last = CudaDevice{}; }).join();
    }
    // Recording starts after the setup, so the single expected event belongs to the release or
    // download itself.
    EventRecorder events;
    c.step(buffer);
    EXPECT_EQ(events.events(), std::vector<base::Event>{gone}) << c.name;
    EXPECT_EQ(current_context(device), nullptr) << c.name;
    // The thread goes on working.
    auto again = value_or_fail(cuda_upload_f32(device, std::vector<float>{4.0f}));
    EXPECT_EQ(value_or_fail(cuda_download_f32(device, again)), std::vector<float>{4.0f}) << c.name;
  }
}

// At process exit the driver may already be deinitialised; every later call fails, so
// an unrestored context cannot misroute work and the process must not abort.
TEST_F(Release, ADeinitialisedDriverIsLoggedNotAborted) {
  CudaDevice other = value_or_fail(acquire_cuda_device(0));
  auto buffer = value_or_fail(cuda_alloc_f32(device, 4));
  ASSERT_TRUE(bind_device_context(other).has_value());
  s->configure("cuCtxSetCurrent@2=4");  // bind (call 1), free, restore (call 2)
  EventRecorder events;
  // The free between the two calls succeeds, so no retention event appears beside the one about
  // the restore.
  buffer.reset();
  EXPECT_EQ(events.events(), std::vector<base::Event>{error_event(
                                 kContextEventTarget, "CUDA driver deinitialized; context not restored",
                                 "cuCtxSetCurrent", 4)});
}

TEST_F(Release, EmptyBuffersNeverReachTheDriver) {
  auto empty = value_or_fail(cuda_alloc_f32(device, 0));
  EXPECT_EQ(empty.ptr, 0u);
  // With "+=" a fault hits the given call and those after it. Capture, bind and free are all set
  // to fail, so a release that touched one of them would leave an event.
  s->configure("cuCtxGetCurrent@1+=1,cuCtxSetCurrent@1+=201,cuMemFreeAsync@1+=1");
  EventRecorder events;
  empty.reset();
  EXPECT_TRUE(events.events().empty());
}

TEST_F(Release, FailuresAreLoggedAndTheResourceRetained) {
  expect_no_leaks = false;  // retaining is the point
  const auto buffer_event = [](const char* op, int status) {
    return error_event(kBufferEventTarget, "CUDA buffer release failed; allocation retained", op, status);
  };
  const struct {
    // The settings go to the acquisition, the fault to the release. With pools=0 memory is freed
    // by cuMemFree_v2 instead of cuMemFreeAsync, so that row names the other function and repeats
    // the setting.
    const char* settings;
    const char* fault;
    base::Event event;
  } cases[] = {
      {"", "cuMemFreeAsync@1=1", buffer_event("cuMemFreeAsync", 1)},
      {"pools=0", "pools=0,cuMemFree_v2@1=-7", buffer_event("cuMemFree_v2", -7)},
      {"", "cuCtxGetCurrent@1=3",
       error_event(kContextEventTarget, "CUDA context capture failed; resource retained", "cuCtxGetCurrent", 3)},
      {"", "cuCtxSetCurrent@1=201",
       error_event(kContextEventTarget, "CUDA context bind failed", "cuCtxSetCurrent", 201)},
  };
  for (const auto& c : cases) {
    reacquire(c.settings);
    // A second device's context is current during the release, so the test can tell a restored
    // context from one left null or left on the owner.
    CudaDevice other = value_or_fail(acquire_cuda_device(0));
    auto buffer = value_or_fail(cuda_alloc_f32(device, 8));
    const auto before = live_counts();
    ASSERT_TRUE(bind_device_context(other).has_value());
    s->configure(c.fault);
    EventRecorder events;
    buffer.reset();
    EXPECT_EQ(events.events(), std::vector<base::Event>{c.event}) << c.fault;
    // When the owner's context cannot be entered, the allocation stays in place instead of being
    // freed under whichever context happens to be current.
    EXPECT_EQ(live_counts().device_allocations, before.device_allocations) << c.fault;
    // This holds on all four paths: after a failed free the restore still runs, and after a failed
    // capture or bind the thread had not been switched.
    EXPECT_EQ(current_context(device), other.context->handle) << c.fault;
  }

  // Pinned memory logs under its own target.
  s->configure("");
  auto pinned = value_or_fail(allocate_pinned_host(device.context, 4));
  s->configure("cuMemFreeHost@1=5");
  {
    EventRecorder events;
    pinned.reset();
    EXPECT_EQ(events.events(), std::vector<base::Event>{error_event(
                                   kPinnedEventTarget, "CUDA resource release failed; resource retained",
                                   "cuMemFreeHost", 5)});
  }

  // A context the driver refuses to destroy stays with the driver.
  s->configure("cuCtxDestroy_v2@1=4");
  EventRecorder events;
  const auto before = live_counts();
  // The buffers and the pinned memory have given up their holds, so this drops the last one and
  // reaches cuCtxDestroy_v2. An assignment returns no error, which leaves the event as the only
  // report.
  device = CudaDevice{};
  EXPECT_EQ(events.events(),
            std::vector<base::Event>{error_event(kContextEventTarget,
                                                 "CUDA context release failed; driver retains context",
                                                 "cuCtxDestroy_v2", 4)});
  EXPECT_EQ(live_counts().contexts, before.contexts);
}

TEST_F(Release, BindFailuresOfOperationsAreLoggedTransfers) {
  s->configure("cuCtxSetCurrent@1=201");
  EventRecorder events;
  // An operation has a caller to tell, so a failed bind comes back as a Transfer error besides the
  // event that a release would log.
  EXPECT_EQ(error_of(cuda_alloc_f32(device, 4)), AcceleratorError(Transfer{"cuCtxSetCurrent -> 201"}));
  EXPECT_EQ(events.events(), std::vector<base::Event>{error_event(kContextEventTarget, "CUDA context bind failed",
                                                                  "cuCtxSetCurrent", 201)});
}

// ---- Buffers and transfers ------------------------------------------------------------------------

using Buffers = DeviceTest;

TEST_F(Buffers, RoundTripsAreBitExactWithAndWithoutPools) {
  for (const char* settings : {"", "pools=0"}) {
    reacquire(settings);
    // The largest size is 786432 + 3 = 786435 floats, 3 MiB plus 12 bytes, so a copy that moved
    // only whole megabytes would lose the tail.
    for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{3} * 1024 * 1024 / 4 + 3}) {
      const auto host = awkward_floats(n);
      auto buffer = value_or_fail(cuda_upload_f32(device, host));
      EXPECT_EQ(buffer.len, n);
      EXPECT_EQ(buffer.tier, MemoryTier::Device);
      EXPECT_EQ(buffer.context, device.context);
      auto back = value_or_fail(cuda_download_f32(device, buffer));
      EXPECT_TRUE(same_bits(host, back)) << settings << " n=" << n;

      // Overwrite in place and read into a caller's slice.
      auto reversed = host;
      // Reversing gives contents unlike the upload, so a write that did nothing would show up; at
      // n = 1 the reversal changes nothing.
      std::reverse(reversed.begin(), reversed.end());
      ASSERT_TRUE(write_buffer<float>(device, buffer, reversed).has_value());
      std::vector<float> into(n);
      ASSERT_TRUE(cuda_read_into<float>(device, buffer, into).has_value());
      EXPECT_TRUE(same_bits(reversed, into));
    }
  }
}

TEST_F(Buffers, ZeroedAllocationsReadBackAsZeros) {
  // Dirty the memory first so a fresh allocation is unlikely to be zero by chance.
  for (int round = 0; round < 2; ++round) {
    // The buffer is released at the end of each round, which leaves 3.5f behind in memory that the
    // zeroed request of the same length may be given.
    auto dirty = value_or_fail(cuda_upload_f32(device, std::vector<float>(1000, 3.5f)));
  }
  auto zeroed = value_or_fail(cuda_alloc_zeroed(device, 1000));
  const auto back = value_or_fail(cuda_download_f32(device, zeroed));
  // Compared by bits, since -0.0f would also equal 0.0f under ==.
  EXPECT_TRUE(same_bits(back, std::vector<float>(1000, 0.0f)));

  auto pairs = value_or_fail(cuda_alloc_zeroed_pairs(device, 5));
  const auto pair_back = value_or_fail(cuda_download_pairs(device, pairs));
  EXPECT_EQ(pair_back, std::vector<F32Pair>(5, F32Pair{0.0f, 0.0f}));

  const std::vector<F32Pair> eig = {{1.0f, -2.0f}, {0.5f, 0.0f}};
  auto uploaded = value_or_fail(cuda_upload_pairs<F32Pair>(device, eig));
  EXPECT_EQ(value_or_fail(cuda_download_pairs(device, uploaded)), eig);
}

TEST_F(Buffers, EmptyRequestsHoldTheContextAndMakeNoDriverCall) {
  // Every bind fails from here on: an empty request that reached the driver would fail.
  s->configure("cuCtxSetCurrent@1+=201");
  auto a = value_or_fail(cuda_alloc_f32(device, 0));
  auto z = value_or_fail(cuda_alloc_zeroed(device, 0));
  auto p = value_or_fail(cuda_alloc_zeroed_pairs(device, 0));
  auto u = value_or_fail(cuda_upload_f32(device, std::span<const float>{}));
  for (const auto* b : {&a, &z, &u}) {
    EXPECT_EQ(b->ptr, 0u);
    EXPECT_EQ(b->len, 0u);
    EXPECT_EQ(b->context, device.context);
  }
  EXPECT_EQ(p.context, device.context);
  EXPECT_TRUE(value_or_fail(cuda_download_f32(device, a)).empty());
  EXPECT_TRUE(write_buffer<float>(device, a, {}).has_value());
  EXPECT_TRUE(cuda_read_into<float>(device, a, {}).has_value());
  EXPECT_TRUE(write_sub_buffer<F32Pair>(device, p, 0, {}).has_value());
  // A real request does reach the (failing) bind.
  EXPECT_EQ(error_of(cuda_alloc_f32(device, 1)), AcceleratorError(Transfer{"cuCtxSetCurrent -> 201"}));
}

TEST_F(Buffers, SizeAndPlacementChecks) {
  const std::uint64_t words = std::uint64_t{1} << 62;
  // 2^62 elements of 4 bytes are exactly 2^64 bytes, the first size that no longer fits 64 bits;
  // for pairs of 8 bytes the same bound is reached at 2^61.
  EXPECT_EQ(error_of(cuda_alloc_f32(device, words)),
            AcceleratorError(Allocation{
                "Buffer byte size calculation overflows (elements: 4611686018427387904, element size: 4)"}));
  EXPECT_EQ(error_of(cuda_alloc_zeroed_pairs(device, words / 2)),
            AcceleratorError(Allocation{
                "Buffer byte size calculation overflows (elements: 2305843009213693952, element size: 8)"}));
  // One below the bound passes the check and is refused by the driver.
  EXPECT_EQ(error_of(cuda_alloc_f32(device, words - 1)),
            AcceleratorError(Allocation{"the CUDA driver cuMemAllocAsync(18446744073709551612 bytes) -> 2"}));

  EXPECT_EQ(error_of(cuda_alloc_f32(device, 4, {kBudgetOnlyPlacement, MemoryTier::Registers})),
            AcceleratorError(Allocation{"CUDA primary buffers cannot be allocated from budget-only tier Registers"}));
  EXPECT_EQ(error_of(cuda_upload_f32(device, std::vector<float>{1.0f}, {kBudgetOnlyPlacement, MemoryTier::SharedMem})),
            AcceleratorError(Allocation{"CUDA primary buffers cannot be allocated from budget-only tier SharedMem"}));
  // HostPinned is accepted as a budget-only tier, yet the buffer reports Device, so the requested
  // tier must not be taken for the actual one.
  auto pinned_tier = value_or_fail(cuda_alloc_f32(device, 4, {kBudgetOnlyPlacement, MemoryTier::HostPinned}));
  EXPECT_EQ(pinned_tier.tier, MemoryTier::Device);
  // The tier is read only for budget-only requests.
  EXPECT_TRUE(cuda_alloc_f32(device, 4, {0, MemoryTier::Registers}).has_value());
}

TEST_F(Buffers, LengthChecksOfWritesAndReads) {
  auto buffer = value_or_fail(cuda_alloc_f32(device, 4));
  const std::vector<float> three(3, 1.0f);
  // LengthMismatch carries the host length first and the buffer length second, for writes and
  // reads alike.
  EXPECT_EQ(write_buffer<float>(device, buffer, three),
            AccelResult<void>(std::unexpected(LengthMismatch{3, 4})));
  std::vector<float> five(5);
  EXPECT_EQ(cuda_read_into<float>(device, buffer, five), AccelResult<void>(std::unexpected(LengthMismatch{5, 4})));
  float scalar = 0;
  // The scalar form takes a raw pointer and a length, and wants that length to be exactly 1; a 2
  // is refused although one element could be read.
  EXPECT_EQ(cuda_read_scalar(device, buffer.ptr, 2, scalar), AccelResult<void>(std::unexpected(LengthMismatch{1, 2})));

  auto one = value_or_fail(cuda_upload_f32(device, std::vector<float>{6.25f}));
  ASSERT_TRUE(cuda_read_scalar(device, one.ptr, one.len, scalar).has_value());
  EXPECT_EQ(scalar, 6.25f);
}

TEST_F(Buffers, SubBufferWritesStayInsideTheBuffer) {
  auto table = value_or_fail(cuda_alloc_zeroed_pairs(device, 4));
  const std::vector<F32Pair> two = {{1.0f, 2.0f}, {3.0f, 4.0f}};
  ASSERT_TRUE(write_sub_buffer<F32Pair>(device, table, 2, two).has_value());  // ends exactly at the end
  EXPECT_EQ(value_or_fail(cuda_download_pairs(device, table)),
            (std::vector<F32Pair>{{0, 0}, {0, 0}, {1.0f, 2.0f}, {3.0f, 4.0f}}));
  // The first number is the end of the write, 3 + 2 = 5, not the host length of 2.
  EXPECT_EQ(write_sub_buffer<F32Pair>(device, table, 3, two),
            AccelResult<void>(std::unexpected(LengthMismatch{5, 4})));
  // An empty write may sit at the end offset, since 4 + 0 does not pass the length.
  EXPECT_TRUE(write_sub_buffer<F32Pair>(device, table, 4, {}).has_value());
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // 2^64 - 1 + 2 wraps to 1, which would look like an end inside the table of 4, so the overflow
  // must be caught before the length is compared.
  EXPECT_EQ(write_sub_buffer<F32Pair>(device, table, max, two),
            AccelResult<void>(std::unexpected(
                Allocation{"offset 18446744073709551615 + host.len() 2 overflows usize"})));

  // A length no real allocation has: only the byte offset can overflow.
  CudaBuffer<F32Pair> vast(0, std::size_t{1} << 62, device.context);
  // The end, 2^61 + 2, lies within the length of 2^62, so the bounds check passes; 2^61 * 8 bytes
  // is 2^64 and overflows.
  const std::size_t offset = std::size_t{1} << 61;
  EXPECT_EQ(write_sub_buffer<F32Pair>(device, vast, offset, two),
            AccelResult<void>(std::unexpected(
                Allocation{"byte offset calculation overflows u64 for offset 2305843009213693952"})));
}

TEST_F(Buffers, DownloadsThatCannotBeHeldOnTheHost) {
  // Lengths no device holds, with no memory behind them (ptr 0 releases nothing).
  CudaBuffer<float> beyond(0, std::size_t{1} << 62, device.context);
  EXPECT_EQ(error_of(cuda_download_f32(device, beyond)),
            AcceleratorError(Allocation{"CUDA host download allocation for 4611686018427387904 elements failed: memory "
                                        "allocation failed because the computed capacity exceeded the collection's "
                                        "maximum"}));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Sanitizer allocators abort on a request they cannot map instead of failing it.
  CudaBuffer<float> huge(0, std::size_t{1} << 60, device.context);
  // 2^60 floats are 2^62 bytes, within a vector's limit, so the request reaches the allocator,
  // which turns it down and gives the other text.
  EXPECT_EQ(error_of(cuda_download_f32(device, huge)),
            AcceleratorError(Allocation{"CUDA host download allocation for 1152921504606846976 elements failed: "
                                        "memory allocation failed because the memory allocator returned an error"}));
#endif
}

TEST_F(Buffers, FailedTransfersLeaveNothingAllocated) {
  const std::vector<float> host = {1, 2};
  const struct {
    const char* settings;
    const char* fault;
    AcceleratorError expected;
  } uploads[] = {
      {"", "cuMemcpyHtoD_v2@1=1", Transfer{"upload cuMemcpyHtoD_v2(8 bytes) -> 1"}},
      {"", "cuMemAllocAsync@1=2", Allocation{"the CUDA driver cuMemAllocAsync(8 bytes) -> 2"}},
      {"pools=0", "pools=0,cuMemAlloc_v2@1=2", Allocation{"the CUDA driver cuMemAlloc_v2(8 bytes) -> 2"}},
  };
  for (const auto& c : uploads) {
    // The acquisition comes before the count and the fault: it makes driver calls of its own,
    // which would use up an "@1" fault and change the counts.
    reacquire(c.settings);
    const auto before = live_counts();
    s->configure(c.fault);
    EXPECT_EQ(error_of(cuda_upload_f32(device, host)), c.expected) << c.fault;
    // In the first case the device memory exists by the time the copy fails, so equal counts mean
    // the upload gave it back.
    EXPECT_EQ(live_counts(), before) << c.fault;
  }

  reacquire("");
  const auto before = live_counts();
  s->configure("cuMemsetD8_v2@1=-1");
  EXPECT_EQ(error_of(cuda_alloc_zeroed(device, 2)), AcceleratorError(Transfer{"zero-init cuMemsetD8_v2 -> -1"}));
  EXPECT_EQ(live_counts(), before);

  auto buffer = value_or_fail(cuda_upload_f32(device, host));
  // Calls are counted per function, so both faults can wait side by side: the download uses up the
  // first, the write the second.
  s->configure("cuMemcpyDtoH_v2@1=700,cuMemcpyHtoD_v2@1=1");
  EXPECT_EQ(error_of(cuda_download_f32(device, buffer)),
            AcceleratorError(Transfer{"download cuMemcpyDtoH_v2(8 bytes) -> 700"}));
  EXPECT_EQ(write_buffer<float>(device, buffer, host),
            AccelResult<void>(std::unexpected(Transfer{"write_buffer cuMemcpyHtoD_v2(8 bytes) -> 1"})));
  // Configuring again restarts the count, so the next host-to-device copy is call 1 once more. The
  // zeroed allocation in between goes through cuMemsetD8_v2 and does not use the fault up.
  s->configure("cuMemcpyHtoD_v2@1=1");
  const std::vector<F32Pair> pair = {{1, 2}};
  auto table = value_or_fail(cuda_alloc_zeroed_pairs(device, 1));
  EXPECT_EQ(write_sub_buffer<F32Pair>(device, table, 0, pair),
            AccelResult<void>(std::unexpected(Transfer{"write_sub_buffer cuMemcpyHtoD_v2(8 bytes) -> 1"})));
}

// ---- Pinned memory, device copies, 2-D copies -----------------------------------------------------

using Copies = DeviceTest;

TEST_F(Copies, PinnedBuffersAreHostMemoryOwnedByTheContext) {
  auto empty = value_or_fail(allocate_pinned_host(device.context, 0));
  EXPECT_EQ(empty.ptr, nullptr);
  EXPECT_EQ(empty.context, device.context);

  const auto before = live_counts();
  auto pinned = value_or_fail(allocate_pinned_host(device.context, 1000));
  ASSERT_NE(pinned.ptr, nullptr);
  EXPECT_EQ(live_counts().host_allocations, before.host_allocations + 1);
  // Pinned memory is filled through an ordinary host pointer, with no driver call and no bound
  // context.
  for (std::size_t i = 0; i < pinned.len; ++i) pinned.data()[i] = static_cast<float>(i);
  EXPECT_EQ(pinned.data()[999], 999.0f);
  pinned.reset();
  EXPECT_EQ(live_counts().host_allocations, before.host_allocations);

  EXPECT_EQ(error_of(allocate_pinned_host(device.context, std::size_t{1} << 62)),
            AcceleratorError(Allocation{"pinned host buffer of 4611686018427387904 elements overflows byte size"}));
  s->configure("cuCtxSetCurrent@1=201");  // the bind comes before the size check
  EXPECT_EQ(error_of(allocate_pinned_host(device.context, std::size_t{1} << 62)),
            AcceleratorError(Transfer{"cuCtxSetCurrent -> 201"}));
  s->configure("cuMemAllocHost_v2@1=2");
  EXPECT_EQ(error_of(allocate_pinned_host(device.context, 4)),
            AcceleratorError(Allocation{"cuMemAllocHost_v2(16 bytes) failed with code 2"}));
}

TEST_F(Copies, DeviceCopiesAndClones) {
  const auto host = awkward_floats(300);
  auto source = value_or_fail(cuda_upload_f32(device, host));
  auto target = value_or_fail(cuda_alloc_f32(device, 300));
  ASSERT_TRUE(cuda_copy_buffer_via_stream(device, source, target).has_value());
  EXPECT_TRUE(same_bits(value_or_fail(cuda_download_f32(device, target)), host));

  // clone_matrix_buffer is told the length and returns the buffer by value, while
  // cuda_clone_buffer takes the length from its source and returns a shared pointer.
  auto clone = value_or_fail(clone_matrix_buffer(device, source, 300));
  EXPECT_TRUE(same_bits(value_or_fail(cuda_download_f32(device, clone)), host));
  auto shared = value_or_fail(cuda_clone_buffer(device, source));
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_TRUE(same_bits(value_or_fail(cuda_download_f32(device, *shared)), host));
  EXPECT_TRUE(same_bits(value_or_fail(cuda_download_f32(device, source)), host));  // untouched

  auto empty = value_or_fail(cuda_alloc_f32(device, 0));
  auto empty_clone = value_or_fail(cuda_clone_buffer(device, empty));
  EXPECT_EQ(empty_clone->len, 0u);
  EXPECT_EQ(empty_clone->context, device.context);
  EXPECT_EQ(value_or_fail(clone_matrix_buffer(device, empty, 0)).len, 0u);
}

TEST_F(Copies, LengthAndDriverFailures) {
  auto three = value_or_fail(cuda_alloc_f32(device, 3));
  auto four = value_or_fail(cuda_alloc_f32(device, 4));
  auto stream = value_or_fail(create_command_stream(device));
  EXPECT_EQ(cuda_copy_dtod(stream, three, four), AccelResult<void>(std::unexpected(LengthMismatch{3, 4})));
  EXPECT_TRUE(finish_command_stream(std::move(stream)).has_value());

  const auto before = live_counts();
  // The source has 3 elements and 4 are asked for, hence {3, 4}; the unchanged counts show that no
  // target buffer is left behind.
  EXPECT_EQ(error_of(clone_matrix_buffer(device, three, 4)), AcceleratorError(LengthMismatch{3, 4}));
  EXPECT_EQ(live_counts(), before);

  // Empty copies: the plain copy neither binds nor calls; the stream form binds and waits.
  auto e1 = value_or_fail(cuda_alloc_f32(device, 0));
  auto e2 = value_or_fail(cuda_alloc_f32(device, 0));
  s->configure("cuCtxSetCurrent@1+=201");
  EXPECT_TRUE(cuda_copy_dtod(CommandStream{&device}, e1, e2).has_value());
  EXPECT_EQ(cuda_copy_buffer_via_stream(device, e1, e2),
            AccelResult<void>(std::unexpected(Transfer{"cuCtxSetCurrent -> 201"})));
  // An empty stream copy still waits, so its caller can receive a wait failure though no bytes
  // were moved.
  s->configure("cuStreamSynchronize@1=700");
  EXPECT_EQ(cuda_copy_buffer_via_stream(device, e1, e2),
            AccelResult<void>(std::unexpected(Transfer{"cuStreamSynchronize(default) -> 700"})));

  // A failed copy is the error, and no wait follows it: the first wait afterwards is
  // still the stand-in's first cuStreamSynchronize call.
  auto four_b = value_or_fail(cuda_alloc_f32(device, 4));
  s->configure("cuMemcpyDtoD_v2@1=1,cuStreamSynchronize@1=999");
  EXPECT_EQ(cuda_copy_buffer_via_stream(device, four, four_b),
            AccelResult<void>(std::unexpected(Transfer{"command stream copy cuMemcpyDtoD_v2(16 bytes) -> 1"})));
  EXPECT_EQ(synchronize_default_stream(device),
            AccelResult<void>(std::unexpected(Transfer{"cuStreamSynchronize(default) -> 999"})));

  const auto before_clone = live_counts();
  // Here the copy succeeds and the wait fails. The clone is already allocated by then and must be
  // released, just as after the failed copy below.
  s->configure("cuStreamSynchronize@1=700");
  EXPECT_EQ(error_of(clone_matrix_buffer(device, four, 4)),
            AcceleratorError(Transfer{"cuStreamSynchronize(default) -> 700"}));
  s->configure("cuMemcpyDtoD_v2@1=1");
  EXPECT_EQ(error_of(cuda_clone_buffer(device, four)),
            AcceleratorError(Transfer{"command stream copy cuMemcpyDtoD_v2(16 bytes) -> 1"}));
  EXPECT_EQ(live_counts(), before_clone);
}

TEST_F(Copies, TwoDimensionalRegionsThroughPinnedMemory) {
  // A 5 x 7 matrix (row stride 7); move the 3 x 4 block at (1, 2) to pinned memory
  // asynchronously, then write it back, doubled, with the synchronous form.
  std::vector<float> matrix(35);
  // Each element holds its own index, so a misplaced copy shows by value: the corner of the block
  // reads 1 * 7 + 2 = 9.
  for (std::size_t i = 0; i < matrix.size(); ++i) matrix[i] = static_cast<float>(i);
  auto buffer = value_or_fail(cuda_upload_f32(device, matrix));
  auto staging = value_or_fail(allocate_pinned_host(device.context, 12));
  const DriverApi& driver = *device.context->driver;

  CUDA_MEMCPY2D read{};
  read.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  read.srcDevice = buffer.ptr + (1 * 7 + 2) * sizeof(float);
  // Pitches are bytes from one row start to the next: 28 in the matrix, but 16 in the staging
  // memory, where the rows of 4 lie end to end.
  read.srcPitch = 7 * sizeof(float);
  read.dstMemoryType = CU_MEMORYTYPE_HOST;
  read.dstHost = staging.ptr;
  read.dstPitch = 4 * sizeof(float);
  read.WidthInBytes = 4 * sizeof(float);
  read.Height = 3;
  // The raw driver calls below work in whatever context is current and do not bind one as the
  // cuda_ helpers do, so it has to be set on this thread.
  ASSERT_TRUE(bind_device_context(device).has_value());
  // A null stream is the default stream, the one waited for next; the staging memory must not be
  // read before that wait.
  ASSERT_EQ(driver.cuMemcpy2DAsync_v2(&read, nullptr), CUDA_SUCCESS);
  ASSERT_TRUE(synchronize_default_stream(device).has_value());
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 4; ++c) EXPECT_EQ(staging.data()[r * 4 + c], matrix[(r + 1) * 7 + c + 2]);

  for (float& v : staging.data()) v *= 2.0f;
  CUDA_MEMCPY2D write{};
  write.srcMemoryType = CU_MEMORYTYPE_HOST;
  write.srcHost = staging.ptr;
  write.srcPitch = 4 * sizeof(float);
  write.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  write.dstDevice = read.srcDevice;
  write.dstPitch = 7 * sizeof(float);
  write.WidthInBytes = 4 * sizeof(float);
  write.Height = 3;
  ASSERT_EQ(driver.cuMemcpy2D_v2(&write), CUDA_SUCCESS);
  auto expected = matrix;
  for (std::size_t r = 1; r < 4; ++r)
    for (std::size_t c = 2; c < 6; ++c) expected[r * 7 + c] *= 2.0f;
  // Comparing the whole matrix also shows that the 23 elements outside the block kept their
  // values.
  EXPECT_EQ(value_or_fail(cuda_download_f32(device, buffer)), expected);
}

// ---- CSR storage --------------------------------------------------------------------------------

using Csr = DeviceTest;

// Fills the fields without checking them, so tests can build inconsistent matrices, such as a row
// pointer of 2^32 over a single value.
CsrMatrix csr(std::vector<float> v, std::vector<std::uint64_t> ci, std::vector<std::uint64_t> rp, std::uint64_t rows,
              std::uint64_t cols) {
  return CsrMatrix{std::move(v), std::move(ci), std::move(rp), rows, cols};
}

TEST_F(Csr, RoundTripsUnchanged) {
  // Row r owns the entries from row_ptr[r] up to, but not including, row_ptr[r + 1], so {0, 2, 2,
  // 5} gives entries 0 and 1, none, and 2 to 4.
  const CsrMatrix cases[] = {
      // rows of 2, 0 and 3 entries
      csr({1.5f, -2.0f, std::bit_cast<float>(0x7fc00001u), 4.0f, -0.0f}, {0, 3, 1, 2, 4}, {0, 2, 2, 5}, 3, 5),
      csr({}, {}, {0, 0, 0, 0}, 3, 4),  // no entries: row pointers only
      csr({}, {}, {0}, 0, 6),           // no rows
  };
  for (const CsrMatrix& host : cases) {
    auto matrix = value_or_fail(cuda_upload_csr(device, host));
    EXPECT_EQ(matrix.rows, host.nrows);
    EXPECT_EQ(matrix.cols, host.ncols);
    EXPECT_EQ(matrix.values.len, host.values.size());
    // There is one pointer more than there are rows, so even the matrix without rows stores one.
    EXPECT_EQ(matrix.row_ptr.len, host.nrows + 1);
    // Row pointers are 64-bit on the host and 32-bit on the device; the download below has to
    // widen them again.
    EXPECT_EQ(value_or_fail(cuda_download<std::uint32_t>(device, matrix.row_ptr)),
              std::vector<std::uint32_t>(host.row_ptr.begin(), host.row_ptr.end()));
    auto back = value_or_fail(cuda_download_csr(device, matrix));
    EXPECT_EQ(back.col_indices, host.col_indices);
    EXPECT_EQ(back.row_ptr, host.row_ptr);
    EXPECT_EQ(back.nrows, host.nrows);
    EXPECT_EQ(back.ncols, host.ncols);
    EXPECT_TRUE(same_bits(back.values, host.values));
  }
}

TEST_F(Csr, IndicesBeyondU32AreRefusedBeforeAnyDeviceWork) {
  const std::uint64_t big = std::uint64_t{1} << 32;
  const auto before = live_counts();
  // With 2^32 + 1 columns the index 2^32 is valid for the matrix, so only the u32 range stands in
  // its way.
  EXPECT_EQ(error_of(cuda_upload_csr(device, csr({1.0f}, {big}, {0, 1}, 1, big + 1))),
            AcceleratorError(Dispatch{"CSR column index 4294967296 exceeds u32 range"}));
  EXPECT_EQ(error_of(cuda_upload_csr(device, csr({1.0f}, {0}, {0, big}, 1, 1))),
            AcceleratorError(Dispatch{"CSR row pointer 4294967296 exceeds u32 range"}));
  EXPECT_EQ(live_counts(), before);

  // A failed third upload releases the first two.
  s->configure("cuMemcpyHtoD_v2@3=1");
  // Values, column indices and row pointers are 2 elements of 4 bytes each here, so all three
  // uploads would report 8 bytes; the call count, not the text, picks the third.
  EXPECT_EQ(error_of(cuda_upload_csr(device, csr({1.0f, 2.0f}, {0, 1}, {0, 2}, 1, 2))),
            AcceleratorError(Transfer{"upload cuMemcpyHtoD_v2(8 bytes) -> 1"}));
  EXPECT_EQ(live_counts(), before);
}

TEST_F(Csr, DownloadsAreValidated) {
  // Parts that are no CSR matrix: a row pointer that goes down.
  CudaCsrMatrix bad(3, 3, value_or_fail(cuda_upload_f32(device, std::vector<float>{1, 2})),
                    value_or_fail(cuda_upload_f32(device, std::vector<std::uint32_t>{0, 1})),
                    value_or_fail(cuda_upload_f32(device, std::vector<std::uint32_t>{0, 2, 1, 2})));
  // The pointers {0, 2, 1, 2} have the right count for 3 rows and end at 2, the number of values,
  // so the drop from 2 to 1 is what gets reported.
  EXPECT_EQ(error_of(cuda_download_csr(device, bad)),
            AcceleratorError(Allocation{
                "Failed to reconstruct CPU CsrMatrix: Storage error: invalid CSR: row_ptr must be non-decreasing"}));

  auto good = value_or_fail(cuda_upload_csr(device, csr({1.0f, 2.0f}, {0, 2}, {0, 1, 2}, 2, 3)));
  // One array has already arrived when the second download fails; the driver's error is passed on
  // as it is, without the reconstruction text used for an invalid matrix.
  s->configure("cuMemcpyDtoH_v2@2=700");
  EXPECT_EQ(error_of(cuda_download_csr(device, good)),
            AcceleratorError(Transfer{"download cuMemcpyDtoH_v2(8 bytes) -> 700"}));
}

}  // namespace
}  // namespace cuda_test
