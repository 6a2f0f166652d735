// Norms, dot and trace against host loops over the same strided layouts. Integer
// inputs keep every sum exact (|products| <= 64 and at most ~4.2e6 in total, far
// below 2^24), so L1, max-abs, dot and trace compare exactly; the L2 norm is the
// device square root of an exact sum, within a few ULP.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;
using nusk::Layout1;
using nusk::Layout2;

// The offset is cast to signed before the product is added, so a negative stride steps back from
// it. Nothing checks the resulting index, so a layout must stay inside the vector.
float at(const std::vector<float>& v, std::uint64_t offset, std::int64_t index_times_stride) {
  return v[static_cast<std::size_t>(static_cast<std::int64_t>(offset) + index_times_stride)];
}

// l2sq keeps the plain sum of squares; the root is taken only in expect_l2. Starting from zeros
// means an empty layout yields zero for all three norms.
struct Norms {
  double l1 = 0, l2sq = 0, max_abs = 0;
};

// Accumulates in f64 over the same index path the layout describes, offset + i * stride, so the
// reference has no f32 rounding of its own.
Norms host_norms_1d(const std::vector<float>& v, const Layout1& l) {
  Norms n;
  for (std::uint64_t i = 0; i < l.shape[0]; ++i) {
    const double x = at(v, l.offset, static_cast<std::int64_t>(i) * l.strides[0]);
    n.l1 += std::fabs(x), n.l2sq += x * x, n.max_abs = std::max(n.max_abs, std::fabs(x));
  }
  return n;
}

// Visits elements by logical row and column, not by buffer order, so a transposed layout is
// followed through its strides alone.
Norms host_norms_2d(const std::vector<float>& v, const Layout2& l) {
  Norms n;
  for (std::uint64_t r = 0; r < l.shape[0]; ++r)
    for (std::uint64_t c = 0; c < l.shape[1]; ++c) {
      const double x =
          at(v, l.offset, static_cast<std::int64_t>(r) * l.strides[0] + static_cast<std::int64_t>(c) * l.strides[1]);
      n.l1 += std::fabs(x), n.l2sq += x * x, n.max_abs = std::max(n.max_abs, std::fabs(x));
    }
  return n;
}

// The device square root of an exactly summed value: a few ULP.
void expect_l2(float got, double l2sq, const std::string& what) {
  const double want = std::sqrt(l2sq);
  // One f32 ULP of want is at most want * 2^-23, so the bound allows at least four of them: for
  // want = 5 it is about 2.4e-6. The 1e-30 term keeps the bound above zero when the norm itself is
  // zero.
  EXPECT_NEAR(got, want, 4 * std::ldexp(want, -23) + 1e-30) << what;
}

