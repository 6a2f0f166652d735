// The axis scan. Inputs are small integers, so every partial sum is an integer far
// below 2^24 and exact in f32 whatever the grouping: results must match the f64
// reference exactly.
#include <gtest/gtest.h>

#include "dravent_wgpu/application/operations/scan.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;
using nusk::Layout2;

// Row-major [rows, cols] result of the inclusive scan of `in` read through `l`.
std::vector<float> host_cumsum(const std::vector<float>& in, const Layout2& l, std::uint64_t axis, bool reverse) {
  const std::uint64_t rows = l.shape[0], cols = l.shape[1];
  std::vector<float> out(rows * cols);
  const std::uint64_t lines = axis == 0 ? cols : rows, len = axis == 0 ? rows : cols;
  for (std::uint64_t line = 0; line < lines; ++line) {
    double acc = 0.0;
    for (std::uint64_t s = 0; s < len; ++s) {
      const std::uint64_t idx = reverse ? len - 1 - s : s;
      const std::uint64_t r = axis == 0 ? idx : line, c = axis == 0 ? line : idx;
      acc += in[static_cast<std::size_t>(static_cast<std::int64_t>(l.offset) +
                                         static_cast<std::int64_t>(r) * l.strides[0] +
                                         static_cast<std::int64_t>(c) * l.strides[1])];
      out[r * cols + c] = static_cast<float>(acc);
    }
  }
  return out;
}

struct ScanCase {
  std::uint64_t rows, cols;
  bool transposed;  // read the buffer as the transpose of a [cols, rows] matrix
  // Narrow workgroups make short lines long: a lane scans at most 1024 positions per
  // pass, longer lines are cut into segments and carried.
  std::uint32_t width = 256;
  // Elements before the first one: a multiple of four keeps whole quads of columns.
  std::uint64_t offset = 0;
};

TEST(AxisScan, MatchesTheReferenceOnEveryShapeAxisAndDirection) {
  const ScanCase cases[] = {
      {1, 1, false},    {1, 5, false},    {1, 257, false}, {1, 1000, false}, {1000, 1, false},
      {3, 4, false},    {3, 4, true},     {40, 700, true}, {100'000, 3, false},
      {3, 9000, true, 4},      // three segments of 4096 per line along axis 1
      {5000, 2, false, 1},     // five segments of 1024 along axis 0
      {1, 2'100'000, false, 1},  // 2051 segment totals: their own scan is segmented too
      // Columns past 768 rows in whole quads go four to a lane, at a quad offset too;
      // an offset off the quads, or a count of columns off them, does not.
      {1000, 8, false}, {1000, 12, false, 256, 4}, {1000, 8, false, 256, 2}, {1000, 10, false},
  };
  for (const auto& c : cases) {
    const std::size_t n = c.rows * c.cols;
    const auto host = small_integers(n + c.offset, static_cast<std::uint32_t>(n));
    const auto input = upload(host);
    const Layout2 layout = c.transposed ? Layout2{{c.rows, c.cols}, {1, static_cast<std::int64_t>(c.rows)}, c.offset}
                                        : Layout2{{c.rows, c.cols}, {static_cast<std::int64_t>(c.cols), 1}, c.offset};
    for (std::uint64_t axis : {0u, 1u})
      for (bool reverse : {false, true}) {
        auto out = webgpu_cumsum(device(), input, layout, axis, reverse, c.width);
        ASSERT_TRUE(out) << text(out.error());
        ASSERT_EQ(out->len, n);
        EXPECT_EQ(download(*out), host_cumsum(host, layout, axis, reverse))
            << "[" << c.rows << ", " << c.cols << "] axis " << axis << (reverse ? " reverse" : "")
            << (c.transposed ? " transposed" : "") << " width " << c.width << " offset " << c.offset;
      }
  }
}

TEST(AxisScan, SegmentsBeyondTheGridDepthAreScannedInFurtherDispatches) {
  // 1025 segments of 1024 on a grid 1024 deep (deep enough for the folded lanes): a
  // second dispatch of each pass over runs takes the last segment, forwards and from
  // the end.
  const auto ctx = shallow_grid_device(1024);
  const std::uint64_t len = 1024 * 1024 + 1000;
  const auto host = small_integers(len, 11);
  const auto input = upload(host, ctx);
  for (std::uint64_t axis : {0u, 1u}) {
    const Layout2 layout = axis == 0 ? Layout2{{len, 1}, {1, 1}, 0} : Layout2{{1, len}, {1, 1}, 0};
    for (bool reverse : {false, true}) {
      auto out = webgpu_cumsum(ctx, input, layout, axis, reverse, 1);
      ASSERT_TRUE(out) << text(out.error());
      EXPECT_EQ(download(*out, ctx), host_cumsum(host, layout, axis, reverse))
          << "axis " << axis << (reverse ? " reverse" : "");
    }
  }
}

TEST(AxisScan, ReverseRunsFromTheLastElement) {
  auto out = webgpu_cumsum(device(), upload(std::vector<float>{1, 2, 3}), Layout2{{1, 3}, {3, 1}, 0}, 1, true, 256);
  ASSERT_TRUE(out);
  EXPECT_EQ(download(*out), (std::vector<float>{6, 5, 3}));
}

TEST(AxisScan, RealValuesStayWithinTheChunkedSummationBound) {
  // Each output is a chunk-local running sum plus a serial prefix over at most 256
  // chunk totals: at most chunk_len + 256 roundings, each within 2^-24 of Σ|x|.
  const std::uint64_t len = 5000;
  const auto host = random_values(len, -1.0f, 1.0f, 3);
  auto out = webgpu_cumsum(device(), upload(host), Layout2{{len, 1}, {1, 1}, 0}, 0, false, 256);
  ASSERT_TRUE(out);
  const auto got = download(*out);
  double acc = 0.0, abs_acc = 0.0;
  const double roundings = std::ceil(len / 256.0) + 256;
  for (std::uint64_t i = 0; i < len; ++i) {
    acc += host[i];
    abs_acc += std::fabs(host[i]);
    ASSERT_NEAR(got[i], acc, roundings * std::ldexp(1.0, -24) * abs_acc) << i;
  }
}

TEST(AxisScan, NanPropagatesAlongItsLineOnly) {
  const float nan = std::nanf("");
  auto out = webgpu_cumsum(device(), upload(std::vector<float>{1, nan, 2, 3, 4, 5}), Layout2{{2, 3}, {3, 1}, 0}, 1,
                           false, 256);
  ASSERT_TRUE(out);
  const auto got = download(*out);
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_TRUE(std::isnan(got[1]) && std::isnan(got[2]));
  EXPECT_EQ((std::vector<float>{got[3], got[4], got[5]}), (std::vector<float>{3, 7, 12}));
}

TEST(AxisScan, EmptyInputReturnsEmptyBeforeAnyCheck) {
  const auto input = upload(std::vector<float>{});
  for (const Layout2 l : {Layout2{{0, 5}, {5, 1}, 0}, Layout2{{5, 0}, {1, 1}, 0}}) {
    auto out = webgpu_cumsum(device(), input, l, 7, false, 256);
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(out->len, 0u);
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
