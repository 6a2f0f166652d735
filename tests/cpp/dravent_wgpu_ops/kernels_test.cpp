// The kernel library: every template formats into WGSL that the device compiles, the
// getters that share a key share a pipeline, and the `Meta` block's byte image.
#include <gtest/gtest.h>

#include <cstring>

#include "dravent_wgpu/application/kernels/elementwise.hpp"
#include "dravent_wgpu/application/kernels/reduction.hpp"
#include "dravent_wgpu/application/operations/axis_reduction.hpp"
#include "dravent_wgpu/application/operations/elementwise.hpp"
#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "dravent_wgpu/application/operations/reduction.hpp"
#include "dravent_wgpu/application/operations/scan.hpp"
#include "dravent_wgpu/application/operations/strided.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::kernels {
namespace {

using ops_testing::cached_pipelines;
using ops_testing::text;

constexpr std::uint32_t W = kWorkgroupSize;
// Row lengths of every form of the packed kernel: a slot per lane (1, 2, 4), 8 slots on
// one lane, 8 slots on several lanes, several elements per slot.
constexpr std::uint64_t kPackedLengths[] = {1, 2, 4, 8, 9, 256, 257};

TEST(KernelLibrary, EveryKeyCompilesAndSharedKeysShareOnePipeline) {
  // A device of its own, so the count below sees only these keys.
  const auto ctx = ops_testing::fresh_device();
  for (auto fn : {UnaryFunction::Log, UnaryFunction::Abs, UnaryFunction::Cos, UnaryFunction::Exp,
                  UnaryFunction::Neg, UnaryFunction::Sin, UnaryFunction::Sqrt, UnaryFunction::Recip})
    EXPECT_TRUE(unary_pipeline(ctx, fn, W)) << unary_expression(fn);
  for (auto op : {BinaryOperator::Add, BinaryOperator::Sub, BinaryOperator::Mul, BinaryOperator::Div,
                  BinaryOperator::Pow}) {
    EXPECT_TRUE(elementwise_pipeline(ctx, op, W)) << binary_operator_text(op);
    EXPECT_TRUE(scalar_pipeline(ctx, op, W)) << binary_operator_text(op);
  }
  for (auto op : {BinaryOperator::Div, BinaryOperator::Pow})
    EXPECT_TRUE(scalar_pipeline(ctx, op, W, ScalarSide::Left)) << binary_operator_text(op);
  EXPECT_TRUE(strided_unary_pipeline(ctx, W));
  for (auto op : {ReduceOp::Sum, ReduceOp::Min, ReduceOp::Max}) {
    EXPECT_TRUE(axis_parallel_pipeline(ctx, op, W));
    for (std::uint32_t rows : {0u, 1u, 2u, 4u, 8u}) EXPECT_TRUE(axis0_columns_pipeline(ctx, op, W, rows));
    for (std::uint64_t len : kPackedLengths)
      EXPECT_TRUE(axis_packed_pipeline(ctx, op, W, packed_lines_for(len, W))) << len;
    auto first = build_reduction_pipeline(ctx, op, W);
    ASSERT_TRUE(first) << text(first.error());
    auto final_pass = build_reduction_final_pipeline(ctx, op, W);
    ASSERT_TRUE(final_pass) << text(final_pass.error());
  }
  EXPECT_TRUE(mean_axis_parallel_pipeline(ctx, W));
  for (std::uint32_t rows : {0u, 1u, 2u, 4u, 8u}) EXPECT_TRUE(mean_axis0_columns_pipeline(ctx, W, rows));
  for (std::uint64_t len : kPackedLengths)
    EXPECT_TRUE(mean_axis_packed_pipeline(ctx, W, packed_lines_for(len, W))) << len;
  for (auto walk : {MapWalk::Vector, MapWalk::Strided})
    for (auto v : {MapVariant::Product, MapVariant::Trace, MapVariant::L1, MapVariant::MaxAbs})
      EXPECT_TRUE(map_reduction_pipeline(ctx, v, W, walk));
  for (std::uint64_t len : {1u, 2u, 3u, 5u, 16u, 17u})
    EXPECT_TRUE(axis_scan_lanes_pipeline(ctx, W, scan_unrolled_positions(len, W), W)) << len;
  for (auto pass : {ScanRunsPass::Totals, ScanRunsPass::Prefix, ScanRunsPass::Write})
    for (bool quads : {false, true}) EXPECT_TRUE(axis_scan_runs_pipeline(ctx, pass, W, quads));

  // 8 unary + 5 binary + 5 scalar + 2 scalar-on-the-left + strided + 3 × (parallel,
  // five column forms, 6 packed forms) + 6 full + the same 12 for the mean + 8 map + the
  // scan's 6 lane forms (unrolled to 1, 2, 4, 8, 16 and the loop) and its 3 run passes,
  // scalar and in quads.
  EXPECT_EQ(cached_pipelines(ctx), 21u + 36u + 6u + 12u + 8u + 6u + 6u);

  EXPECT_EQ(dot_map_reduction_pipeline(ctx, W), l2_map_reduction_pipeline(ctx, W));
  EXPECT_EQ(l1_map_reduction_pipeline(ctx, W), l1_map_reduction_2d_pipeline(ctx, W));
  EXPECT_EQ(max_abs_map_reduction_pipeline(ctx, W), max_abs_map_reduction_2d_pipeline(ctx, W));
  EXPECT_NE(l1_map_reduction_pipeline(ctx, W), max_abs_map_reduction_pipeline(ctx, W));
  EXPECT_EQ(sqrt_pipeline(ctx, W), unary_pipeline(ctx, UnaryFunction::Sqrt, W));
  EXPECT_EQ(scalar_pow_pipeline(ctx, W), scalar_pipeline(ctx, BinaryOperator::Pow, W));
  EXPECT_NE(scalar_pipeline(ctx, BinaryOperator::Pow, W, ScalarSide::Left),
            scalar_pipeline(ctx, BinaryOperator::Pow, W));
  EXPECT_EQ(*build_sum_reduction_pipeline(ctx, W), *build_reduction_pipeline(ctx, ReduceOp::Sum, W));
  EXPECT_EQ(cached_pipelines(ctx), 21u + 36u + 6u + 12u + 8u + 6u + 6u);
}

TEST(KernelLibrary, EmptyAndSingleElementInputsBuildNoPipeline) {
  // The first use of an operation on an empty array must not compile its kernel.
  using namespace operations;
  const auto ctx = ops_testing::fresh_device();
  const auto empty = ops_testing::upload(std::vector<float>{}, ctx);
  const auto one = ops_testing::upload(std::vector<float>{2.0f}, ctx);
  const nusk::Layout1 l1{{0}, {1}, 0};
  const nusk::Layout2 l2{{0, 4}, {4, 1}, 0};
  EXPECT_TRUE(webgpu_exp(ctx, empty));
  EXPECT_TRUE(webgpu_scalar_pow(ctx, empty, 2.0f));
  EXPECT_TRUE(webgpu_binary_elementwise(ctx, empty, empty, *infrastructure::alloc_storage_f32(ctx, 0),
                                        BinaryOperator::Div));
  EXPECT_TRUE(webgpu_strided_unary(ctx, one, {{1, 1}, {1, 1}, 0}, *infrastructure::alloc_storage_f32(ctx, 0), l2,
                                   256));
  EXPECT_TRUE(webgpu_cumsum(ctx, empty, l2, 0, false, 256));
  EXPECT_TRUE(webgpu_sum_axis(ctx, empty, l2, 1, 256));
  // (A single element's sum runs the final pass: its fold from +0 turns −0 into +0.)
  EXPECT_TRUE(webgpu_sum(ctx, empty, 256));
  for (const auto* input : {&empty, &one}) EXPECT_TRUE(webgpu_min(ctx, *input, 256));
  EXPECT_TRUE(webgpu_norm_l1(ctx, empty, l1, empty, l1));
  EXPECT_TRUE(webgpu_dot(ctx, empty, l1, empty, l1));
  EXPECT_TRUE(webgpu_trace(ctx, empty, {{0, 0}, {0, 1}, 0}));
  EXPECT_EQ(cached_pipelines(ctx), 0u);
}

TEST(KernelLibrary, InfiniteIdentitiesAreNeverWgslConstants) {
  // A constant expression evaluating to ±∞ fails shader creation; the identities
  // read bit patterns at run time instead.
  for (auto op : {ReduceOp::Min, ReduceOp::Max}) {
    const std::string wgsl = reduction_wgsl(op, W);
    EXPECT_NE(wgsl.find(std::string(reduce_identity_text(op))), std::string::npos);
    EXPECT_EQ(wgsl.find("3.402823466e+38"), std::string::npos);
  }
  EXPECT_EQ(reduce_identity_value(ReduceOp::Min), std::numeric_limits<float>::infinity());
  EXPECT_EQ(reduce_identity_value(ReduceOp::Max), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(map_identity_value(MapVariant::MaxAbs), 0.0f);
}

TEST(KernelLibrary, MetaBlockPlacesDimensionDAtByteFourDOfEachField) {
  Meta meta;
  for (std::uint32_t d = 0; d < 8; ++d) {
    meta.shape[d] = 100 + d;
    meta.a_strides[d] = -static_cast<std::int32_t>(d);
    meta.b_strides[d] = 200 + static_cast<std::int32_t>(d);
    meta.out_strides[d] = 300 + static_cast<std::int32_t>(d);
  }
  meta.offsets = {1, 2, 3, 4};
  const auto bytes = meta_bytes(meta);
  auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return v;
  };
  EXPECT_EQ(u32_at(4 * 6), 106u);
  EXPECT_EQ(u32_at(32 + 4 * 7), static_cast<std::uint32_t>(-7));
  EXPECT_EQ(u32_at(64 + 4 * 5), 205u);
  EXPECT_EQ(u32_at(96 + 4 * 7), 307u);
  EXPECT_EQ(u32_at(128), 1u);
  EXPECT_EQ(u32_at(140), 4u);
}

}  // namespace
}  // namespace dravent_wgpu::application::kernels
