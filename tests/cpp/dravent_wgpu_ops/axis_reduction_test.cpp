// Axis reductions and means against host loops over the same layouts. Integer inputs
// keep sums exact; means are one exact sum divided once, so they match the host's
// f32 division of the same sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "dravent_wgpu/application/operations/axis_reduction.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;
using kernels::ReduceOp;
using nusk::Layout2;

// Maps a logical position to a physical one as offset + r·strides[0] + c·strides[1], in signed
// arithmetic because strides are signed. With the transposed 4×3 layout, strides {1, 4}, position
// (1, 2) reads element 1 + 8 = 9.
float element(const std::vector<float>& in, const Layout2& l, std::uint64_t r, std::uint64_t c) {
  return in[static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(r) * l.strides[0] +
                                     static_cast<std::int64_t>(c) * l.strides[1])];
}

// Output values in row-major order of the reduced shape; `mean` divides the f64 sum.
std::vector<float> host_reduce(const std::vector<float>& in, const Layout2& l, std::uint64_t axis, ReduceOp op,
                               bool mean = false) {
  // Reducing axis 0 leaves one output per column and folds the rows, and axis 1 the reverse. A 4×3
  // input gives 3 outputs of 4 elements on axis 0, and 4 outputs of 3 on axis 1.
  const std::uint64_t outs = axis == 0 ? l.shape[1] : l.shape[0], len = axis == 0 ? l.shape[0] : l.shape[1];
  std::vector<float> out(outs);
  for (std::uint64_t o = 0; o < outs; ++o) {
    // Starts from the identity of the operation, so an axis of length zero would give 0, +∞ or −∞
    // without a special case. The f64 accumulator keeps sums of integers exact up to 2^53.
    double acc = op == ReduceOp::Sum ? 0.0 : op == ReduceOp::Min ? kInf : -kInf;
    for (std::uint64_t k = 0; k < len; ++k) {
      const double x = axis == 0 ? element(in, l, k, o) : element(in, l, o, k);
      acc = op == ReduceOp::Sum ? acc + x : op == ReduceOp::Min ? std::min(acc, x) : std::max(acc, x);
    }
    // Both operands are narrowed to f32 before the division, so the mean is an f32 quotient of the
    // exact sum rather than a rounded f64 quotient.
    out[o] = mean ? static_cast<float>(acc) / static_cast<float>(len) : static_cast<float>(acc);
  }
  return out;
}

// The flag changes only how elements are laid out in memory; rows and cols are the logical shape
// either way, and the storage holds rows·cols elements.
struct Shape {
  std::uint64_t rows, cols;
  bool transposed;
};

// The axes of length 1 check that folding a single element returns that element, while the long
// ones need many elements folded into each output.
const Shape kShapes[] = {
    {4, 3, false}, {4, 3, true}, {1, 1, false}, {1, 1000, false}, {1000, 1, false},
    {1000, 70, false},  // the tiled kernel's second workgroup covers columns 64-69
    {200, 1000, true}, {100'000, 3, false},
};

// Both layouts are dense and start at 0. Row-major 4×3 has strides {3, 1} and puts (1, 2) at 5;
// the transposed form has strides {1, 4} and puts it at 9.
Layout2 layout_of(const Shape& s) {
  return s.transposed ? Layout2{{s.rows, s.cols}, {1, static_cast<std::int64_t>(s.rows)}, 0}
                      : Layout2{{s.rows, s.cols}, {static_cast<std::int64_t>(s.cols), 1}, 0};
}

TEST(AxisReduction, MaxMinSumMatchTheReferenceOnBothAxes) {
  for (const auto& s : kShapes) {
    // Both 4×3 shapes pass the same arguments here, so they differ only in the strides used to
    // read the data.
    const auto host = small_integers(s.rows * s.cols, static_cast<std::uint32_t>(s.rows + s.cols));
    const auto input = upload(host);
    const Layout2 layout = layout_of(s);
    for (std::uint64_t axis : {0u, 1u})
      for (auto op : {ReduceOp::Sum, ReduceOp::Min, ReduceOp::Max}) {
        auto out = webgpu_axis_reduction(device(), input, layout, axis, 256, op);
        ASSERT_TRUE(out) << text(out.error());
        EXPECT_EQ(out->len, axis == 0 ? s.cols : s.rows);
        // Exact equality is valid because the inputs are integers: sums carry no rounding that
        // could depend on the order in which the device folds them.
        EXPECT_EQ(download(*out), host_reduce(host, layout, axis, op))
            << "[" << s.rows << ", " << s.cols << "] axis " << axis << " " << kernels::reduce_combine_text(op)
            << (s.transposed ? " transposed" : "");
      }
  }
}

TEST(AxisReduction, MeanMatchesTheReferenceOnBothAxes) {
  for (const auto& s : kShapes) {
    const auto host = small_integers(s.rows * s.cols, static_cast<std::uint32_t>(s.rows * 3 + s.cols));
    const auto input = upload(host);
    const Layout2 layout = layout_of(s);
    for (std::uint64_t axis : {0u, 1u}) {
      // The reduced axis stays in the output shape with length 1, so a 4×3 input needs a {1, 3}
      // output for axis 0 and a {4, 1} output for axis 1.
      const std::uint64_t rows = axis == 0 ? 1 : s.rows, cols = axis == 0 ? s.cols : 1;
      auto out = infrastructure::alloc_storage_f32(device(), rows * cols);
      ASSERT_TRUE(out);
      auto r = webgpu_mean_axis(device(), input, layout, axis, *out,
                                Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, 256);
      ASSERT_TRUE(r) << text(r.error());
      const auto got = download(*out);
      const auto want = host_reduce(host, layout, axis, ReduceOp::Sum, true);
      ASSERT_EQ(got.size(), want.size());
      // The tolerance is three times 2^-23 of the expected magnitude, about 8.9e-7 for 2.5. Adding
      // 1e-30 keeps it above zero when the expected mean is 0.
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 3 * std::ldexp(std::fabs(want[i]) + 1e-30f, -23))
            << "[" << s.rows << ", " << s.cols << "] axis " << axis << " i=" << i;
    }
  }
}