TEST(MapReduction, VectorNormsAndDotAtEverySize) {
  // The sizes sit on both sides of a 256-element block, and 65,537 elements make 257 such blocks,
  // one more than 256 partials.
  for (std::size_t n : {1u, 255u, 256u, 257u, 65'537u}) {
    // Twice n elements leave room for the stepped layouts: with n = 255 the buffer holds 510,
    // stride 2 from offset 1 ends at index 509, and the backward one runs from 509 down to 255.
    const auto a_host = small_integers(2 * n, static_cast<std::uint32_t>(n));
    // The seed has to differ from that of a: the generator is deterministic, so an equal seed
    // would make b a copy of the first n values of a, and the contiguous dot would be just a sum
    // of squares.
    const auto b_host = small_integers(n, static_cast<std::uint32_t>(n + 1));
    const auto a = upload(a_host);
    const auto b = upload(b_host);
    const std::int64_t sn = static_cast<std::int64_t>(n);
    const Layout1 layouts[] = {
        {{n}, {1}, 0},                                           // contiguous prefix
        {{n}, {2}, 1},                                           // every other element
        {{n}, {-1}, static_cast<std::uint64_t>(2 * sn - 1)},     // backwards from the end
    };
    for (const auto& l : layouts) {
      const Norms want = host_norms_1d(a_host, l);
      const std::string what = "n=" + std::to_string(n) + " stride " + std::to_string(l.strides[0]);
      EXPECT_EQ(scalar_of(*webgpu_norm_l1(device(), a, l, a, l)), want.l1) << what;
      EXPECT_EQ(scalar_of(*webgpu_norm_max(device(), a, l, a, l)), want.max_abs) << what;
      expect_l2(scalar_of(*webgpu_norm_l2(device(), a, l)), want.l2sq, what);
      double dot = 0;
      // Only a is read through the layout; b stays contiguous. The strided cases therefore fail if
      // the kernel applies one operand's stride or offset to both.
      for (std::uint64_t i = 0; i < n; ++i)
        dot += double(at(a_host, l.offset, static_cast<std::int64_t>(i) * l.strides[0])) * b_host[i];
      auto got = webgpu_dot(device(), a, l, b, Layout1{{n}, {1}, 0});
      ASSERT_TRUE(got) << text(got.error());
      EXPECT_EQ(scalar_of(*got), dot) << what;
    }
  }
}

TEST(MapReduction, PreparedPlanBroadcastsTheSecondOperand) {
  // `webgpu_dot` refuses unequal lengths first; the plan itself broadcasts b to a.
  const auto a = upload(std::vector<float>{1, 2, 3, 4});
  const auto b = upload(std::vector<float>{0.5f});
  // The single 0.5 is paired with all four elements of a: (1 + 2 + 3 + 4) * 0.5 = 5. The plan has
  // to be submitted before its output is taken, and the take consumes it by move.
  auto plan = prepare_map_reduction(device(), MapVariant::Product, a, Layout1{{4}, {1}, 0}, b, Layout1{{1}, {1}, 0});
  ASSERT_TRUE(plan) << text(plan.error());
  submit_map_reduction(*plan, device(), "dravent-map-reduction");
  EXPECT_EQ(scalar_of(take_map_reduction_output(std::move(*plan))), 5.0f);
  // A one-row view of the same buffer m, read as {1, 2, 3} for both rows of the first operand. The
  // second row {4, 5, 6} thus adds 4*1 + 5*2 + 6*3, giving 46 in total.
  const Layout2 row{{1, 3}, {3, 1}, 0};
  const auto m = upload(std::vector<float>{1, 2, 3, 4, 5, 6});
  auto plan2 = prepare_map_reduction(device(), MapVariant::Product, m, Layout2{{2, 3}, {3, 1}, 0}, m, row);
  ASSERT_TRUE(plan2) << text(plan2.error());
  submit_map_reduction(*plan2, device(), "dravent-map-reduction");
  EXPECT_EQ(scalar_of(take_map_reduction_output(std::move(*plan2))), 1 + 4 + 9 + 4 + 10 + 18);
}

TEST(MapReduction, MatrixNormsThroughAnyLayout) {
  struct Case {
    std::uint64_t rows, cols;
    bool transposed;
  };
  // In elements these are 1, 12, 256 (exactly one block), 60,000 (235 blocks of 256) and 65,535
  // (256 blocks, the last one short by one).
  for (const auto& c : {Case{1, 1, false}, Case{3, 4, true}, Case{16, 16, false}, Case{300, 200, true},
                        Case{257, 255, false}}) {
    const auto host = small_integers(c.rows * c.cols, static_cast<std::uint32_t>(c.rows + 7 * c.cols));
    const auto x = upload(host);
    // In the transposed view element (r, c) lies at r + c * rows. For 3 x 4 the last element (2,
    // 3) is at 2 + 3 * 3 = 11, so both views cover the whole buffer without gaps.
    const Layout2 l = c.transposed ? Layout2{{c.rows, c.cols}, {1, static_cast<std::int64_t>(c.rows)}, 0}
                                   : Layout2{{c.rows, c.cols}, {static_cast<std::int64_t>(c.cols), 1}, 0};
    const Norms want = host_norms_2d(host, l);
    const std::string what = "[" + std::to_string(c.rows) + ", " + std::to_string(c.cols) + "]";
    EXPECT_EQ(scalar_of(*webgpu_norm_l1_2d(device(), x, l, x, l)), want.l1) << what;
    EXPECT_EQ(scalar_of(*webgpu_norm_max_2d(device(), x, l, x, l)), want.max_abs) << what;
    expect_l2(scalar_of(*webgpu_norm_l2_2d(device(), x, l)), want.l2sq, what);
  }
}

TEST(MapReduction, TraceOfSquareLayouts) {
  const std::uint64_t n = 300;  // 300 diagonal elements: two partials, folded once more
  const auto host = small_integers(n * n, 17);
  const auto m = upload(host);
  double trace = 0;
  for (std::uint64_t i = 0; i < n; ++i) trace += host[i * n + i];
  const std::int64_t sn = static_cast<std::int64_t>(n);
  EXPECT_EQ(scalar_of(*webgpu_trace(device(), m, Layout2{{n, n}, {sn, 1}, 0})), trace);
  // Swapping the strides leaves the diagonal in place, as element (i, i) is at i * (n + 1) either
  // way, so the same sum is expected.
  EXPECT_EQ(scalar_of(*webgpu_trace(device(), m, Layout2{{n, n}, {1, sn}, 0})), trace);  // transposed view
  // A 3 x 3 window starting at (2, 5).
  double window = 0;
  // The window keeps the stride of the full matrix, so its diagonal lies at 605, 906 and 1207,
  // each 301 after the last.
  for (std::uint64_t i = 0; i < 3; ++i) window += host[(2 + i) * n + 5 + i];
  EXPECT_EQ(scalar_of(*webgpu_trace(device(), m, Layout2{{3, 3}, {sn, 1}, 2 * n + 5})), window);
  // With a single element the strides are never multiplied by anything but zero, and the offset
  // alone selects host[7].
  EXPECT_EQ(scalar_of(*webgpu_trace(device(), m, Layout2{{1, 1}, {sn, 1}, 7})), host[7]);
}

// An empty input still has to produce a one-element buffer, which scalar_of checks. The max-abs
// norms give 0 here, whereas webgpu_max gives negative infinity for an empty input.
TEST(MapReduction, EmptyInputsGiveZero) {
  const auto empty = upload(std::vector<float>{});
  const Layout1 l1{{0}, {1}, 0};
  // One zero extent is enough to make the matrix empty, even with three columns.
  const Layout2 l2{{0, 3}, {3, 1}, 0};
  EXPECT_EQ(scalar_of(*webgpu_norm_l1(device(), empty, l1, empty, l1)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_norm_max(device(), empty, l1, empty, l1)), 0.0f);  // a norm is never negative
  EXPECT_EQ(scalar_of(*webgpu_norm_l2(device(), empty, l1)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_dot(device(), empty, l1, empty, l1)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_norm_max_2d(device(), empty, l2, empty, l2)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_norm_l2_2d(device(), empty, l2)), 0.0f);
  EXPECT_EQ(scalar_of(*webgpu_trace(device(), empty, Layout2{{0, 0}, {0, 1}, 0})), 0.0f);
}

TEST(MapReduction, NanAndInfinity) {
  const float nan = std::nanf("");
  // With 600 elements the NaN is at index 598, in the third block of 256, so it must also survive
  // the folding of partials. Only reductions that add are asserted; nothing is claimed about the
  // max-abs norm of a NaN.
  for (std::size_t n : {3u, 600u}) {
    std::vector<float> host(n, 1.0f);
    host[n - 2] = nan;
    const auto x = upload(host);
    const Layout1 l{{n}, {1}, 0};
    EXPECT_TRUE(std::isnan(scalar_of(*webgpu_norm_l1(device(), x, l, x, l)))) << n;
    EXPECT_TRUE(std::isnan(scalar_of(*webgpu_norm_l2(device(), x, l)))) << n;
    EXPECT_TRUE(std::isnan(scalar_of(*webgpu_dot(device(), x, l, x, l)))) << n;
  }
  // The NaN is at index 3, element (1, 1), and so on the diagonal.
  const auto diag_nan = upload(std::vector<float>{1, 0, 0, nan});
  EXPECT_TRUE(std::isnan(scalar_of(*webgpu_trace(device(), diag_nan, Layout2{{2, 2}, {2, 1}, 0}))));
  // The infinity is negative, so the max-abs norm is infinite only if the absolute value is taken
  // before the comparison; a plain maximum would give 3.
  const auto with_inf = upload(std::vector<float>{1, -kInf, 3});
  const Layout1 l{{3}, {1}, 0};
  EXPECT_EQ(scalar_of(*webgpu_norm_max(device(), with_inf, l, with_inf, l)), kInf);
  EXPECT_EQ(scalar_of(*webgpu_norm_l1(device(), with_inf, l, with_inf, l)), kInf);
}

// Pins down that squares are summed as they are: 2e19 itself fits in f32 but its square does not,
// so the expected norm is infinity and not 2e19. A kernel that scaled its input first would fail
// here.
TEST(MapReduction, L2SquaresWithoutScaling) {
  const Layout1 l{{2}, {1}, 0};
  const auto big = upload(std::vector<float>{2e19f, 0.0f});
  EXPECT_EQ(scalar_of(*webgpu_norm_l2(device(), big, l)), kInf);  // 4e38 overflows f32
  // The squares 9e36 and 1.6e37 add up to 2.5e37, below the f32 maximum of about 3.4e38, so the
  // root 5e18 is reached within tolerance.
  const auto fits = upload(std::vector<float>{3e18f, 4e18f});
  EXPECT_NEAR(scalar_of(*webgpu_norm_l2(device(), fits, l)), 5e18, 4 * std::ldexp(5e18, -23));
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
