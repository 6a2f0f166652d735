// Storage buffer constructors: sizes, limits, tiers and the exact failure texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::infrastructure {
namespace {

using dravent_core::domain::Allocation;
using testing::shared_device;
using testing::text;

TEST(StorageBuffer, ZeroFilledAndUploadedBuffersReportTheirSizes) {
  const auto& ctx = shared_device();
  // Zero elements is a valid request: it succeeds and gives a buffer object of size 0, not an
  // error or a missing buffer.
  auto empty = alloc_storage_f32(ctx, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);
  EXPECT_EQ(empty->buffer->size, 0u);

  auto f = alloc_storage_f32(ctx, 5);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->buffer->size, 20u);
  EXPECT_EQ(f->buffer->usage, kStorageUsage);
  EXPECT_EQ(f->tier, MemoryTier::Device);
  // The token equals the pipeline cache of the creating context, which ties the buffer to that
  // context.
  EXPECT_EQ(f->device_token, ctx.pipeline_cache);

  auto p = alloc_storage_pairs(ctx, 3);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->buffer->size, 24u);
  // `len` counts pairs, not floats: 3 pairs of 8 bytes make the 24 bytes above.
  EXPECT_EQ(p->len, 3u);

  // Padding rounds a size up, and 0 is already a multiple, so an empty upload stays at 0 bytes.
  auto u = upload_f32_padded(ctx, std::vector<float>{});
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->buffer->size, 0u);
  const std::vector<F32Pair> pairs{{1, 2}, {3, 4}};
  auto up = upload_pairs(ctx, pairs);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->buffer->size, 16u);
  EXPECT_EQ(up->len, 2u);
}

TEST(StorageBuffer, FailuresAndTheirTexts) {
  const auto& ctx = shared_device();
  // Read from the device, so the limit cases sit just past the limit of whichever adapter runs the
  // test.
  const std::uint64_t max = device_limits(ctx).maxBufferSize;
  const std::vector<float> one{1.0f};
  struct Case {
    const char* name;
    // Deferred so that each failing call runs inside the loop, under its case's name. The lambdas
    // capture ctx, max and one by reference, and these outlive the table.
    std::function<AccelResult<WgpuBuffer>()> make;
    std::string expected;
  };
  // The overflow cases use the smallest counts whose byte size no longer fits 64 bits: 2^62 * 4
  // and 2^61 * 8 are both 2^64. The limit cases ask for one element too many, so max / 4 + 1
  // floats need max + 4 bytes and max / 8 + 1 pairs need max + 8. The tier cases stay small, so
  // that only the placement can be refused.
  const Case cases[] = {
      {"f32 size overflow", [&] { return alloc_storage_f32(ctx, std::uint64_t{1} << 62); },
       "accelerator allocation failed: Buffer byte size calculation overflows (elements: 4611686018427387904, "
       "element size: 4)"},
      {"pair size overflow", [&] { return alloc_storage_pairs(ctx, std::uint64_t{1} << 61); },
       "accelerator allocation failed: Buffer byte size calculation overflows (elements: 2305843009213693952, "
       "element size: 8)"},
      {"untiered pair overflow", [&] { return alloc_storage_pairs_untiered(ctx, std::uint64_t{1} << 61); },
       "accelerator allocation failed: Buffer byte size calculation overflows (elements: 2305843009213693952, "
       "element size: 8)"},
      {"limit", [&] { return alloc_storage_f32(ctx, max / 4 + 1); },
       fmt::format("accelerator allocation failed: WGPU storage requires {} padded bytes; enabled "
                   "max_buffer_size={}", max + 4, max)},
      {"pair limit", [&] { return alloc_storage_pairs(ctx, max / 8 + 1); },
       fmt::format("accelerator allocation failed: WGPU storage requires {} padded bytes; enabled "
                   "max_buffer_size={}", max + 8, max)},
      {"tier", [&] { return alloc_storage_f32(ctx, 4, MemoryTier::Hbm); },
       "accelerator allocation failed: WGPU cannot guarantee requested memory tier Hbm; use Device placement"},
      {"upload tier", [&] { return upload_f32(ctx, one, MemoryTier::HostPinned); },
       "accelerator allocation failed: WGPU cannot guarantee requested memory tier HostPinned; use Device "
       "placement"},
      // The size overflow is checked before the placement.
      {"overflow before tier", [&] { return alloc_storage_f32(ctx, std::uint64_t{1} << 62, MemoryTier::Dram); },
       "accelerator allocation failed: Buffer byte size calculation overflows (elements: 4611686018427387904, "
       "element size: 4)"},
  };
  for (const auto& c : cases) {
    auto r = c.make();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(text(r.error()), c.expected) << c.name;
  }
}