TEST(AxisReduction, MeanOfOneToFourIsTwoAndAHalf) {
  const auto input = upload(std::vector<float>{1, 2, 3, 4});
  auto out = infrastructure::alloc_storage_f32(device(), 1);
  // The layout is a column of four rows, so axis 0 folds all four values: 10 / 4 = 2.5.
  ASSERT_TRUE(webgpu_mean_axis(device(), input, Layout2{{4, 1}, {1, 1}, 0}, 0, *out, Layout2{{1, 1}, {1, 1}, 0}, 256));
  EXPECT_NEAR(scalar_of(*out), 2.5f, 3 * std::ldexp(2.5, -23));
}

TEST(AxisReduction, EmptyReducedAxisSumsToZerosThroughAPlaceholder) {
  const auto empty = upload(std::vector<float>{});
  // Axis 0 has no rows, but there are still five columns, so each of the five outputs is the sum
  // of nothing, which is 0.
  auto down = webgpu_sum_axis(device(), empty, Layout2{{0, 5}, {5, 1}, 0}, 0, 256);
  ASSERT_TRUE(down) << text(down.error());
  EXPECT_EQ(download(*down), std::vector<float>(5, 0.0f));
  // Here the kept axis is the empty one, so there are no outputs at all, as opposed to outputs
  // holding zero.
  auto across = webgpu_sum_axis(device(), empty, Layout2{{0, 5}, {5, 1}, 0}, 1, 256);
  ASSERT_TRUE(across) << text(across.error());
  EXPECT_EQ(across->len, 0u);
  auto along_rows = webgpu_sum_axis(device(), empty, Layout2{{3, 0}, {1, 1}, 0}, 1, 256);
  ASSERT_TRUE(along_rows) << text(along_rows.error());
  EXPECT_EQ(download(*along_rows), std::vector<float>(3, 0.0f));
}

TEST(AxisReduction, InfinitiesAndNan) {
  const float nan = std::nanf("");
  // As a 2×3 matrix the rows are {∞, ∞, ∞} and {NaN, −∞, 2}. The min and max checks below look
  // only at lanes without a NaN.
  const auto input = upload(std::vector<float>{kInf, kInf, kInf, nan, -kInf, 2});
  const Layout2 layout{{2, 3}, {3, 1}, 0};
  // Row 0 holds nothing but +∞, so its minimum must be +∞ itself and not the largest finite float.
  EXPECT_EQ(download(*webgpu_min_axis(device(), input, layout, 1, 256))[0], kInf);
  EXPECT_EQ(download(*webgpu_max_axis(device(), input, layout, 0, 256))[1], kInf);
  EXPECT_EQ(download(*webgpu_min_axis(device(), upload(std::vector<float>(6, kInf)), layout, 0, 256)),
            std::vector<float>(3, kInf));
  const auto sums = download(*webgpu_sum_axis(device(), input, layout, 1, 256));
  EXPECT_EQ(sums[0], kInf);
  // Row 1 starts with NaN, which must survive the additions of −∞ and 2.
  EXPECT_TRUE(std::isnan(sums[1]));
}

