// The device's loop budget itself: one invocation counting through loops whose trip
// counts come from storage (so nothing unrolls them). Lavapipe ends an invocation
// after 65,535 iterations of all its loops together and keeps what it wrote; the
// kernels stay far below that (kInvocationTripBound). A driver that moves the limit
// fails here rather than as wrong numbers elsewhere.
#include <gtest/gtest.h>

#include <array>
#include <iostream>
#include <string>
#include <vector>

#include "dravent_wgpu/application/pipeline.hpp"
#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "dravent_wgpu/infrastructure/stream.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::application {
namespace {

using testing::shared_device;
using testing::text;

// {0}: the loops, counting into `c`. `bounds` holds the trip counts as f32.
constexpr std::string_view kCountTemplate = R"(
@group(0) @binding(0) var<storage, read> bounds: array<f32>;
@group(0) @binding(1) var<storage, read_write> out: array<f32>;

@compute @workgroup_size(1)
fn main() {
  let a = u32(bounds[0]);
  let b = u32(bounds[1]);
  var c = 0u;
  {0}
  out[0] = f32(c);
}
)";

float count_on_device(std::string_view loops, std::array<float, 2> bounds) {
  const auto& ctx = shared_device();
  auto input = infrastructure::upload_f32(ctx, bounds);
  EXPECT_TRUE(input) << text(input.error());
  auto out = infrastructure::alloc_storage_f32(ctx, 1);
  EXPECT_TRUE(out) << text(out.error());
  const SharedPipeline pipeline =
      compile_pipeline_or_stop(ctx, "dravent-test-budget", format_template(kCountTemplate, {loops}));
  const std::array<infrastructure::BindEntry, 2> entries{infrastructure::bind(0, *input),
                                                         infrastructure::bind(1, *out)};
  infrastructure::dispatch_once(ctx, *pipeline, "dravent-test-budget", entries, infrastructure::WorkgroupGrid{1, 1, 1});
  auto host = infrastructure::download_buffer_f32(ctx, *out);
  EXPECT_TRUE(host) << text(host.error());
  return host ? (*host)[0] : -1.0f;
}

TEST(InvocationBudget, IsSharedByAllLoopsOfAnInvocationAndFarAboveTheKernelsBound) {
  struct Case {
    std::string_view name;
    std::string_view loops;
    std::array<float, 2> bounds;
    float full;      // the count without a budget
    float budgeted;  // what lavapipe keeps
  };
  const Case cases[] = {
      {"single loop", "for (var i = 0u; i < a; i = i + 1u) { c = c + 1u; }", {100000, 0}, 100000, 65535},
      {"nested loops", "for (var i = 0u; i < a; i = i + 1u) { for (var j = 0u; j < b; j = j + 1u) { c = c + 1u; } }",
       {3, 50000}, 150000, 65533},
      {"loops in a row",
       "for (var i = 0u; i < a; i = i + 1u) { c = c + 1u; } for (var j = 0u; j < b; j = j + 1u) { c = c + 1u; }",
       {50000, 50000}, 100000, 65534},
  };
  bool budget_seen = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const float counted = count_on_device(c.loops, c.bounds);
    if (counted == c.full) continue;
    budget_seen = true;
    // A budget other than lavapipe's known one: the kernels' bound has to be checked
    // against it before trusting any long result.
    EXPECT_EQ(counted, c.budgeted);
    EXPECT_GT(counted, 2.0f * static_cast<float>(kInvocationTripBound));
  }
  if (!budget_seen) std::cout << "[ INFO ] this device shows no per-invocation loop budget\n";
  // Within the bound every count is whole.
  EXPECT_EQ(count_on_device(cases[0].loops, {static_cast<float>(kInvocationTripBound), 0}),
            static_cast<float>(kInvocationTripBound));
}

TEST(InvocationBudget, DispatchesOverTheBoundAreRefused) {
  EXPECT_TRUE(check_invocation_trips("dravent-test", kInvocationTripBound));
  auto over = check_invocation_trips("dravent-test", kInvocationTripBound + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(text(over.error()),
            "kernel dispatch failed: dravent-test would run 16385 loop iterations in one invocation, over the bound "
            "of 16384");
}

}  // namespace
}  // namespace dravent_wgpu::application
