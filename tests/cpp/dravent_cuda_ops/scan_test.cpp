// The cumulative sum along either axis, forward and reversed, against double
// references, with NaN confined to its line, and the scan's refusals.
#include <cfloat>
#include <cmath>

#include "dravent_cuda/application/scan.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;

// Inclusive prefix sums in double, row-major, along `axis`.
std::vector<double> host_cumsum(const std::vector<float>& data, const nusk::Layout2& layout, std::uint64_t axis,
                                bool reverse) {
  const auto [rows, cols] = layout.shape;
  std::vector<double> out(rows * cols);
  // A line runs along the summed axis, so axis 0 has one line per column. Any axis other than 0 is
  // treated as 1.
  const std::uint64_t lines = axis == 0 ? cols : rows;
  const std::uint64_t len = axis == 0 ? rows : cols;
  for (std::uint64_t line = 0; line < lines; ++line) {
    // The sum restarts for each line, which keeps a NaN from reaching the next one.
    double acc = 0;
    for (std::uint64_t s = 0; s < len; ++s) {
      // Reversal changes only the order of visiting; each sum is still stored at its element's own
      // place. The row 1, 2 reversed therefore gives 3, 2.
      const std::uint64_t idx = reverse ? len - 1 - s : s;
      const std::uint64_t r = axis == 0 ? idx : line;
      const std::uint64_t c = axis == 0 ? line : idx;
      acc += at(data, layout, r, c);
      // The input is read through the layout, but the output is always dense row-major, even for a
      // transposed view.
      out[r * cols + c] = acc;
    }
  }
  return out;
}

class Scan : public OpsTest {};

// The input is the matrix with rows 1, 2 and 3, 4. Down the columns the second row becomes 1+3 and
// 2+4; along the rows, reversed, the first becomes 2+1, 2. Small integers are exact in f32, so
// plain equality works.
TEST_F(Scan, SmallCases) {
  const F32Buffer input = upload(std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(download(*cuda_cumsum(device(), input, contiguous2(2, 2), 0, false, 256)),
            (std::vector<float>{1, 2, 4, 6}));
  EXPECT_EQ(download(*cuda_cumsum(device(), input, contiguous2(2, 2), 1, false, 256)),
            (std::vector<float>{1, 3, 3, 7}));
  EXPECT_EQ(download(*cuda_cumsum(device(), input, contiguous2(2, 2), 1, true, 256)),
            (std::vector<float>{3, 2, 7, 4}));
}

TEST_F(Scan, MatchesHostReferenceOnBothAxesAndDirections) {
  struct Case {
    std::uint64_t rows, cols;
    bool transposed;
  };
  // Lines of 1000 (chunks of 4 per lane, lanes 250..255 idle), of 257, and a
  // transposed view.
  for (const Case& c : {Case{1000, 3, false}, Case{2, 257, false}, Case{3, 4, false}, Case{40, 30, true}}) {
    const std::vector<float> data = random_values(c.rows * c.cols, 77, -1.0f, 1.0f);
    const F32Buffer input = upload(data);
    // Line lengths below are read from this layout and not from the case, so they follow the
    // view's own shape.
    const nusk::Layout2 layout = c.transposed ? transposed2(c.rows, c.cols) : contiguous2(c.rows, c.cols);
    for (std::uint64_t axis : {0u, 1u}) {
      for (bool reverse : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " axis " << axis << " reverse " << reverse);
        auto out = cuda_cumsum(device(), input, layout, axis, reverse, 256);
        ASSERT_TRUE(out.has_value()) << error_text(out);
        // Each value is a sum of at most len terms of magnitude ≤ 1 in two levels of
        // grouping; len·eps bounds its rounding.
        const double len = static_cast<double>(axis == 0 ? layout.shape[0] : layout.shape[1]);
        // For lines of 1000 the bound is about 1.2e-4.
        EXPECT_TRUE(all_close(download(*out), host_cumsum(data, layout, axis, reverse), 0, len * FLT_EPSILON));
      }
    }
  }
}

