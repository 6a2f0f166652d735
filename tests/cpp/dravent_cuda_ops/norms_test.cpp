// Norms, dot and trace against double references: one and several first-stage blocks,
// strided and reversed operands, empty operands and the shape refusals.
#include <cfloat>
#include <cmath>

#include "base/stop.hpp"
#include "dravent_cuda/application/linalg/norms.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application::linalg;

// l2 holds a plain sum of squares while host_norms runs and becomes the norm at its last step.
struct Norms {
  double l1 = 0, l2 = 0, max = 0;
};
// Reads the elements through the layout and accumulates in double, so a strided view and a plain
// vector share one reference. An empty shape skips the loops and leaves the three values at 0. A
// NaN element would spoil l1 and l2 but not max, because std::max keeps its first argument when
// the comparison is false; NaN input is therefore checked without this reference.
Norms host_norms(const std::vector<float>& data, const nusk::Layout2& layout) {
  Norms n;
  for (std::uint64_t r = 0; r < layout.shape[0]; ++r)
    for (std::uint64_t c = 0; c < layout.shape[1]; ++c) {
      const double v = at(data, layout, r, c);
      n.l1 += std::fabs(v);
      n.l2 += v * v;
      n.max = std::max(n.max, std::fabs(v));
    }
  n.l2 = std::sqrt(n.l2);
  return n;
}

// Two pairwise trees over ≤ 70,000 terms of one sign: depth·eps relative error.
constexpr double kTreeTolerance = 20 * FLT_EPSILON;

class MapReductions : public OpsTest {};

TEST_F(MapReductions, VectorNormsAndDotAcrossBlockCounts) {
  // 257 takes two first-stage blocks; 70,000 takes 274 and a two-pass second stage.
  for (std::uint64_t n : {1u, 255u, 256u, 257u, 70000u}) {
    SCOPED_TRACE(n);
    // The seeds differ, so x and y are independent; x has mixed signs, which lets the dot product
    // cancel.
    const std::vector<float> x = random_values(n, static_cast<std::uint32_t>(n), -2.0f, 2.0f);
    const std::vector<float> y = random_values(n, static_cast<std::uint32_t>(n) + 1, 0.0f, 1.0f);
    const F32Buffer bx = upload(x);
    const F32Buffer by = upload(y);
    const nusk::Layout1 l = contiguous1(n);
    // The vector is read as a matrix of one row and n columns, so host_norms serves it unchanged.
    const Norms want = host_norms(x, contiguous2(1, n));
    // One buffer fills both operand slots, as the map kernel takes two operands; the map for this
    // norm, abs(lhs), uses just the first.
    EXPECT_TRUE(close(scalar(cuda_norm_l1(device(), bx, l, bx, l)), want.l1, kTreeTolerance));
    EXPECT_TRUE(close(scalar(cuda_norm_l2(device(), bx, l)), want.l2, kTreeTolerance));
    // The maximum picks one element and the absolute value does not round, so the result must
    // match exactly, with no tolerance.
    EXPECT_EQ(scalar(cuda_norm_max(device(), bx, l, bx, l)), static_cast<float>(want.max));
    double dot = 0, abs_dot = 0;
    // Terms of both signs can cancel until the dot product is close to 0, where a tolerance
    // relative to the result would be far too tight. The sum of absolute terms scales the allowed
    // error instead.
    for (std::uint64_t i = 0; i < n; ++i) {
      dot += double(x[i]) * y[i];
      abs_dot += std::fabs(double(x[i]) * y[i]);
    }
    EXPECT_TRUE(close(scalar(cuda_dot(device(), bx, l, by, l)), dot, 0, kTreeTolerance * abs_dot));
  }
}

TEST_F(MapReductions, StridedOperands) {
  const std::vector<float> data = random_values(30 * 40, 9, -3.0f, 3.0f);
  const F32Buffer buffer = upload(data);
  // The third layout is a 3 × 5 window of the 30 × 40 matrix starting at row 1, column 1 and
  // taking every second column: element (r, c) is at 41 + 40 r + 2 c, so the last one is at 129.
  for (const nusk::Layout2& layout : {contiguous2(30, 40), transposed2(30, 40), nusk::Layout2{{3, 5}, {40, 2}, 41}}) {
    const Norms want = host_norms(data, layout);
    EXPECT_TRUE(close(scalar(cuda_norm_l1_strided(device(), buffer, layout, buffer, layout)), want.l1, kTreeTolerance));
    EXPECT_TRUE(close(scalar(cuda_norm_l2_strided(device(), buffer, layout)), want.l2, kTreeTolerance));
    EXPECT_EQ(scalar(cuda_norm_max_strided(device(), buffer, layout, buffer, layout)), static_cast<float>(want.max));
  }
  // A reversed vector view (negative stride) has the same norms.
  const nusk::Layout1 reversed{{1200}, {-1}, 1199};
  const Norms want = host_norms(data, contiguous2(1, 1200));
  EXPECT_TRUE(close(scalar(cuda_norm_l1(device(), buffer, reversed, buffer, reversed)), want.l1, kTreeTolerance));
}

