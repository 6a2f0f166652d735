// Full reductions and the prepared reduction: values against host references at the
// pass boundaries, the identities of an empty input, the pass structure, and the
// failures of the copy and of an allocation between passes.
#include <cfloat>
#include <cmath>
#include <limits>

#include "base/stop.hpp"
#include "dravent_cuda/application/prepared_reduction.hpp"
#include "dravent_cuda/application/reduction.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;

struct Reference {
  double max = -INFINITY;
  double min = INFINITY;
  double sum = 0;
  double abs_sum = 0;
};
// Folds in double, so its own rounding is tiny beside that of the f32 results. The starting values
// are the identities, so an empty vector gives -inf, +inf and 0. A NaN would leave max and min
// unchanged, because comparisons with it are false, but would turn both sums into NaN.
Reference reference(const std::vector<float>& x) {
  Reference r;
  for (float v : x) {
    r.max = std::max<double>(r.max, v);
    r.min = std::min<double>(r.min, v);
    r.sum += v;
    r.abs_sum += std::fabs(v);
  }
  return r;
}

// A pairwise tree of depth d over f32 values errs by at most d·eps·Σ|x|.
double tree_sum_tolerance(const std::vector<float>& x) {
  // The depth is log2 of the length rounded up, 17 for 65537 values. The floor of 2 keeps the
  // logarithm away from 0 and gives a single value a depth of 1.
  return std::ceil(std::log2(std::max<double>(2, x.size()))) * FLT_EPSILON * reference(x).abs_sum;
}

class Reductions : public OpsTest {};

// The lengths sit on either side of the block width: 256 values fit one block, while 257 need two
// partials and then a second pass.
TEST_F(Reductions, MatchHostReferenceAcrossPassBoundaries) {
  // 65537 takes three passes (257, 2, 1 partials).
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                        std::size_t{65537}}) {
    SCOPED_TRACE(n);
    const std::vector<float> x = random_values(n, static_cast<std::uint32_t>(n), -100.0f, 50.0f);
    const F32Buffer input = upload(x);
    const Reference want = reference(x);
    // Max and min return an element of the input, and a float survives the trip through double
    // unchanged, so equality is exact. The sum depends on grouping and needs a tolerance.
    EXPECT_EQ(scalar(cuda_max(device(), input, 256)), static_cast<float>(want.max));
    EXPECT_EQ(scalar(cuda_min(device(), input, 256)), static_cast<float>(want.min));
    EXPECT_TRUE(close(scalar(cuda_sum(device(), input, 256)), want.sum, 0, tree_sum_tolerance(x)));
  }
}

