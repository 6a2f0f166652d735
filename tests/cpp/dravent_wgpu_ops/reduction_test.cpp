// Full reductions: the pass plans, their results at the sizes around each plan
// boundary, the identities of empty inputs and the infinities. Integer inputs keep
// every partial sum exact, so sums compare exactly whatever the grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dravent_wgpu/application/operations/reduction.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;

// Works only for plans that run passes: std::get throws if the plan holds the uploaded or copied
// alternative, which inputs of zero or one element produce.
std::vector<std::uint32_t> pass_workgroups(const PreparedReduction& plan) {
  std::vector<std::uint32_t> counts;
  for (const auto& pass : std::get<ReductionPasses>(plan.kind)) counts.push_back(pass.workgroups.count);
  return counts;
}

// In these cases the final pass takes up to width * width values, and longer inputs are first cut
// to ceil(n / width) partials, repeatedly if needed. For 65,537 values at width 256 that is 257
// partials from ceil(257 / 64) = 5 workgroups, then one final workgroup. At width 2, 37 shrinks
// through 19, 10 and 5 to 3, which is within 4.
TEST(FullReduction, PassPlanFollowsTheInputSize) {
  // A partial pass writes one value per block of `width` values, a lane per block and
  // 64 blocks to a workgroup.
  struct Case {
    std::size_t n;
    std::uint32_t width;
    // Output length of each partial pass, in order. The final pass has no entry here, while
    // workgroups does count it, so that list is one longer.
    std::vector<std::uint32_t> partials;
    std::vector<std::uint32_t> workgroups;
  };
  const Case cases[] = {
      {2, 256, {}, {1}},
      {65'536, 256, {}, {1}},
      {65'537, 256, {257}, {5, 1}},
      {100'000, 256, {391}, {7, 1}},
      {5, 1, {}, {1}},  // width 1 strides through everything in the final pass
      {37, 2, {19, 10, 5, 3}, {1, 1, 1, 1, 1}},
      {5'000, 64, {79}, {2, 1}},
  };
  for (const auto& c : cases) {
    // An input of ones makes the expected sum n itself, so an element skipped or counted twice by
    // any pass shows up in the result.
    const auto input = upload(std::vector<float>(c.n, 1.0f));
    auto plan = prepare_sum_reduction(device(), input, c.width);
    ASSERT_TRUE(plan) << text(plan.error());
    EXPECT_EQ(pass_workgroups(*plan), c.workgroups) << "n=" << c.n << " width " << c.width;
    // One output buffer per pass, the last one holding the single result.
    ASSERT_EQ(plan->outputs.size(), c.partials.size() + 1);
    for (std::size_t k = 0; k < c.partials.size(); ++k) EXPECT_EQ(plan->outputs[k].len, c.partials[k]);
    EXPECT_EQ(plan->outputs.back().len, 1u);
    submit_prepared_reduction(*plan, device());
    EXPECT_EQ(scalar_of(take_reduction_output(std::move(*plan))), static_cast<float>(c.n));
  }
}

TEST(FullReduction, SumMinMaxAtEverySize) {
  // 65,536 is the largest input that the final pass handles alone at width 256, and 65,537 the
  // first that needs a partial pass before it.
  for (std::size_t n : {1u, 2u, 255u, 256u, 257u, 65'536u, 65'537u, 100'000u}) {
    const auto host = small_integers(n, static_cast<std::uint32_t>(n));
    const auto input = upload(host);
    double sum = 0.0;
    for (float x : host) sum += x;
    auto s = webgpu_sum(device(), input, 256);
    auto lo = webgpu_min(device(), input, 256);
    auto hi = webgpu_max(device(), input, 256);
    ASSERT_TRUE(s && lo && hi);
    EXPECT_EQ(scalar_of(*s), sum) << n;
    EXPECT_EQ(scalar_of(*lo), *std::min_element(host.begin(), host.end())) << n;
    EXPECT_EQ(scalar_of(*hi), *std::max_element(host.begin(), host.end())) << n;
  }
}

TEST(FullReduction, RealValuedSumStaysWithinTheTreeBound) {
  for (std::size_t n : {257u, 100'000u}) {
    const auto host = random_values(n, -1.0f, 1.0f, 21);
    double sum = 0.0, abs_sum = 0.0;
    for (float x : host) sum += x, abs_sum += std::fabs(x);
    auto s = webgpu_sum(device(), upload(host), 256);
    ASSERT_TRUE(s);
    // The bound scales with the sum of magnitudes because values of mixed sign cancel and the sum
    // itself can be near zero. For n = 100,000 it allows ceil(log2 n) + 1 = 18 levels of 2^-23.
    EXPECT_NEAR(scalar_of(*s), sum, tree_sum_tolerance(n, abs_sum)) << n;
  }
}

TEST(FullReduction, EmptyInputGivesTheTrueIdentity) {
  const auto empty = upload(std::vector<float>{});
  EXPECT_EQ(scalar_of(*webgpu_sum(device(), empty, 256)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_min(device(), empty, 256)), kInf);
  EXPECT_EQ(scalar_of(*webgpu_max(device(), empty, 256)), -kInf);
  auto plan = prepare_max_reduction(device(), empty, 256);
  ASSERT_TRUE(plan);
  // With nothing to reduce, the plan holds an uploaded value instead of passes.
  EXPECT_TRUE(std::holds_alternative<UploadedReduction>(plan->kind));
}

TEST(FullReduction, OneElementIsCopiedIntoANewBuffer) {
  const auto input = upload(std::vector<float>{-3.5f});
  auto plan = prepare_min_reduction(device(), input, 256);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(std::holds_alternative<CopySingleReduction>(plan->kind));
  auto out = webgpu_sum(device(), input, 256);
  ASSERT_TRUE(out);
  // The result must not alias the input, even though the value is unchanged; the handles are
  // compared to show that.
  EXPECT_NE(out->buffer, input.buffer);
  EXPECT_EQ(scalar_of(*out), -3.5f);
}

TEST(FullReduction, InfinitiesSurviveAtEveryLength) {
  // The lengths cover the plain copy (1), a single final pass (2 and 300) and a partial pass
  // before it (70,000). A kernel that started its minimum from the largest finite f32 would return
  // that value here instead of infinity.
  for (std::size_t n : {1u, 2u, 300u, 70'000u}) {
    EXPECT_EQ(scalar_of(*webgpu_min(device(), upload(std::vector<float>(n, kInf)), 256)), kInf) << n;
    EXPECT_EQ(scalar_of(*webgpu_max(device(), upload(std::vector<float>(n, -kInf)), 256)), -kInf) << n;
    EXPECT_EQ(scalar_of(*webgpu_sum(device(), upload(std::vector<float>(n, -kInf)), 256)), -kInf) << n;
  }
  std::vector<float> mixed(1000, 1.0f);
  // The two infinities lie in different blocks of 256, index 3 in the first and 999 in the short
  // fourth one, so both ends of the input must be read. Their sum would be NaN, and only min and
  // max are asked for.
  mixed[999] = -kInf;
  mixed[3] = kInf;
  EXPECT_EQ(scalar_of(*webgpu_min(device(), upload(mixed), 256)), -kInf);
  EXPECT_EQ(scalar_of(*webgpu_max(device(), upload(mixed), 256)), kInf);
}

TEST(FullReduction, NanMakesTheSumNan) {
  for (std::size_t n : {2u, 1000u, 70'000u}) {
    std::vector<float> host(n, 1.0f);
    // For 70,000 elements the NaN is at index 35,000, inside a middle block, so it reaches the
    // result only by way of a partial.
    host[n / 2] = std::nanf("");
    EXPECT_TRUE(std::isnan(scalar_of(*webgpu_sum(device(), upload(host), 256)))) << n;
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