TEST_F(MapReductions, Trace) {
  const std::vector<float> data = random_values(17 * 17, 10);
  const F32Buffer buffer = upload(data);
  // The third layout is the 4 × 4 block at row 1, column 1 of the 17-wide matrix. Its diagonal
  // advances by 17 + 1 = 18 and reads elements 18, 36, 54 and 72.
  for (const nusk::Layout2& layout : {contiguous2(17, 17), transposed2(17, 17), nusk::Layout2{{4, 4}, {17, 1}, 18}}) {
    double want = 0, bound = 0;
    for (std::uint64_t i = 0; i < layout.shape[0]; ++i) {
      want += at(data, layout, i, i);
      // The diagonal has both signs, so the error is bounded by the sum of magnitudes, as for the
      // dot product.
      bound += std::fabs(at(data, layout, i, i));
    }
    EXPECT_TRUE(close(scalar(cuda_trace(device(), buffer, layout)), want, 0, kTreeTolerance * bound));
  }
  EXPECT_EQ(scalar(cuda_trace(device(), upload(std::vector<float>{}), contiguous2(0, 0))), 0.0f);
  // The buffer holds 289 elements, enough for 2 × 3, so the shape alone causes this refusal.
  EXPECT_EQ(error_text(cuda_trace(device(), buffer, contiguous2(2, 3))),
            dispatch_text("trace requires a square matrix, got shape [2, 3]"));
  // The diagonal stride is the sum of both strides, and INT64_MAX + 1 does not fit a signed 64-bit
  // value.
  EXPECT_EQ(error_text(cuda_trace(device(), buffer, nusk::Layout2{{2, 2}, {INT64_MAX, 1}, 0})),
            dispatch_text("trace diagonal stride overflows isize"));
  // A layout no validated matrix has: its diagonal cannot be formed.
  try {
    (void)cuda_trace(device(), buffer, nusk::Layout2{{2, 2}, {1, 1}, 1ull << 63});
    ADD_FAILURE() << "expected a stop";
  } catch (const base::Stop& stop) {
    // rfind with position 0 can match only at the start, so this is a prefix test and the message
    // may carry further detail after it.
    EXPECT_EQ(std::string(stop.what()).rfind("invariant: submatrix layout derives from a validated parent", 0), 0u)
        << stop.what();
  }
}

TEST_F(MapReductions, EmptyOperandsGiveZero) {
  const F32Buffer empty = upload(std::vector<float>{});
  const nusk::Layout1 l = contiguous1(0);
  // Clearing here limits the records read below to the launches of the empty-operand calls that
  // follow.
  standin().clear_launches();
  EXPECT_EQ(scalar(cuda_norm_l1(device(), empty, l, empty, l)), 0.0f);
  EXPECT_EQ(scalar(cuda_norm_max(device(), empty, l, empty, l)), 0.0f) << "the max-abs norm of nothing is 0";
  EXPECT_EQ(scalar(cuda_dot(device(), empty, l, empty, l)), 0.0f);
  for (const nusk::Layout2& layout : {contiguous2(0, 4), contiguous2(4, 0)}) {
    EXPECT_EQ(scalar(cuda_norm_l1_strided(device(), empty, layout, empty, layout)), 0.0f);
    EXPECT_EQ(scalar(cuda_norm_max_strided(device(), empty, layout, empty, layout)), 0.0f);
  }
  for (const auto& launch : recorded_launches())
    EXPECT_NE(std::string(launch.kernel), "map_reduction_kernel") << "no first stage for an empty operand";
  EXPECT_EQ(scalar(cuda_norm_l2(device(), empty, l)), 0.0f);
  EXPECT_EQ(scalar(cuda_norm_l2_strided(device(), empty, contiguous2(0, 3))), 0.0f);
}

TEST_F(MapReductions, ZerosNaNAndStages) {
  EXPECT_EQ(scalar(cuda_norm_max(device(), upload(std::vector<float>(300, 0.0f)), contiguous1(300),
                                 upload(std::vector<float>(300, 0.0f)), contiguous1(300))),
            0.0f);
  std::vector<float> x = random_values(600, 2);
  // Element 333 lies in the second of three 256-element blocks, so the NaN has to survive both the
  // block's own fold and the fold of the partial results.
  x[333] = std::nanf("");
  const F32Buffer bx = upload(x);
  EXPECT_TRUE(std::isnan(scalar(cuda_norm_l1(device(), bx, contiguous1(600), bx, contiguous1(600)))));

  const F32Buffer b257 = upload(random_values(257, 3));
  standin().clear_launches();
  // 257 elements make the smallest input with two blocks, so the whole chain shows up: map and
  // fold per block, fold the two partials, then a unary launch for the root.
  ASSERT_TRUE(cuda_norm_l2(device(), b257, contiguous1(257)).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 3u);
  EXPECT_EQ(std::string(launches[0].kernel), "map_reduction_kernel");
  // 257 elements in blocks of 256 round up to 2 blocks.
  EXPECT_EQ(launches[0].grid[0], 2u);
  // 256 floats of 4 bytes each give 1024 bytes of shared memory per block.
  EXPECT_EQ(launches[0].shared_bytes, 1024u);
  EXPECT_EQ(std::string(launches[1].kernel), "reduction_kernel");
  EXPECT_EQ(std::string(launches[2].kernel), "unary_kernel");
}

TEST_F(MapReductions, DotShapeMismatchComesFirst) {
  const F32Buffer three = upload(random_values(3, 1));
  const F32Buffer four = upload(random_values(4, 1));
  EXPECT_EQ(error_text(cuda_dot(device(), three, contiguous1(3), four, contiguous1(4))),
            dispatch_text("dot product shape mismatch: lhs [3], rhs [4]"));
  // An empty lhs must not take the shortcut that returns 0 for empty operands; the length
  // comparison has to come before it.
  EXPECT_EQ(error_text(cuda_dot(device(), three, contiguous1(0), four, contiguous1(4))),
            dispatch_text("dot product shape mismatch: lhs [0], rhs [4]"));
  // Four contiguous elements reach offset 3, which needs a storage of 4, one more than the buffer
  // has.
  EXPECT_EQ(error_text(cuda_norm_l1(device(), three, contiguous1(4), three, contiguous1(4))),
            layout_text("Storage error: storage length 3 does not cover layout physical offsets 0..=3"));
}

}  // namespace
}  // namespace cuda_ops_test
