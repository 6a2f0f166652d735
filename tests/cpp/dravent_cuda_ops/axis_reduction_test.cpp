// Axis reductions: a line of up to 128 elements folds in index order; a longer one
// folds runs of 128 in order, then the runs' results the same way, level by level.
// The host model below follows that tree, so results compare bit for bit. Also
// empty axes, bad axes, layouts, long lines and NaN.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "dravent_cuda/application/axis_reduction.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;

enum class Fold { Max, Min, Sum, Mean };

constexpr std::size_t kRun = 128;

float fold_in_order(std::span<const float> values, Fold fold) {
  float acc = fold == Fold::Max ? -INFINITY : fold == Fold::Min ? INFINITY : 0.0f;
  for (const float v : values) {
    if (fold == Fold::Max) acc = (v > acc || std::isnan(v)) ? v : acc;
    else if (fold == Fold::Min) acc = (v < acc || std::isnan(v)) ? v : acc;
    else acc = acc + v;
  }
  return acc;
}

// The kernels' fold of one line in f32: runs of 128 in order, level by level.
float fold_line(std::vector<float> line, Fold fold) {
  const std::size_t len = line.size();
  while (line.size() > kRun) {
    std::vector<float> runs;
    for (std::size_t b = 0; b < line.size(); b += kRun)
      runs.push_back(fold_in_order(std::span<const float>(line).subspan(b, std::min(kRun, line.size() - b)), fold));
    line = std::move(runs);
  }
  const float acc = fold_in_order(line, fold);
  return fold == Fold::Mean ? acc / static_cast<float>(len) : acc;
}

std::vector<float> host_fold(const std::vector<float>& data, const nusk::Layout2& layout, std::uint64_t axis,
                             Fold fold) {
  const auto [rows, cols] = layout.shape;
  const std::uint64_t outputs = axis == 0 ? cols : rows;
  const std::uint64_t len = axis == 0 ? rows : cols;
  std::vector<float> out(outputs);
  for (std::uint64_t i = 0; i < outputs; ++i) {
    std::vector<float> line(len);
    for (std::uint64_t r = 0; r < len; ++r)
      line[r] = static_cast<float>(axis == 0 ? at(data, layout, r, i) : at(data, layout, i, r));
    out[i] = fold_line(std::move(line), fold);
  }
  return out;
}

AccelResult<F32Buffer> run(const CudaDevice& device, const F32Buffer& input, const nusk::Layout2& layout,
                           std::uint64_t axis, Fold fold) {
  switch (fold) {
    case Fold::Max: return cuda_max_axis(device, input, layout, axis, 256);
    case Fold::Min: return cuda_min_axis(device, input, layout, axis);
    case Fold::Sum: return cuda_sum_axis(device, input, layout, axis, 256);
    case Fold::Mean: return cuda_mean_axis(device, input, layout, axis, 256);
  }
  return F32Buffer{};
}

class AxisReductions : public OpsTest {};

TEST_F(AxisReductions, FoldEachLineAsItsTreeOfRuns) {
  struct Shape {
    std::uint64_t rows, cols;
    bool transposed;
  };
  // 300 lines need two blocks; lines of 128 are one run, 129 two, 300 three, and
  // 16,500 take two levels of partials; the transposed view reads through strides
  // (1, rows).
  for (const Shape& s : {Shape{3, 4, false}, Shape{300, 5, false}, Shape{5, 300, false}, Shape{7, 300, true},
                         Shape{128, 3, false}, Shape{2, 129, false}, Shape{16500, 2, false}, Shape{2, 16500, true}}) {
    const std::vector<float> data = random_values(s.rows * s.cols, 31, -10.0f, 10.0f);
    const F32Buffer input = upload(data);
    const nusk::Layout2 layout = s.transposed ? transposed2(s.rows, s.cols) : contiguous2(s.rows, s.cols);
    for (std::uint64_t axis : {0u, 1u}) {
      for (Fold fold : {Fold::Max, Fold::Min, Fold::Sum, Fold::Mean}) {
        SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.cols << (s.transposed ? " transposed" : "")
                                          << " axis " << axis << " fold " << static_cast<int>(fold));
        auto out = run(device(), input, layout, axis, fold);
        ASSERT_TRUE(out.has_value()) << error_text(out);
        EXPECT_EQ(download(*out), host_fold(data, layout, axis, fold));
      }
    }
  }
}

