// Acquisition, the parts of the context, the Python handle services and the two
// ways acquisition fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/pool.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::infrastructure {
namespace {

using dravent_core::domain::AdapterUnavailable;
using testing::shared_device;
using testing::text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Acquires real devices and checks what a context holds, how acquisition errors read, and what
// dropping a handle releases. A context is a bundle of shared parts: clones point to the same
// pools, statistics and pipeline cache, while a second acquisition gets its own. Buffers carry a
// token that ties them to their device's cache, which is how they are told apart and why they
// outlast the handle. The failing cases ask for a backend with no adapter, for no backend, or for
// limits no device grants.
TEST(DeviceContext, HasEveryPartAndTheRequestedLimits) {
  const auto& ctx = shared_device();
  // A fatal check, because the lines below dereference these pointers.
  ASSERT_TRUE(ctx.device && ctx.queue && ctx.pipeline_cache && ctx.staging_pool && ctx.uniform_pool &&
              ctx.map_slots && ctx.staging_stats);
  EXPECT_EQ(ctx.pipeline_cache->segments.size(), 16u);
  EXPECT_EQ(ctx.staging_pool->max_entries_per_shard, 2u);
  // The byte budgets are per shard: 128 MiB for staging here and 256 KiB for uniforms below.
  EXPECT_EQ(ctx.staging_pool->max_bytes_per_shard, 134'217'728u);
  EXPECT_EQ(ctx.uniform_pool->max_entries_per_shard, 8u);
  EXPECT_EQ(ctx.uniform_pool->max_bytes_per_shard, 262'144u);
  // One sum covers both counters: an untouched slot has no handles and no claim, so 0 + 0.
  for (const auto& slot : *ctx.map_slots) EXPECT_EQ(slot.refs.load() + slot.in_use.load(), 0);
  EXPECT_EQ(ctx.device->backend, WGPUBackendType_Vulkan);

  const WGPULimits l = device_limits(ctx);
  // 256 MiB requested; lowered to the storage binding size where the adapter binds
  // less (lavapipe binds 128 MiB), so any buffer the device can create can be bound.
  EXPECT_LE(l.maxBufferSize, 268'435'456u);
  EXPECT_GE(l.maxBufferSize, 134'217'728u);
  EXPECT_EQ(l.maxStorageBufferBindingSize, l.maxBufferSize);
  EXPECT_EQ(l.maxStorageBuffersPerShaderStage, 4u);
  EXPECT_EQ(l.maxUniformBufferBindingSize, 16'384u);
  EXPECT_EQ(l.maxComputeWorkgroupsPerDimension, 65'535u);
  EXPECT_EQ(l.maxComputeInvocationsPerWorkgroup, 256u);
  EXPECT_EQ(l.minUniformBufferOffsetAlignment, 256u);
}

TEST(DeviceContext, NoAdapterListsBothAttemptsHardwareFirst) {
  // No Metal adapter exists on this machine.
  auto r = acquire_adapter_on(WGPUInstanceBackend_Metal, "dravent-test", {}, python_device_limits());
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<AdapterUnavailable>());
  const std::string t = text(r.error());
  EXPECT_THAT(t, StartsWith("no compatible accelerator adapter available: no GPU adapter could be acquired for "
                            "dravent-test; attempts: [Backends(METAL)/hardware: no adapter ("));
  const auto hw = t.find("/hardware: no adapter (");
  const auto fb = t.find("; Backends(METAL)/fallback: no adapter (");
  // This has to come before the order check: npos is the largest value, so a missing fallback
  // entry would satisfy `hw < fb`.
  ASSERT_NE(fb, std::string::npos) << t;
  EXPECT_LT(hw, fb);
  EXPECT_EQ(t.back(), ']');
}

TEST(DeviceContext, SettingThatSelectsNoBackendFindsNoAdapter) {
  // A backend mask of 0 still reports both attempts, each with its reason, and does not fall back
  // to a default backend.
  auto r = acquire_adapter_on(0, "dravent-test", {}, python_device_limits());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(text(r.error()),
            "no compatible accelerator adapter available: no GPU adapter could be acquired for dravent-test; "
            "attempts: [Backends(empty)/hardware: no adapter (no backend selected); Backends(empty)/fallback: no "
            "adapter (no backend selected)]");
}

TEST(DeviceContext, ImpossibleLimitsAreADeviceCreationError) {
  WGPULimits limits = python_device_limits();
  // Asks for 4,294,967,280 workgroups per dimension. An adapter is found and only the device
  // request fails, hence DeviceCreation and not AdapterUnavailable.
  limits.maxComputeWorkgroupsPerDimension = 0xFFFFFFF0u;
  auto r = acquire_adapter("dravent-test", {}, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<dravent_core::domain::DeviceCreation>()) << text(r.error());
  EXPECT_THAT(text(r.error()), StartsWith("accelerator device creation failed: "));
}

TEST(BackendSetting, ParsesCommaSeparatedNames) {
  struct Case {
    const char* setting;
    std::optional<WGPUInstanceBackend> expected;
  };
  // Names are trimmed and matched without regard to case, and unknown ones add nothing. "bogus"
  // and "," therefore give 0, a setting that selects no backend, which is a different result from
  // nullopt, no setting at all.
  const Case cases[] = {
      {"vulkan", WGPUInstanceBackend_Vulkan},
      {"VK", WGPUInstanceBackend_Vulkan},
      {" gl , vulkan", WGPUInstanceBackend_GL | WGPUInstanceBackend_Vulkan},
      {"metal,dx12", WGPUInstanceBackend_Metal | WGPUInstanceBackend_DX12},
      {"bogus", 0},
      {",", 0},
      {"", std::nullopt},  // blank is unset: Vulkan, not no adapter at all
      {" \t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_backend_setting(c.setting), c.expected) << c.setting;
  // A bit mask keeps no order, so the formatter supplies its own: VULKAN is printed before GL.
  EXPECT_EQ(backend_set_debug(WGPUInstanceBackend_Vulkan | WGPUInstanceBackend_GL), "Backends(VULKAN | GL)");
}

TEST(DeviceHandle, TwoDevicesAreIndependentAndBuffersKnowTheirOwn) {
  const auto& a = shared_device();
  auto b = acquire_python_device();
  ASSERT_TRUE(b.has_value()) << text(b.error());
  EXPECT_NE(a.device, b->device);
  EXPECT_NE(a.pipeline_cache, b->pipeline_cache);
  auto buf = alloc_storage_f32(*b, 4);
  ASSERT_TRUE(buf.has_value());
  // The token a buffer takes from its context equals the pipeline cache pointer, as the end of the
  // next test shows. The two caches must therefore differ for this check and the next to give
  // opposite answers.
  EXPECT_TRUE(same_device(*b, *buf));
  EXPECT_FALSE(same_device(a, *buf));
}

TEST(DeviceHandle, DropEmptiesPoolsButKeepsArraysAndTheCacheUsable) {
  auto acquired = acquire_python_device();
  ASSERT_TRUE(acquired.has_value());
  // Moving out leaves no second owner behind in `acquired`, so the reference counts below cover
  // just the handles the test knows about.
  WebgpuDeviceContext device = std::move(*acquired);
  const std::vector<float> values{1.5f, -2.0f, 3.25f};
  auto array = upload_f32_padded(device, values);
  ASSERT_TRUE(array.has_value());
  WebgpuDeviceContext array_handle = clone_webgpu_device(device);
  EXPECT_EQ(array_handle.pipeline_cache.use_count(), device.pipeline_cache.use_count());
  ASSERT_TRUE(download_buffer_f32(array_handle, *array).has_value());  // fills the staging pool
  ASSERT_TRUE(acquire_uniform_buffer(array_handle, 16).has_value());   // and the uniform pool
  // Without a pooled buffer at this point, finding empty pools after the drop would prove nothing.
  ASSERT_NE(array_handle.staging_stats->pooled_bytes.load(), 0u);
  auto cache = array_handle.pipeline_cache;
  // Taken after the local copy, so the count already includes `cache` itself and only the drop can
  // change it.
  const long cache_refs = cache.use_count();

  webgpu_device_drop(std::move(device));
  EXPECT_EQ(array_handle.staging_stats->last_use_ms.load(), 0u);
  // A buffer of any size can serve a request for 0 bytes, so getting nothing means the pool is
  // empty.
  EXPECT_FALSE(quelt_sync::resource_pool_acquire(*array_handle.staging_pool, 0).has_value());
  EXPECT_FALSE(quelt_sync::resource_pool_acquire(*array_handle.uniform_pool, 0).has_value());
  EXPECT_EQ(cache.use_count(), cache_refs - 1);  // the cache itself is not cleared

  // The clone shares the emptied pools, and a download through it has to create a new staging
  // buffer.
  auto again = download_buffer_f32(array_handle, *array);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, values);
  drop_webgpu_device(std::move(array_handle));
  // The buffer's token still keeps the cache alive.
  EXPECT_EQ(array->device_token, cache);
}

}  // namespace
}  // namespace dravent_wgpu::infrastructure
