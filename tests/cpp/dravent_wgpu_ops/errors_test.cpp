// Every refusal of the operations, with its exact text, and that a refusal leaves the
// device and the operands usable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "dravent_wgpu/application/operations/axis_reduction.hpp"
#include "dravent_wgpu/application/operations/elementwise.hpp"
#include "dravent_wgpu/application/operations/map_reduction.hpp"
#include "dravent_wgpu/application/operations/reduction.hpp"
#include "dravent_wgpu/application/operations/scan.hpp"
#include "dravent_wgpu/application/operations/strided.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;
using dravent_core::domain::AccelResult;
using nusk::Layout1;
using nusk::Layout2;
using ::testing::StartsWith;

template <typename T>
std::string error_text(const AccelResult<T>& r) {
  // A success becomes a marker string, so an operation that wrongly accepts its arguments shows up
  // as a text mismatch, and the error is read only when there is one.
  return r ? std::string("<success>") : text(r.error());
}

// Holds n ones, so the sum of an untouched buffer equals its length; the checks after the refusals
// rely on that.
WgpuBuffer buffer_of(std::size_t n) { return upload(std::vector<float>(n, 1.0f)); }

// A second handle of the same WebGPU buffer (its own reference to it).
WgpuBuffer second_handle(const WgpuBuffer& b) {
  wgpuBufferAddRef(b.buffer->raw);
  WgpuBuffer other = b;
  // The copy keeps the length but gets a new BufferObject around the same raw buffer. The two
  // handles then differ as shared pointers, and an alias check that compared only those would miss
  // that they share memory.
  other.buffer = std::make_shared<const infrastructure::BufferObject>(b.buffer->raw, b.buffer->size, b.buffer->usage);
  return other;
}