TEST_F(Reductions, EmptyInputGivesTheIdentity) {
  const F32Buffer empty = upload(std::vector<float>{});
  EXPECT_EQ(scalar(cuda_max(device(), empty, 256)), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(scalar(cuda_min(device(), empty, 256)), std::numeric_limits<float>::infinity());
  const float sum = scalar(cuda_sum(device(), empty, 256));
  // Negative zero also compares equal to 0.0f, so the sign bit is tested separately.
  EXPECT_TRUE(sum == 0.0f && !std::signbit(sum));
  EXPECT_TRUE(recorded_launches().empty());
}

// 300 values need two blocks of 256 lanes, leaving 212 lanes without a value. If those contributed
// 0, the max of all -5 would come out as 0; in the same way 253 idle lanes would pull the min of
// three 7s down to 0.
TEST_F(Reductions, IdleLanesNeverRaiseOrLowerTheResult) {
  const std::vector<float> negative(300, -5.0f);
  EXPECT_EQ(scalar(cuda_max(device(), upload(negative), 256)), -5.0f);
  const std::vector<float> positive(3, 7.0f);
  EXPECT_EQ(scalar(cuda_min(device(), upload(positive), 256)), 7.0f);
}

TEST_F(Reductions, PassesShrinkByTheBlockWidth) {
  const F32Buffer one = upload(std::vector<float>{3.5f});
  const F32Buffer many = upload(random_values(65537, 5));
  // Cleared after the uploads, so the counts below cover the reductions alone.
  standin().clear_launches();
  EXPECT_EQ(scalar(cuda_max(device(), one, 256)), 3.5f);
  EXPECT_TRUE(recorded_launches().empty()) << "a single element's max is copied, not reduced";
  // Its sum is the kernel's fold from +0, which turns −0 into +0.
  const float zero = scalar(cuda_sum(device(), upload(std::vector<float>{-0.0f}), 256));
  EXPECT_TRUE(zero == 0.0f && !std::signbit(zero));
  // The one launch belongs to the sum, since the max before it launched nothing.
  EXPECT_EQ(recorded_launches().size(), 1u);
  standin().clear_launches();
  ASSERT_TRUE(cuda_max(device(), many, 256).has_value());
  const auto launches = recorded_launches();
  // Each pass divides the count by 256 and rounds up, 65537 to 257 to 2 to 1, and stops at one
  // partial. The assertion also guards the indexing below.
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(launches[0].grid[0], 257u);
  EXPECT_EQ(launches[1].grid[0], 2u);
  EXPECT_EQ(launches[2].grid[0], 1u);
  for (const auto& l : launches) EXPECT_EQ(std::string(l.kernel), "reduction_kernel");
}

// 600 values take two passes, three partials and then one, so the NaN must survive being folded
// into a partial and again into the result.
TEST_F(Reductions, SumPropagatesNaN) {
  std::vector<float> x = random_values(600, 9);
  x[417] = std::nanf("");
  EXPECT_TRUE(std::isnan(scalar(cuda_sum(device(), upload(x), 256))));
}

// The immediate call and the preparation must both refuse the width with the same text.
TEST_F(Reductions, RefusesBlockWidthThatIsNotAPowerOfTwo) {
  const F32Buffer input = upload(random_values(10, 1));
  EXPECT_EQ(error_text(cuda_sum(device(), input, 100)),
            dispatch_text("reduction block width 100 must be a power of two"));
  EXPECT_EQ(error_text(prepare_max_reduction(device(), 10, 100)),
            dispatch_text("reduction block width 100 must be a power of two"));
}

TEST_F(Reductions, DriverFailuresLeaveNothingAllocated) {
  const F32Buffer one = upload(std::vector<float>{1.0f});
  const F32Buffer many = upload(random_values(65537, 2));
  // A one-element max takes the copy path, so a failing copy is what it reports.
  standin().configure("cuMemcpyDtoD_v2@1=700");
  EXPECT_EQ(error_text(cuda_max(device(), one, 256)), "device transfer failed: cuMemcpyDtoD_v2 failed with code: 700");
  // The first allocation of this sum holds 257 partials and the second holds 2 floats, which is
  // where the 8 bytes in the message come from.
  standin().configure("cuMemAllocAsync@2=2");
  EXPECT_EQ(error_text(cuda_sum(device(), many, 256)),
            "accelerator allocation failed: the CUDA driver cuMemAllocAsync(8 bytes) -> 2");
}

TEST_F(Reductions, PreparedPlanReducesAnInputFilledLater) {
  const std::vector<float> x = random_values(1000, 21, 0.0f, 1.0f);
  // Preparation needs only the length: 1000 values give 4 partials, then 1, with one buffer per
  // pass and the last holding the result.
  auto plan = prepare_sum_reduction(device(), x.size(), 256);
  ASSERT_TRUE(plan.has_value()) << error_text(plan);
  ASSERT_EQ(plan->passes.size(), 2u);
  EXPECT_EQ(plan->passes[0].grid, 4u);
  EXPECT_EQ(plan->passes[0].len, 1000u);
  EXPECT_EQ(plan->passes[1].grid, 1u);
  ASSERT_EQ(plan->buffers.size(), 2u);
  EXPECT_EQ(plan->buffers.back().len, 1u);
  EXPECT_TRUE(recorded_launches().empty()) << "preparation launches nothing";

  const F32Buffer input = upload(x);
  ASSERT_TRUE(run_prepared_reduction(*plan, input).has_value());
  // A second run over the same input must overwrite the first result; adding to it would double
  // the sum.
  ASSERT_TRUE(run_prepared_reduction(*plan, input).has_value()) << "a plan runs any number of times";
  // Taking the output consumes the plan, so it comes after the last run.
  const F32Buffer result = take_prepared_output(std::move(*plan));
  EXPECT_TRUE(close(download(result)[0], reference(x).sum, 0, tree_sum_tolerance(x)));
}

TEST_F(Reductions, PreparedPlanEdgeLengths) {
  auto empty = prepare_max_reduction(device(), 0, 256);
  ASSERT_TRUE(empty.has_value());
  // With no passes to run, the identity must already be in the output, and running the plan on a
  // default buffer still succeeds.
  EXPECT_TRUE(empty->passes.empty());
  ASSERT_TRUE(run_prepared_reduction(*empty, F32Buffer{}).has_value());
  EXPECT_EQ(download(take_prepared_output(std::move(*empty))), std::vector<float>{-INFINITY});

  auto single = prepare_max_reduction(device(), 1, 256);
  ASSERT_TRUE(single.has_value());
  // Unlike the immediate max, which copies a single element, the plan keeps one pass of one block.
  ASSERT_EQ(single->passes.size(), 1u);
  EXPECT_EQ(single->passes[0].grid, 1u);
  ASSERT_TRUE(run_prepared_reduction(*single, upload(std::vector<float>{-2.5f})).has_value());
  EXPECT_EQ(download(take_prepared_output(std::move(*single))), std::vector<float>{-2.5f});

  EXPECT_THROW(take_prepared_output(CudaPreparedReduction{}), base::Stop) << "a plan without its output";

  // A failed allocation in the middle of the preparation releases what it took.
  standin().configure("cuMemAllocAsync@2=2");
  // 70000 values need buffers of 274, 2 and 1 partials, so the second allocation fails while the
  // first is already held.
  EXPECT_FALSE(prepare_sum_reduction(device(), 70000, 256).has_value());
}

}  // namespace
}  // namespace cuda_ops_test