TEST(AxisReduction, LongAxesAreReducedInChunksAndCombined) {
  // Narrow workgroups make short axes long: a lane folds at most 1024 elements per pass,
  // so these take two or three passes, through strided layouts and into a strided
  // mean output.
  struct Case {
    Shape shape;
    std::uint32_t width;
  };
  // The chunk counts round up: 5000 / 1024 = 4.9 and 20'000 / 4096 = 4.9 both give five, with a
  // shorter last chunk.
  const Case cases[] = {
      {{5000, 3, false}, 1},      // axis 0: five chunks of 1024 rows
      {{3, 20'000, true}, 4},     // axis 1: five chunks of 4096
      {{9000, 70, true}, 8},      // axis 0: three chunks, two column tiles
      {{1, 2'000'000, false}, 1}, // axis 1: 1954 partials, then 2, then the result
  };
  for (const auto& c : cases) {
    const auto host = small_integers(c.shape.rows * c.shape.cols, static_cast<std::uint32_t>(c.shape.cols));
    const auto input = upload(host);
    const Layout2 layout = layout_of(c.shape);
    // Each case also reduces its other axis, so the same width is tested with many outputs of few
    // elements; {1, 2'000'000} on axis 0 gives two million outputs of one element each.
    for (std::uint64_t axis : {0u, 1u}) {
      SCOPED_TRACE(::testing::Message() << "[" << c.shape.rows << ", " << c.shape.cols << "] axis " << axis
                                        << " width " << c.width);
      for (auto op : {ReduceOp::Sum, ReduceOp::Min, ReduceOp::Max}) {
        auto out = webgpu_axis_reduction(device(), input, layout, axis, c.width, op);
        ASSERT_TRUE(out) << text(out.error());
        EXPECT_EQ(download(*out), host_reduce(host, layout, axis, op)) << kernels::reduce_combine_text(op);
      }
      // The mean writes every other element of a larger buffer.
      const std::uint64_t outs = axis == 0 ? c.shape.cols : c.shape.rows;
      auto out = infrastructure::alloc_storage_f32(device(), 2 * outs);
      ASSERT_TRUE(out);
      // For three outputs, axis 0 writes slots 0, 2 and 4, and axis 1 starts at offset 1 and
      // writes 1, 3 and 5. The last slot used is at most 2·outs − 1, which the buffer just covers.
      const Layout2 out_layout = axis == 0 ? Layout2{{1, outs}, {1, 2}, 0} : Layout2{{outs, 1}, {2, 1}, 1};
      auto r = webgpu_mean_axis(device(), input, layout, axis, *out, out_layout, c.width);
      ASSERT_TRUE(r) << text(r.error());
      const auto got = download(*out);
      const auto want = host_reduce(host, layout, axis, ReduceOp::Sum, true);
      for (std::size_t i = 0; i < outs; ++i)
        ASSERT_NEAR(got[2 * i + (axis == 0 ? 0 : 1)], want[i], 3 * std::ldexp(std::fabs(want[i]) + 1e-30f, -23))
            << "i=" << i;
    }
  }
}

TEST(AxisReduction, ChunksBeyondTheGridDepthAreReducedInFurtherDispatches) {
  // Five chunks of 1024 on a grid two deep: the first pass takes three dispatches,
  // each from a later chunk on, and writes its partials where one dispatch would.
  const auto ctx = shallow_grid_device(2);
  for (const Shape shape : {Shape{4500, 3, false}, Shape{3, 4500, true}}) {
    const auto host = small_integers(shape.rows * shape.cols, 7);
    // Buffers belong to the device that made them, so the upload, the allocation and the downloads
    // all have to name this context.
    const auto input = upload(host, ctx);
    const Layout2 layout = layout_of(shape);
    // Picks the long axis, the one with 4500 elements, so both shapes leave three outputs. The
    // five chunks are four of 1024 and a last one of 404, taken as 2 + 2 + 1 by the three
    // dispatches.
    const std::uint64_t axis = shape.rows > shape.cols ? 0 : 1;
    SCOPED_TRACE(::testing::Message() << "axis " << axis);
    for (auto op : {ReduceOp::Sum, ReduceOp::Max}) {
      auto out = webgpu_axis_reduction(ctx, input, layout, axis, 1, op);
      ASSERT_TRUE(out) << text(out.error());
      EXPECT_EQ(download(*out, ctx), host_reduce(host, layout, axis, op)) << kernels::reduce_combine_text(op);
    }
    auto out = infrastructure::alloc_storage_f32(ctx, 3);
    ASSERT_TRUE(out);
    const Layout2 out_layout = axis == 0 ? Layout2{{1, 3}, {3, 1}, 0} : Layout2{{3, 1}, {1, 1}, 0};
    ASSERT_TRUE(webgpu_mean_axis(ctx, input, layout, axis, *out, out_layout, 1));
    // The exact sum divided once, by the device's division.
    const auto got = download(*out, ctx);
    const auto want = host_reduce(host, layout, axis, ReduceOp::Sum, true);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_NEAR(got[i], want[i], 3 * std::ldexp(std::fabs(want[i]) + 1e-30f, -23)) << "i=" << i;
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