// A NaN spoils its own position and those summed after it in the same column. Every other column
// must stay free of it, so a carry leaking between lines would show here.
TEST_F(Scan, NaNStaysWithinItsLine) {
  std::vector<float> data = random_values(6 * 5, 8);
  data[2 * 5 + 1] = std::nanf("");  // row 2, column 1
  const F32Buffer input = upload(data);
  const std::vector<float> down_cols = download(*cuda_cumsum(device(), input, contiguous2(6, 5), 0, false, 256));
  // Summing downwards meets the NaN at row 2, so rows 2 to 5 of column 1 are NaN.
  for (std::uint64_t r = 0; r < 6; ++r)
    for (std::uint64_t c = 0; c < 5; ++c)
      EXPECT_EQ(std::isnan(down_cols[r * 5 + c]), c == 1 && r >= 2) << r << "," << c;
  // Summing upwards starts at row 5, so rows 5 to 3 are finished before the NaN and rows 2 to 0
  // carry it.
  const std::vector<float> up_cols = download(*cuda_cumsum(device(), input, contiguous2(6, 5), 0, true, 256));
  for (std::uint64_t r = 0; r < 6; ++r)
    for (std::uint64_t c = 0; c < 5; ++c) EXPECT_EQ(std::isnan(up_cols[r * 5 + c]), c == 1 && r <= 2) << r << "," << c;
}

// Along axis 1 the 3x4 input has three rows to scan, and along axis 0 four columns, hence grids of
// 3 and 4.
TEST_F(Scan, OneBlockPerLine) {
  const F32Buffer input = upload(random_values(12, 1));
  standin().clear_launches();
  ASSERT_TRUE(cuda_cumsum(device(), input, contiguous2(3, 4), 1, false, 256).has_value());
  ASSERT_TRUE(cuda_cumsum(device(), input, contiguous2(3, 4), 0, false, 256).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].grid[0], 3u);
  EXPECT_EQ(launches[1].grid[0], 4u);
  EXPECT_EQ(launches[0].block[0], 256u);
  // One f32 for each of the 256 lanes makes 1024 bytes.
  EXPECT_EQ(launches[0].shared_bytes, 1024u);
}

TEST_F(Scan, EmptyInputAndRefusals) {
  const F32Buffer empty = upload(std::vector<float>{});
  // Read after the upload, so only allocations made by the scan itself could change it.
  const std::uint64_t before = device_allocations();
  // Axis 5 and width 3 would both be refused for a non-empty input.
  auto none = cuda_cumsum(device(), empty, contiguous2(0, 7), 5, false, 3);
  ASSERT_TRUE(none.has_value()) << "an empty input is returned before any check";
  EXPECT_EQ(none->len, 0u);
  EXPECT_EQ(device_allocations(), before);

  // Each call below breaks a single rule, so the message shows which check answered.
  const F32Buffer input = upload(random_values(12, 2));
  EXPECT_EQ(error_text(cuda_cumsum(device(), input, contiguous2(3, 4), 2, false, 256)),
            dispatch_text("scan axis 2 is out of bounds for rank-2 scan"));
  EXPECT_EQ(error_text(cuda_cumsum(device(), input, contiguous2(3, 4), 0, false, 100)),
            dispatch_text("scan block width 100 must be a power of two"));
  // 2^30 is a power of two and passes the width check, but at 4 bytes per lane it needs 2^32
  // bytes, one more than a u32 can hold.
  EXPECT_EQ(error_text(cuda_cumsum(device(), input, contiguous2(3, 4), 0, false, 1u << 30)),
            dispatch_text("scan shared-memory byte count overflows u32"));
  // A contiguous 4x4 layout reaches offset 15 and so needs 16 elements, while the input has 12.
  EXPECT_EQ(error_text(cuda_cumsum(device(), input, contiguous2(4, 4), 0, false, 256)),
            layout_text("Storage error: storage length 12 does not cover layout physical offsets 0..=15"));
}

}  // namespace
}  // namespace cuda_ops_test