TEST_F(AxisReductions, SmallCases) {
  const F32Buffer input = upload(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  EXPECT_EQ(download(*cuda_sum_axis(device(), input, contiguous2(3, 4), 0, 256)),
            (std::vector<float>{15, 18, 21, 24}));
  EXPECT_EQ(download(*cuda_sum_axis(device(), input, contiguous2(3, 4), 1, 256)), (std::vector<float>{10, 26, 42}));
  EXPECT_EQ(download(*cuda_mean_axis(device(), input, contiguous2(1, 4), 1, 256)), std::vector<float>{2.5f});
}

TEST_F(AxisReductions, EmptyAxesAndEmptyOutputs) {
  const F32Buffer empty = upload(std::vector<float>{});
  const nusk::Layout2 rows0 = contiguous2(0, 5);
  EXPECT_EQ(download(*cuda_sum_axis(device(), empty, rows0, 0, 256)), std::vector<float>(5, 0.0f));
  EXPECT_EQ(download(*cuda_max_axis(device(), empty, rows0, 0, 256)), std::vector<float>(5, -INFINITY))
      << "max leaves the empty-axis refusal to its dispatcher";
  EXPECT_EQ(error_text(cuda_min_axis(device(), empty, rows0, 0)),
            dispatch_text("min_axis is undefined for empty axis 0"));
  EXPECT_EQ(error_text(cuda_mean_axis(device(), empty, rows0, 0, 256)),
            dispatch_text("mean_axis is undefined for empty axis 0"));
  standin().clear_launches();
  auto none = cuda_sum_axis(device(), empty, rows0, 1, 256);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->len, 0u);
  EXPECT_TRUE(recorded_launches().empty());
}

// A line of ones longer than 2^24 sums to its length: one running f32 sum would stall
// at 2^24. The mean of the same line is exactly 1; max and min see the 5 and the -3
// placed last in the line.
TEST_F(AxisReductions, LongLinesKeepGrowing) {
  constexpr std::uint64_t kLen = (1ull << 24) + 200;
  std::vector<float> data(kLen, 1.0f);
  data[kLen - 2] = 5.0f;
  data[kLen - 1] = -3.0f;
  const F32Buffer input = upload(data);
  struct Case {
    Fold fold;
    float want;
  };
  for (const nusk::Layout2& layout : {contiguous2(1, kLen), contiguous2(kLen, 1)}) {
    const std::uint64_t axis = layout.shape[0] == 1 ? 1 : 0;
    for (const Case& c : {Case{Fold::Sum, static_cast<float>(kLen - 2 + 5 - 3)}, Case{Fold::Max, 5.0f},
                          Case{Fold::Min, -3.0f}}) {
      SCOPED_TRACE(::testing::Message() << "axis " << axis << " fold " << static_cast<int>(c.fold));
      auto out = run(device(), input, layout, axis, c.fold);
      ASSERT_TRUE(out.has_value()) << error_text(out);
      EXPECT_EQ(download(*out), std::vector<float>{c.want});
    }
  }
}

// Max and min give NaN for a line holding a NaN wherever it sits; lines without one
// are untouched, and an all-NaN line is NaN, not the identity.
TEST_F(AxisReductions, NanInALineWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Rows: NaN first, last, middle, all NaN, NaN with +-inf, no NaN. Row 1 is 200 long
  // so the NaN sits in the last of two runs.
  constexpr std::uint64_t kCols = 200;
  std::vector<float> data(6 * kCols, 1.0f);
  auto row = [&](std::uint64_t r) { return data.begin() + static_cast<std::ptrdiff_t>(r * kCols); };
  row(0)[0] = nan;
  row(1)[kCols - 1] = nan;
  row(2)[kCols / 2] = nan;
  std::fill(row(3), row(4), nan);
  row(4)[0] = inf;
  row(4)[1] = nan;
  row(4)[2] = -inf;
  row(5)[7] = -2.0f;
  const F32Buffer input = upload(data);
  for (Fold fold : {Fold::Max, Fold::Min}) {
    SCOPED_TRACE(::testing::Message() << "fold " << static_cast<int>(fold));
    auto rows = run(device(), input, contiguous2(6, kCols), 1, fold);
    ASSERT_TRUE(rows.has_value()) << error_text(rows);
    const std::vector<float> got = download(*rows);
    for (std::size_t r = 0; r < 5; ++r) EXPECT_TRUE(std::isnan(got[r])) << "row " << r;
    EXPECT_EQ(got[5], fold == Fold::Max ? 1.0f : -2.0f);
    // The same data read down the columns of its transpose.
    auto cols = run(device(), input, transposed2(6, kCols), 0, fold);
    ASSERT_TRUE(cols.has_value()) << error_text(cols);
    const std::vector<float> down = download(*cols);
    for (std::size_t r = 0; r < 6; ++r) EXPECT_EQ(std::isnan(down[r]), std::isnan(got[r])) << "column " << r;
    EXPECT_EQ(down[5], got[5]);
  }
}

TEST_F(AxisReductions, Errors) {
  const F32Buffer input = upload(random_values(12, 4));
  const std::string out_of_bounds = dispatch_text("axis 2 is out of bounds for rank-2 reduction");
  for (Fold fold : {Fold::Max, Fold::Min, Fold::Sum, Fold::Mean})
    EXPECT_EQ(error_text(run(device(), input, contiguous2(3, 4), 2, fold)), out_of_bounds);
  EXPECT_EQ(error_text(run(device(), input, contiguous2(4, 4), 0, Fold::Sum)),
            layout_text("Storage error: storage length 12 does not cover layout physical offsets 0..=15"));
  EXPECT_EQ(error_text(cuda_sum_axis(device(), input, contiguous2(3, 4), 0, 100)),
            dispatch_text("reduction block width 100 must be a power of two"));
}

}  // namespace
}  // namespace cuda_ops_test