TEST(OperationErrors, ExactTexts) {
  const auto& ctx = device();
  // Each name states the buffer's length. Several cases reuse these operands, also as outputs, so
  // a refused operation that still wrote something would affect later checks.
  const auto three = buffer_of(3), four = buffer_of(4), five = buffer_of(5), six = buffer_of(6);
  const auto three_again = second_handle(three);
  const auto add = BinaryOperator::Add;
  // 2^31 is one more than the largest i32. The cases use it on an axis of length 1, where the
  // stride is never multiplied by a nonzero index, so the layout still fits its buffer and only
  // the stride's width is wrong.
  const std::int64_t too_wide = std::int64_t{1} << 31;

  struct Case {
    const char* name;
    // Each call is deferred in a closure, so building the table runs no operation. The closures
    // capture the test's locals by reference and must run before it returns.
    std::function<std::string()> run;
    std::string want;
  };
  // The texts also fix the order of the checks. The first case has both unequal lengths and an
  // output that is the left input, and the length is reported; when the output is both inputs, the
  // left one is named. Offsets follow from the layouts: 2×3 with strides {3, 1} ends at 1·3 + 2·1
  // = 5 and needs six elements, and three elements at stride 2 end at 4. Strides {0, 1} put both
  // rows at the same place. The trace steps by the sum of its strides, and INT64_MAX + 1
  // overflows.
  const Case cases[] = {
      {"binary operand lengths", [&] { return error_text(webgpu_binary_elementwise(ctx, three, four, three, add)); },
       "host length 3 does not match device buffer length 4"},
      {"binary output length", [&] { return error_text(webgpu_binary_elementwise(ctx, three, three_again, five, add)); },
       "host length 5 does not match device buffer length 3"},
      {"binary output is lhs", [&] { return error_text(webgpu_binary_elementwise(ctx, three, buffer_of(3), three, add)); },
       "kernel dispatch failed: output buffer must not alias left input"},
      {"binary output is rhs", [&] { return error_text(webgpu_binary_elementwise(ctx, buffer_of(3), three, three, add)); },
       "kernel dispatch failed: output buffer must not alias right input"},
      {"binary output is both", [&] { return error_text(webgpu_binary_elementwise(ctx, three, three, three, add)); },
       "kernel dispatch failed: output buffer must not alias left input"},
      {"binary output is another handle of rhs",
       [&] { return error_text(webgpu_binary_elementwise(ctx, buffer_of(3), three, three_again, add)); },
       "kernel dispatch failed: output buffer must not alias right input"},
      {"strided shapes do not broadcast",
       [&] { return error_text(webgpu_strided_unary(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, buffer_of(6),
                                                    Layout2{{3, 2}, {2, 1}, 0}, 256)); },
       "kernel dispatch failed: layout rejected: Incompatible broadcast: from [2, 3] to [3, 2]"},
      {"strided input beyond its buffer",
       [&] { return error_text(webgpu_strided_unary(ctx, three, Layout2{{2, 3}, {3, 1}, 0}, buffer_of(6),
                                                    Layout2{{2, 3}, {3, 1}, 0}, 256)); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 3 does not cover layout physical "
       "offsets 0..=5"},
      {"strided output overlaps itself",
       [&] { return error_text(webgpu_strided_unary(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, buffer_of(6),
                                                    Layout2{{2, 3}, {0, 1}, 0}, 256)); },
       "kernel dispatch failed: output layout must be non-overlapping"},
      {"strided output beyond its buffer",
       [&] { return error_text(webgpu_strided_unary(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, buffer_of(5),
                                                    Layout2{{2, 3}, {3, 1}, 0}, 256)); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
       "offsets 0..=5"},
      {"strided output is the input",
       [&] { return error_text(webgpu_strided_unary(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, six,
                                                    Layout2{{2, 3}, {3, 1}, 0}, 256)); },
       "kernel dispatch failed: output buffer must not alias strided input"},
      {"strided stride beyond i32",
       [&] { return error_text(webgpu_strided_unary(ctx, three, Layout2{{1, 1}, {too_wide, 1}, 0}, buffer_of(1),
                                                    Layout2{{1, 1}, {1, 1}, 0}, 256)); },
       "kernel dispatch failed: stride 2147483648 exceeds i32 range"},
      {"scan axis", [&] { return error_text(webgpu_cumsum(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, 2, false, 256)); },
       "kernel dispatch failed: scan axis 2 is out of bounds for rank-2 scan"},
      {"scan input beyond its buffer",
       [&] { return error_text(webgpu_cumsum(ctx, five, Layout2{{2, 3}, {3, 1}, 0}, 0, false, 256)); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
       "offsets 0..=5"},
      {"axis reduction axis", [&] { return error_text(webgpu_sum_axis(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, 2, 256)); },
       "kernel dispatch failed: axis 2 is out of bounds for rank-2 reduction"},
      {"axis reduction input beyond its buffer",
       [&] { return error_text(webgpu_max_axis(ctx, five, Layout2{{2, 3}, {3, 1}, 0}, 1, 256)); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
       "offsets 0..=5"},
      {"mean of an empty axis",
       [&] { return error_text(webgpu_mean_axis(ctx, buffer_of(0), Layout2{{0, 5}, {5, 1}, 0}, 0, five,
                                                Layout2{{1, 5}, {5, 1}, 0}, 256)); },
       "kernel dispatch failed: mean_axis is undefined for empty axis 0"},
      {"mean axis", [&] { return error_text(webgpu_mean_axis(ctx, six, Layout2{{2, 3}, {3, 1}, 0}, 3, three,
                                                             Layout2{{1, 3}, {3, 1}, 0}, 256)); },
       "kernel dispatch failed: axis 3 is out of bounds for rank-2 reduction"},
      {"reduction block width", [&] { return error_text(webgpu_sum(ctx, six, 3)); },
       "kernel dispatch failed: reduction block width 3 must be a power of two"},
      {"dot lengths", [&] { return error_text(webgpu_dot(ctx, three, Layout1{{3}, {1}, 0}, four, Layout1{{4}, {1}, 0})); },
       "kernel dispatch failed: dot product shape mismatch: lhs [3], rhs [4]"},
      {"dot operand beyond its buffer",
       [&] { return error_text(webgpu_dot(ctx, three, Layout1{{3}, {2}, 0}, four, Layout1{{3}, {1}, 0})); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 3 does not cover layout physical "
       "offsets 0..=4"},
      {"matrix norm beyond its buffer",
       [&] { return error_text(webgpu_norm_l1_2d(ctx, five, Layout2{{2, 3}, {3, 1}, 0}, five,
                                                 Layout2{{2, 3}, {3, 1}, 0})); },
       "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
       "offsets 0..=5"},
      {"norm stride beyond i32",
       [&] { return error_text(webgpu_norm_l2(ctx, three, Layout1{{1}, {too_wide}, 2})); },
       "kernel dispatch failed: stride 2147483648 exceeds i32 range"},
      {"trace of a non-square matrix", [&] { return error_text(webgpu_trace(ctx, six, Layout2{{2, 3}, {3, 1}, 0})); },
       "kernel dispatch failed: trace requires a square matrix, got shape [2, 3]"},
      {"trace diagonal stride",
       [&] { return error_text(webgpu_trace(ctx, four, Layout2{{2, 2}, {INT64_MAX, 1}, 0})); },
       "kernel dispatch failed: trace diagonal stride overflows isize"},
  };
  // Uses EXPECT so that one wrong text doesn't hide the cases after it, and prints the case name
  // since many texts are alike.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;

  // Every refusal left the operands and the device as they were.
  auto sum = webgpu_sum(ctx, three, 256);
  ASSERT_TRUE(sum);
  // The buffer still holds three ones. Had the addition with this buffer on both sides and as
  // output gone through, each would be 2 and the sum 6.
  EXPECT_EQ(scalar_of(*sum), 3.0f);
}

TEST(OperationErrors, EveryOperationRefusesABufferOfAnotherDevice) {
  // wgpu-native itself would bind the foreign buffer without complaint.
  const auto& ctx = device();
  // A separate device, needed because a buffer from the shared one would be accepted.
  const auto other = fresh_device();
  const auto foreign = upload(std::vector<float>{1, 2, 3, 4}, other);
  // Has the same length as the foreign buffer, so a length mismatch can't be the reason for a
  // refusal.
  const auto own = buffer_of(4);
  // Allocates a new output on every call, which keeps the output from aliasing an input and being
  // refused for that instead.
  auto out = [&] { return *infrastructure::alloc_storage_f32(ctx, 4); };
  const Layout1 l1{{4}, {1}, 0};
  // Strides {2, 1} over 2×2 reach offset 3, so the layout is valid for all the four-element
  // buffers and the owning device is the only thing wrong.
  const Layout2 l2{{2, 2}, {2, 1}, 0};
  const auto sub = BinaryOperator::Sub;
  struct Case {
    std::function<std::string()> run;
    // Names the role the buffer plays in the expected message; it is placed between the fixed
    // parts of the text in the loop below.
    const char* name;
  };
  // Every operand position of the binary, strided, mean and dot operations is tried in turn, with
  // the others on the right device, so a check missing from one position shows. The one-operand
  // norm and the trace report their input as the map reduction's lhs, the same role as dot's first
  // operand.
  const Case cases[] = {
      {[&] { return error_text(webgpu_cos(ctx, foreign)); }, "unary input"},
      {[&] { return error_text(webgpu_scalar_mul(ctx, foreign, 2.0f)); }, "scalar input"},
      {[&] { return error_text(webgpu_binary_elementwise(ctx, foreign, own, out(), sub)); }, "left input"},
      {[&] { return error_text(webgpu_binary_elementwise(ctx, own, foreign, out(), sub)); }, "right input"},
      {[&] { return error_text(webgpu_binary_elementwise(ctx, own, buffer_of(4), foreign, sub)); }, "output"},
      {[&] { return error_text(webgpu_strided_unary(ctx, foreign, l2, out(), l2, 256)); }, "strided input"},
      {[&] { return error_text(webgpu_strided_unary(ctx, own, l2, foreign, l2, 256)); }, "strided output"},
      {[&] { return error_text(webgpu_cumsum(ctx, foreign, l2, 0, false, 256)); }, "scan input"},
      {[&] { return error_text(webgpu_min_axis(ctx, foreign, l2, 0, 256)); }, "axis reduction input"},
      {[&] { return error_text(webgpu_mean_axis(ctx, own, l2, 1, foreign, {{2, 1}, {1, 1}, 0}, 256)); },
       "axis reduction output"},
      {[&] { return error_text(webgpu_max(ctx, foreign, 256)); }, "reduction input"},
      {[&] { return error_text(webgpu_dot(ctx, foreign, l1, own, l1)); }, "map reduction lhs"},
      {[&] { return error_text(webgpu_dot(ctx, own, l1, foreign, l1)); }, "map reduction rhs"},
      {[&] { return error_text(webgpu_norm_l2_2d(ctx, foreign, l2)); }, "map reduction lhs"},
      {[&] { return error_text(webgpu_trace(ctx, foreign, l2)); }, "map reduction lhs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.run(), std::string("kernel dispatch failed: WGPU ") + c.name + " buffer belongs to a different device");
}

TEST(OperationErrors, AnUncompilableBlockWidthIsAnErrorNotACrash) {
  // The final pass's 512 lanes exceed the device's 256 invocations per workgroup.
  auto r = webgpu_sum(device(), buffer_of(2), 512);
  // 512 is a power of two, so it gets past the width check that refuses 3 above and fails only
  // when the pipeline is compiled. That failure has to come back as an error value.
  ASSERT_FALSE(r);
  // Only the start of the text is compared, because what follows is the compiler's own message and
  // may change with the wgpu version or the platform.
  EXPECT_THAT(text(r.error()), StartsWith("kernel dispatch failed: dravent-reduction-final compilation failed: "));
  auto ok = webgpu_sum(device(), buffer_of(2), 256);
  // Runs the same operation on the same device at a width it supports, showing that the failed
  // compilation did not leave the device unusable. Two ones sum to 2.
  ASSERT_TRUE(ok);
  EXPECT_EQ(scalar_of(*ok), 2.0f);
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
