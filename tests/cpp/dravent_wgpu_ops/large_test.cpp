// One input past 65,535 x 256 elements, so that every one-dimensional element-wise
// kernel runs on a folded (two-row) dispatch grid and the full reduction needs three
// passes. It is slow on a CPU device, so one upload serves every operation. The block
// reductions run 64 blocks of 256 to a workgroup, so their grids fold on a device with
// a shallow grid instead.
//
// Values are multiples of 0.5 with |x| <= 3: every partial sum is a multiple of 0.25
// below 2^22, exact in f32, so every result compares exactly.
#include <gtest/gtest.h>

#include "dravent_wgpu/application/operations/elementwise.hpp"
#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "dravent_wgpu/application/operations/reduction.hpp"
#include "dravent_wgpu/application/operations/strided.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;

TEST(FoldedGrid, EveryKernelReachesTheLastElement) {
  const std::size_t n = 16'777'217;  // 65,537 workgroups of 256: two rows of the grid
  std::vector<float> host(n);
  for (std::size_t i = 0; i < n; ++i) host[i] = 0.5f * static_cast<float>(static_cast<int>(i * 7919 % 3) - 1);
  host[n - 1] = 3.0f;   // the maximum sits in the last workgroup of the second grid row
  host[n - 2] = -2.5f;  // and the minimum next to it
  double sum = 0, abs_sum = 0, sq_sum = 0;
  for (float x : host) sum += x, abs_sum += std::fabs(x), sq_sum += double(x) * x;
  const auto x = upload(host);

  auto plan = prepare_sum_reduction(device(), x, 256);
  ASSERT_TRUE(plan) << text(plan.error());
  const auto& passes = std::get<ReductionPasses>(plan->kind);
  ASSERT_EQ(passes.size(), 3u);
  // 65,537 partials from 1,025 workgroups, then 257 from 5, then the final pass.
  EXPECT_EQ(passes[0].workgroups, (infrastructure::WorkgroupGrid{1'025, 1, 1'025}));
  EXPECT_EQ(passes[1].workgroups.count, 5u);
  submit_prepared_reduction(*plan, device());
  EXPECT_EQ(scalar_of(take_reduction_output(std::move(*plan))), sum);
  EXPECT_EQ(scalar_of(*webgpu_min(device(), x, 256)), -2.5f);
  EXPECT_EQ(scalar_of(*webgpu_max(device(), x, 256)), 3.0f);

  const nusk::Layout1 l{{n}, {1}, 0};
  EXPECT_EQ(scalar_of(*webgpu_norm_l1(device(), x, l, x, l)), abs_sum);
  EXPECT_EQ(scalar_of(*webgpu_norm_max(device(), x, l, x, l)), 3.0f);
  EXPECT_EQ(scalar_of(*webgpu_dot(device(), x, l, x, l)), sq_sum);

  auto negated = webgpu_neg(device(), x);
  ASSERT_TRUE(negated);
  auto doubled = infrastructure::alloc_storage_f32(device(), n);
  ASSERT_TRUE(doubled);
  ASSERT_TRUE(webgpu_binary_elementwise(device(), x, *negated, *doubled, BinaryOperator::Sub));
  auto reversed = infrastructure::alloc_storage_f32(device(), n);
  ASSERT_TRUE(reversed);
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  ASSERT_TRUE(webgpu_strided_unary(device(), x, nusk::Layout2{{n, 1}, {-1, 1}, static_cast<std::uint64_t>(last)},
                                   *reversed, nusk::Layout2{{n, 1}, {1, 1}, 0}, 256));

  const auto got_doubled = download(*doubled);
  const auto got_reversed = download(*reversed);
  ASSERT_EQ(got_doubled.size(), n);
  ASSERT_EQ(got_reversed.size(), n);
  std::size_t bad = 0;
  for (std::size_t i = 0; i < n && bad < 5; ++i) {
    if (got_doubled[i] != 2 * host[i] && ++bad) ADD_FAILURE() << "x - (-x) at " << i << ": " << got_doubled[i];
    if (got_reversed[i] != host[n - 1 - i] && ++bad) ADD_FAILURE() << "reversed at " << i << ": " << got_reversed[i];
  }
}

TEST(FoldedGrid, BlockReductionsReachTheLastBlock) {
  // 3,907 blocks of 256 in 62 workgroups, on a grid 8 wide: 8 rows, the last one
  // partly past the blocks.
  const auto ctx = shallow_grid_device(8);
  const std::size_t n = 1'000'003;
  std::vector<float> host(n);
  for (std::size_t i = 0; i < n; ++i) host[i] = 0.5f * static_cast<float>(static_cast<int>(i * 7919 % 5) - 2);
  host[n - 1] = 4.0f;
  double sum = 0, abs_sum = 0, sq_sum = 0;
  for (float x : host) sum += x, abs_sum += std::fabs(x), sq_sum += double(x) * x;
  const auto x = upload(host, ctx);
  const nusk::Layout1 l{{n}, {1}, 0};
  EXPECT_EQ(scalar_of(*webgpu_sum(ctx, x, 256), ctx), sum);
  EXPECT_EQ(scalar_of(*webgpu_max(ctx, x, 256), ctx), 4.0f);
  EXPECT_EQ(scalar_of(*webgpu_norm_l1(ctx, x, l, x, l), ctx), abs_sum);
  EXPECT_EQ(scalar_of(*webgpu_dot(ctx, x, l, x, l), ctx), sq_sum);
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
