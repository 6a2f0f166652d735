// Axis reductions: each output folds its line in index order, so a sum along an axis
// equals the host's sequential f32 sum bit for bit; empty axes, bad axes and layouts.
#include <cmath>
#include <limits>

#include "dravent_cuda/application/axis_reduction.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;

enum class Fold { Max, Min, Sum, Mean };

// The kernel's own fold in f32, in index order along the axis.
std::vector<float> host_fold(const std::vector<float>& data, const nusk::Layout2& layout, std::uint64_t axis,
                             Fold fold) {
  const auto [rows, cols] = layout.shape;
  const std::uint64_t outputs = axis == 0 ? cols : rows;
  const std::uint64_t len = axis == 0 ? rows : cols;
  std::vector<float> out(outputs);
  for (std::uint64_t i = 0; i < outputs; ++i) {
    float acc = fold == Fold::Max ? -INFINITY : fold == Fold::Min ? INFINITY : 0.0f;
    for (std::uint64_t r = 0; r < len; ++r) {
      const float v = static_cast<float>(axis == 0 ? at(data, layout, r, i) : at(data, layout, i, r));
      if (fold == Fold::Max) acc = v > acc ? v : acc;
      else if (fold == Fold::Min) acc = v < acc ? v : acc;
      else acc = acc + v;
    }
    out[i] = fold == Fold::Mean ? acc / static_cast<float>(len) : acc;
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

TEST_F(AxisReductions, FoldEachLineInIndexOrder) {
  struct Shape {
    std::uint64_t rows, cols;
    bool transposed;
  };
  // 300 lines need two blocks; the transposed view reads through strides (1, rows).
  for (const Shape& s : {Shape{3, 4, false}, Shape{300, 5, false}, Shape{5, 300, false}, Shape{7, 300, true}}) {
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