TEST(StorageBuffer, TheLargestBufferFitsExactly) {
  const std::uint64_t max = device_limits(shared_device()).maxBufferSize;
  // The accepted side of the limit case above: max / 4 floats take exactly max bytes, so the limit
  // itself is still allowed.
  auto r = alloc_storage_f32(shared_device(), max / 4);
  ASSERT_TRUE(r.has_value()) << text(r.error());
  EXPECT_EQ(r->buffer->size, max);
}

TEST(StorageBuffer, ExplicitDeviceTierIsAccepted) {
  // Naming the tier gives the same placement as leaving it out, which the first test checks.
  auto r = alloc_storage_f32(shared_device(), 2, MemoryTier::Device);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->tier, MemoryTier::Device);
  EXPECT_EQ(to_string(MemoryTier::SharedMem), "SharedMem");
}

TEST(StorageBuffer, SizeHelpers) {
  EXPECT_EQ(align_up(5, 4).value(), 8u);
  EXPECT_EQ(align_up(8, 4).value(), 8u);
  // UINT64_MAX - 7 is 2^64 - 8, the largest multiple of 8 that 64 bits hold, so it must come back
  // unchanged and not be reported as an overflow.
  EXPECT_EQ(align_up(UINT64_MAX - 7, 8).value(), UINT64_MAX - 7);
  // One more byte is 2^64 - 7, and the next multiple of 8 would be 2^64, which does not fit.
  auto bad = align_up(UINT64_MAX - 6, 8);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text(bad.error()),
            "accelerator allocation failed: buffer byte size 18446744073709551609 cannot be aligned to 8 bytes");
  EXPECT_EQ(byte_size_f32(3).value(), 12u);
  // The same overflow as in the constructors, but the helper words it differently, so callers
  // matching on the text must know which one they reach.
  auto big = byte_size_f32(std::uint64_t{1} << 62);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(text(big.error()),
            "accelerator allocation failed: buffer length 4611686018427387904 overflows byte size for 4-byte "
            "elements");
}

TEST(StorageBuffer, ScopedCreationReportsTheImplementationsRefusal) {
  // MAP_READ may only be paired with COPY_DST: a validation error, captured, not fatal.
  auto r = create_buffer_scoped(shared_device(), BufferDesc{"dravent-bad", 16,
                                                            WGPUBufferUsage_MapRead | WGPUBufferUsage_Storage});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<dravent_core::domain::Dispatch>());
  // Only the prefix is compared, because the rest of the message is the implementation's own
  // wording.
  EXPECT_THAT(text(r.error()), ::testing::StartsWith("kernel dispatch failed: dravent-bad: "));
  // An unlabelled buffer is named "WGPU buffer" in the limit message.
  auto big = create_buffer_scoped(shared_device(), BufferDesc{"", std::uint64_t{1} << 40, kStorageUsage});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(text(big.error()), fmt::format("accelerator allocation failed: WGPU buffer requires 1099511627776 "
                                           "padded bytes; enabled max_buffer_size={}",
                                           device_limits(shared_device()).maxBufferSize));
}

TEST(ScopeResult, OutOfMemoryWinsThenInternalThenValidation) {
  using E = CapturedError;
  // Listed from lowest to highest priority, so an implementation that simply took the first error
  // would fail here.
  const std::vector<E> all{{WGPUErrorType_Validation, "v"}, {WGPUErrorType_Internal, "i"},
                           {WGPUErrorType_OutOfMemory, "m"}};
  EXPECT_EQ(text(scope_result(all, "lbl").error()), "accelerator allocation failed: lbl: m");
  const std::vector<E> two{{WGPUErrorType_Validation, "v"}, {WGPUErrorType_Internal, "i"}};
  // Internal and validation errors both become dispatch failures, so the trailing "i" or "v" is
  // what tells which one was chosen. Out of memory is the one reported as an allocation failure.
  EXPECT_EQ(text(scope_result(two, "lbl").error()), "kernel dispatch failed: lbl: i");
  const std::vector<E> one{{WGPUErrorType_Validation, "v"}};
  EXPECT_EQ(text(scope_result(one, "lbl").error()), "kernel dispatch failed: lbl: v");
  // No captured error means success.
  EXPECT_TRUE(scope_result({}, "lbl").has_value());
}

}  // namespace
}  // namespace dravent_wgpu::infrastructure
