// Workgroup arithmetic, layout uniforms, bind groups, dispatch, checked submission
// and the command-stream copy, on the real device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "base/stop.hpp"
#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/infrastructure/capture.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::infrastructure {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::shared_device;
using testing::text;

// Doubles `a` into `out`, with the folded linear workgroup index every kernel uses.
constexpr const char* kDouble = R"(
@group(0) @binding(0) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(256)
fn main(@builtin(workgroup_id) wid: vec3<u32>, @builtin(num_workgroups) nwg: vec3<u32>,
        @builtin(local_invocation_index) lid: u32) {
  let w = wid.y * nwg.x + wid.x;
  let i = w * 256u + lid;
  if (i < arrayLength(&out)) { out[i] = a[i] * 2.0; }
}
)";

SharedPipeline double_pipeline() {
  // The checked variant returns a compile error instead of stopping, so the compiler's message can
  // be put in the test output before the abort.
  auto p = application::compile_pipeline_checked(shared_device(), "dravent-test-double", kDouble);
  if (!p) {
    ADD_FAILURE() << text(p.error());
    std::abort();
  }
  return *p;
}

TEST(Workgroups, CountsSplitsAndFolds) {
  // The count is the size divided by 256 and rounded up: 0 gives 0, 256 gives 1 and 257 gives 2.
  EXPECT_EQ(workgroup_count(0, 256).value(), 0u);
  EXPECT_EQ(workgroup_count(256, 256).value(), 1u);
  EXPECT_EQ(workgroup_count(257, 256).value(), 2u);
  // The largest size that still fits: exactly UINT32_MAX full workgroups.
  EXPECT_EQ(workgroup_count(std::uint64_t{UINT32_MAX} * 256, 256).value(), UINT32_MAX);
  // 2^40 / 256 = 2^32, one more than a u32 holds. The message names the element count, not the
  // workgroup count.
  auto big = workgroup_count(std::uint64_t{1} << 40, 256);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(text(big.error()), "kernel dispatch failed: dispatch size 1099511627776 exceeds u32 workgroup range");

  // The two factors multiply back to the input: 64 × 4 = 256 and 16 × 1 = 16.
  EXPECT_EQ(split_workgroups(256), std::make_pair(64u, 4u));
  EXPECT_EQ(split_workgroups(16), std::make_pair(16u, 1u));

  // A grid holds x, y and the real count. Zero work keeps one row, but x is 0, so nothing runs.
  EXPECT_EQ(fold_workgroups(0, 65535).value(), (WorkgroupGrid{0, 1, 0}));
  EXPECT_EQ(fold_workgroups(65535, 65535).value(), (WorkgroupGrid{65535, 1, 65535}));
  // One workgroup too many for a row opens a second: 65535 × 2 = 131070 are dispatched, while the
  // third field keeps the 65536 that are needed. Kernels must ignore the surplus.
  EXPECT_EQ(fold_workgroups(65536, 65535).value(), (WorkgroupGrid{65535, 2, 65536}));
  EXPECT_EQ(fold_workgroups(65535u * 65535u, 65535).value(), (WorkgroupGrid{65535, 65535, 65535u * 65535u}));
  // 65535 × 65535 + 1 = 4294836226 still fits in a u32, so the refusal comes from the grid and not
  // from a wrapped number.
  auto over = fold_workgroups(65535u * 65535u + 1, 65535);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(text(over.error()),
            "kernel dispatch failed: workgroup count 4294836226 exceeds the 65535 x 65535 dispatch grid");
  // The largest f32 buffer the limits allow, 67,108,864 elements, needs 262,144
  // workgroups: folded, never refused.
  EXPECT_EQ(workgroup_grid(shared_device(), 67'108'864, 256).value(), (WorkgroupGrid{65535, 5, 262'144}));
}

TEST(MatrixLayout, BlockBytesAndNarrowing) {
  const nusk::Layout2 l{{3, 5}, {-2, 1}, 7};
  auto block = to_gpu_matrix_layout(l);
  ASSERT_TRUE(block.has_value());
  // Eight 32-bit words make up the block: two dimensions, two strides, the offset and three words
  // of padding.
  std::uint32_t words[8];
  std::memcpy(words, block->data(), 32);
  EXPECT_EQ(words[0], 3u);
  EXPECT_EQ(words[1], 5u);
  // A negative stride is stored as its two's complement bits, so the word is cast back before
  // comparing.
  EXPECT_EQ(static_cast<std::int32_t>(words[2]), -2);
  EXPECT_EQ(words[3], 1u);
  EXPECT_EQ(words[4], 7u);
  // OR-ing the padding words gives 0 only if all three are 0.
  EXPECT_EQ(words[5] | words[6] | words[7], 0u);

  // The lower bound itself is accepted; the case -2147483649 below is the first value past it.
  EXPECT_TRUE(to_gpu_matrix_layout({{1, 1}, {INT32_MIN, 1}, 0}).has_value());
  struct Case {
    nusk::Layout2 layout;
    const char* expected;
  };
  // The single faults lie just outside their range: 2^32 for dimensions and offset, 2^31 and -2^31
  // - 1 for strides. Each must be refused, since a silent narrowing would make the kernel address
  // other elements.
  const Case cases[] = {
      {{{std::uint64_t{1} << 32, 1}, {1, 1}, 0}, "kernel dispatch failed: dimension 4294967296 exceeds u32 range"},
      {{{1, std::uint64_t{1} << 32}, {1, 1}, 0}, "kernel dispatch failed: dimension 4294967296 exceeds u32 range"},
      {{{1, 1}, {std::int64_t{1} << 31, 1}, 0}, "kernel dispatch failed: stride 2147483648 exceeds i32 range"},
      {{{1, 1}, {1, -(std::int64_t{1} << 31) - 1}, 0}, "kernel dispatch failed: stride -2147483649 exceeds i32 range"},
      {{{1, 1}, {1, 1}, std::uint64_t{1} << 32}, "kernel dispatch failed: offset 4294967296 exceeds u32 range"},
      // Dimensions are checked before strides.
      {{{std::uint64_t{1} << 33, 1}, {std::int64_t{1} << 31, 1}, 0},
       "kernel dispatch failed: dimension 8589934592 exceeds u32 range"},
  };
  for (const auto& c : cases) {
    auto r = to_gpu_matrix_layout(c.layout);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text(r.error()), c.expected);
  }
}

TEST(MatrixLayout, UniformsHoldTheThreeBlocks) {
  const auto& ctx = shared_device();
  const nusk::Layout2 a{{2, 3}, {3, 1}, 0}, b{{3, 4}, {1, 3}, 5}, out{{2, 4}, {4, 1}, 0};
  auto leases = write_layout_uniforms(ctx, a, b, out);
  ASSERT_TRUE(leases.has_value()) << text(leases.error());
  // Not an exact match, because the uniform pool may serve a request with a larger buffer it
  // already holds.
  for (const auto& l : *leases) EXPECT_GE(lease_buffer(l).size, 32u);
  // One layout that cannot be narrowed fails the whole call, even with valid layouts before and
  // after it.
  auto bad = write_layout_uniforms(ctx, a, {{1, 1}, {std::int64_t{1} << 31, 1}, 0}, out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text(bad.error()), "kernel dispatch failed: stride 2147483648 exceeds i32 range");
}

TEST(Dispatch, OneShotDispatchIsSeenByTheNextDownload) {
  const auto& ctx = shared_device();
  auto pipeline = double_pipeline();
  std::vector<float> host(70'000);
  // Subtracting 0.25 keeps each input away from zero, so an output element the kernel never wrote
  // counts as wrong if it still holds zero. The values are exact in f32, as are their doubles, so
  // they can be compared without a tolerance.
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i) - 0.25f;
  auto a = upload_f32(ctx, host).value();
  auto out = alloc_storage_f32(ctx, host.size()).value();
  const BindEntry entries[] = {bind(0, a), bind(1, out)};
  // A grid folded on a small maximum exercises the same index arithmetic as a
  // device-sized fold (274 workgroups as 20 × 14, 6 of them past the end).
  auto grid = fold_workgroups(workgroup_count(host.size(), 256).value(), 20).value();
  ASSERT_EQ(grid, (WorkgroupGrid{20, 14, 274}));
  // Returns no result to check; the download that follows must see the kernel's writes without any
  // explicit wait here.
  dispatch_once(ctx, *pipeline, "dravent-test-double", entries, grid);
  auto downloaded = download_buffer_f32(ctx, out);
  ASSERT_TRUE(downloaded.has_value()) << text(downloaded.error());
  const auto& back = *downloaded;
  std::size_t wrong = 0;
  // Counting mismatches gives one failure line instead of up to 70,000.
  for (std::size_t i = 0; i < host.size(); ++i) wrong += back[i] != host[i] * 2.0f;
  EXPECT_EQ(wrong, 0u);
}

TEST(Dispatch, DeviceGridFoldCoversCountsAboveTheDimensionLimit) {
  // 65,537 workgroups: one more than a single dimension holds (slow-ish on a CPU
  // device, so run once).
  const auto& ctx = shared_device();
  auto pipeline = double_pipeline();
  // 65,536 full workgroups and 100 more elements, so the last workgroup is only partly used.
  const std::uint64_t n = 65'536ull * 256 + 100;
  std::vector<float> host(n);
  // The index itself would not do as a value: n is above 2^24, where f32 can no longer hold each
  // integer. Values below 1000 stay exact.
  for (std::size_t i = 0; i < n; ++i) host[i] = static_cast<float>(i % 1000);
  auto a = upload_f32(ctx, host).value();
  auto out = alloc_storage_f32(ctx, n).value();
  auto grid = workgroup_grid(ctx, n, 256);
  ASSERT_TRUE(grid.has_value());
  // Only two workgroups of the second row have work, 65535 and 65536. They cover the last 356
  // elements, from 16,776,960 on, which would stay unwritten if the kernel ignored wid.y.
  EXPECT_EQ(*grid, (WorkgroupGrid{65535, 2, 65537}));
  const BindEntry entries[] = {bind(0, a), bind(1, out)};
  dispatch_once(ctx, *pipeline, "dravent-test-double", entries, *grid);
  auto back = download_buffer_f32(ctx, out);
  ASSERT_TRUE(back.has_value()) << text(back.error());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) wrong += (*back)[i] != host[i] * 2.0f;
  EXPECT_EQ(wrong, 0u);
}

TEST(Dispatch, InvalidWorkStopsInsteadOfEndingTheProcess) {
  const auto& ctx = shared_device();
  auto pipeline = double_pipeline();
  auto a = alloc_storage_f32(ctx, 4).value();
  // The shader declares bindings 0 and 1, so 7 matches nothing and 1 is left out.
  const BindEntry wrong_binding[] = {bind(0, a), bind(7, a)};
  try {
    dispatch_once(ctx, *pipeline, "dravent-test-double", wrong_binding, WorkgroupGrid{1, 1, 1});
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_THAT(s.message, StartsWith("dravent-test-double: uncaptured WebGPU error: "));
  }
  // The same entries through the checked call come back as an error value, so a caller can handle
  // them without catching a stop.
  auto checked = create_bind_group_checked(ctx, *pipeline, "dravent-test-bind", wrong_binding);
  ASSERT_FALSE(checked.has_value());
  EXPECT_THAT(text(checked.error()), StartsWith("kernel dispatch failed: dravent-test-bind bind-group creation failed: "));
  // The device keeps working.
  const BindEntry good[] = {bind(0, a), bind(1, a)};
  // One buffer is bound both read-only and writable. WebGPU refuses that combination when it is
  // used in a dispatch, not when the group is created, and this group is never dispatched.
  EXPECT_TRUE(create_bind_group_checked(ctx, *pipeline, "dravent-test-bind", good).has_value());
}

TEST(Submission, CheckedSubmitRefusesABadEncoding) {
  const auto& ctx = shared_device();
  auto small = alloc_storage_f32(ctx, 4).value();
  auto other = alloc_storage_f32(ctx, 4).value();
  auto encoder = create_encoder(ctx, "dravent-test");
  // Each buffer holds 4 floats, or 16 bytes, so a copy of 64 runs past both. WebGPU marks the
  // encoder invalid and reports the error only when encoding is finished, which is why the call
  // itself returns nothing to test.
  wgpuCommandEncoderCopyBufferToBuffer(encoder.get(), small.buffer->raw, 0, other.buffer->raw, 0, 64);
  auto r = submit_checked(ctx, "dravent-test", std::move(encoder));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(text(r.error()), StartsWith("kernel dispatch failed: dravent-test submission failed: "));
  // An empty encoder is accepted, which also shows that the refused submission left the device
  // usable.
  EXPECT_TRUE(submit_checked(ctx, "dravent-test", create_encoder(ctx, "dravent-test")).has_value());
}

TEST(CommandStream, CopyBufferIsCompleteOnReturn) {
  const auto& ctx = shared_device();
  std::vector<float> host(5000);
  // Spreads the values over many bit patterns by keeping the low 32 bits of the product. Some may
  // be NaN, so the copy has to preserve bits and not just numeric values.
  for (std::size_t i = 0; i < host.size(); ++i) host[i] = std::bit_cast<float>(static_cast<std::uint32_t>(i * 2654435761u));
  auto src = upload_f32(ctx, host).value();
  auto copy = copy_buffer(ctx, src, host.size());
  ASSERT_TRUE(copy.has_value()) << text(copy.error());
  // The copy must own a separate buffer; sharing the source's would let the later write through.
  EXPECT_NE(copy->buffer, src.buffer);
  EXPECT_EQ(copy->len, host.size());
  // Writing the source afterwards must not reach the copy.
  ASSERT_TRUE(write_buffer_f32(ctx, src, 0, std::vector<float>{42.0f}).has_value());
  auto back = download_buffer_f32(ctx, *copy).value();
  // Compared as bytes, because a NaN never equals itself and a float comparison would report a
  // correct copy as wrong.
  EXPECT_EQ(std::memcmp(back.data(), host.data(), host.size() * 4), 0);

  // Zero elements is a valid copy that gives a buffer of length 0.
  auto empty_src = alloc_storage_f32(ctx, 0).value();
  auto empty = copy_buffer(ctx, empty_src, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->len, 0u);

  // The length must equal the source's own; a shorter one is not taken as a partial copy. In the
  // message the source's 5000 appears as the host length and the requested 10 as the device
  // length.
  auto mismatch = copy_buffer(ctx, src, 10);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(text(mismatch.error()), "host length 5000 does not match device buffer length 10");
}

}  // namespace
}  // namespace dravent_wgpu::infrastructure
