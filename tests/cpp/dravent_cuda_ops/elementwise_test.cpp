// Element-wise operations against double-precision host references, at the block
// edges, with the special values the operator texts promise, and their errors.
#include <cfloat>
#include <cmath>
#include <functional>

#include "dravent_cuda/application/elementwise.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;

// The device math library is within a few ULP of the correctly rounded result
// (sqrt and the reciprocal are correctly rounded, abs and negation exact); 8 ULP of
// relative error leaves room for the interpreter's approximations.
constexpr double kUlps8 = 8 * FLT_EPSILON;

using UnaryOp = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&);
using ScalarOp = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&, float);
using BinaryOp = AccelResult<F32Buffer> (*)(const CudaDevice&, const F32Buffer&, const F32Buffer&);

// One row of the unary table: the operation under test, its host reference computed in double, and
// the interval the random inputs are drawn from. The interval has to stay inside the function's
// domain, since a NaN result could not be matched by a tolerance.
struct UnaryCase {
  const char* name;
  UnaryOp op;
  double (*reference)(double);
  float lo;
  float hi;
};

// The intervals keep each reference finite: log starts at 0.01 rather than 0, recip at 0.5, and
// exp stops at 20, where the result is about 4.9e8 and far below the f32 maximum. The lambdas
// capture nothing, which is what lets them convert to the plain function pointers of the struct.
const UnaryCase kUnaryCases[] = {
    {"log", cuda_unary_log, [](double x) { return std::log(x); }, 0.01f, 100.0f},
    {"abs", cuda_unary_abs, [](double x) { return std::fabs(x); }, -10.0f, 10.0f},
    {"cos", cuda_unary_cos, [](double x) { return std::cos(x); }, -6.0f, 6.0f},
    {"exp", cuda_unary_exp, [](double x) { return std::exp(x); }, -20.0f, 20.0f},
    {"neg", cuda_unary_neg, [](double x) { return -x; }, -10.0f, 10.0f},
    {"sin", cuda_unary_sin, [](double x) { return std::sin(x); }, -6.0f, 6.0f},
    {"sqrt", cuda_unary_sqrt, [](double x) { return std::sqrt(x); }, 0.0f, 1000.0f},
    {"recip", cuda_unary_recip, [](double x) { return 1.0 / x; }, 0.5f, 8.0f},
};

// Pairs the array-with-float and array-with-array forms of one operation under a single reference,
// so both must agree on the operand order: the array comes first, which matters for sub, div and
// pow.
struct ScalarCase {
  const char* name;
  ScalarOp op;
  BinaryOp binary;
  double (*reference)(double, double);
};

const ScalarCase kScalarCases[] = {
    {"add", cuda_scalar_add, cuda_binary_add, [](double a, double b) { return a + b; }},
    {"sub", cuda_scalar_sub, cuda_binary_sub, [](double a, double b) { return a - b; }},
    {"mul", cuda_scalar_mul, cuda_binary_mul, [](double a, double b) { return a * b; }},
    {"div", cuda_scalar_div, cuda_binary_div, [](double a, double b) { return a / b; }},
    {"pow", cuda_scalar_pow, cuda_binary_pow, [](double a, double b) { return std::pow(a, b); }},
};

// Sizes around the block width of 256.
constexpr std::size_t kSizes[] = {1, 255, 256, 257};

class Elementwise : public OpsTest {};

TEST_F(Elementwise, UnaryMatchesHostReference) {
  for (const UnaryCase& c : kUnaryCases) {
    for (std::size_t n : kSizes) {
      SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
      const std::vector<float> x = random_values(n, static_cast<std::uint32_t>(n), c.lo, c.hi);
      const F32Buffer input = upload(x);
      auto out = c.op(device(), input);
      ASSERT_TRUE(out.has_value()) << error_text(out);
      std::vector<double> want(n);
      // The reference is evaluated in double, rounded to f32 and widened again on storing, so the
      // comparison is with the nearest f32 value and the rounding of the exact result does not use
      // up part of the tolerance.
      for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<float>(c.reference(x[i]));
      // sin and cos near their zeros: the error is relative to the argument's ULP.
      EXPECT_TRUE(all_close(download(*out), want, kUlps8, 4e-7));
      EXPECT_EQ(download(input), x) << "the input is unchanged";
    }
  }
}

TEST_F(Elementwise, ScalarAndBinaryMatchHostReference) {
  for (const ScalarCase& c : kScalarCases) {
    for (std::size_t n : kSizes) {
      SCOPED_TRACE(::testing::Message() << c.name << " n=" << n);
      // Positive bases keep pow real; divisors stay away from zero.
      const std::vector<float> a = random_values(n, 11, 0.5f, 4.0f);
      // With a in 0.5 to 4 and b in 0.5 to 3, quotients lie between about 0.17 and 8 and powers
      // between 0.125 and 64, so no reference overflows or vanishes.
      const std::vector<float> b = random_values(n, 12, 0.5f, 3.0f);
      const F32Buffer lhs = upload(a);
      const F32Buffer rhs = upload(b);
      const float s = 1.75f;
      auto scaled = c.op(device(), lhs, s);
      auto combined = c.binary(device(), lhs, rhs);
      ASSERT_TRUE(scaled.has_value()) << error_text(scaled);
      ASSERT_TRUE(combined.has_value()) << error_text(combined);
      std::vector<double> want_scalar(n);
      std::vector<double> want_binary(n);
      for (std::size_t i = 0; i < n; ++i) {
        want_scalar[i] = static_cast<float>(c.reference(a[i], s));
        want_binary[i] = static_cast<float>(c.reference(a[i], b[i]));
      }
      // +, -, *, / are correctly rounded; pow is within a few ULP.
      EXPECT_TRUE(all_close(download(*scaled), want_scalar, kUlps8));
      EXPECT_TRUE(all_close(download(*combined), want_binary, kUlps8));
    }
  }
}

TEST_F(Elementwise, SpecialValuesFollowTheOperatorTexts) {
  const float inf = INFINITY;
  // The checks below pick results by index, so the order is part of the test: 0 is +0.0, 1 is
  // -0.0, 2 is a negative number, 3 and 4 are the infinities.
  const std::vector<float> x{0.0f, -0.0f, -1.0f, inf, -inf};
  const F32Buffer input = upload(x);
  const std::vector<float> recip = download(*cuda_unary_recip(device(), input));
  EXPECT_EQ(recip[0], inf);
  EXPECT_EQ(recip[1], -inf);
  EXPECT_EQ(recip[2], -1.0f);
  // 0.0f == -0.0f holds in IEEE arithmetic, so the sign of a zero needs signbit besides the
  // comparison; 1/inf must give +0.0 and 1/-inf must give -0.0.
  EXPECT_TRUE(recip[3] == 0.0f && !std::signbit(recip[3]));
  EXPECT_TRUE(recip[4] == 0.0f && std::signbit(recip[4]));
  const std::vector<float> neg = download(*cuda_unary_neg(device(), input));
  EXPECT_TRUE(neg[0] == 0.0f && std::signbit(neg[0])) << "-x of 0.0 is -0.0";
  EXPECT_TRUE(neg[1] == 0.0f && !std::signbit(neg[1]));
  const std::vector<float> log = download(*cuda_unary_log(device(), input));
  EXPECT_EQ(log[0], -inf);
  EXPECT_TRUE(std::isnan(log[2])) << "log of a negative number";
  EXPECT_EQ(log[3], inf);
  const std::vector<float> root = download(*cuda_unary_sqrt(device(), input));
  EXPECT_TRUE(std::isnan(root[2]));
  // IEEE square root keeps the sign of a zero, so -0.0 is the one input with its sign bit set that
  // does not give NaN.
  EXPECT_TRUE(root[1] == 0.0f && std::signbit(root[1]));
  const std::vector<float> magnitude = download(*cuda_unary_abs(device(), input));
  EXPECT_EQ(magnitude, (std::vector<float>{0.0f, 0.0f, 1.0f, inf, inf}));
  // The vector comparison above would accept -0.0 for 0.0, so the cleared sign bit is checked
  // separately.
  EXPECT_FALSE(std::signbit(magnitude[1]));
  const std::vector<float> nan_in{std::nanf("")};
  EXPECT_TRUE(std::isnan(download(*cuda_scalar_add(device(), upload(nan_in), 1.0f))[0]));
}

TEST_F(Elementwise, EmptyInputAllocatesCompilesAndLaunchesNothing) {
  const F32Buffer empty = upload(std::vector<float>{});
  const std::uint64_t before = device_allocations();
  auto unary = cuda_unary_exp(device(), empty);
  auto scalar_out = cuda_scalar_pow(device(), empty, 2.0f);
  auto binary = cuda_binary_sub(device(), empty, empty);
  ASSERT_TRUE(unary && scalar_out && binary);
  EXPECT_EQ(unary->len, 0u);
  EXPECT_EQ(scalar_out->len, 0u);
  EXPECT_EQ(binary->len, 0u);
  EXPECT_EQ(device_allocations(), before);
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Elementwise, OneThreadPerElementInBlocksOf256) {
  // 257 elements are one more than a full block, so rounding 257 / 256 up gives a grid of 2 whose
  // second block has a single element to process.
  const F32Buffer input = upload(random_values(257, 3));
  standin().clear_launches();
  ASSERT_TRUE(cuda_scalar_mul(device(), input, 2.0f).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(std::string(launches[0].kernel), "scalar_kernel");
  EXPECT_EQ(launches[0].grid[0], 2u);
  EXPECT_EQ(launches[0].block[0], 256u);
  EXPECT_EQ(launches[0].shared_bytes, 0u);
}

TEST_F(Elementwise, LengthAndAliasErrors) {
  const F32Buffer three = upload(std::vector<float>{1, 2, 3});
  const F32Buffer four = upload(std::vector<float>{1, 2, 3, 4});
  const std::uint64_t before = device_allocations();
  EXPECT_EQ(error_text(cuda_binary_add(device(), three, four)), "host length 3 does not match device buffer length 4");
  EXPECT_EQ(device_allocations(), before) << "refused before allocating";

  const F32Buffer other = upload(std::vector<float>{5, 6, 7});
  // Results are matched to want by position. The wrong-length cases pass the four-element buffer
  // as output; the aliasing cases keep all lengths at 3, so the length check cannot answer in
  // their place.
  const AccelResult<void> results[] = {
      cuda_binary_into(device(), three, other, four, kAddOperator.id, kAddOperator.text),
      cuda_binary_into(device(), three, other, three, kAddOperator.id, kAddOperator.text),
      cuda_binary_into(device(), three, other, other, kAddOperator.id, kAddOperator.text),
      cuda_unary_sqrt_into(device(), three, four, 256),
      cuda_unary_sqrt_into(device(), three, three, 256),
  };
  const std::string want[] = {
      "host length 4 does not match device buffer length 3",
      dispatch_text("output buffer must not alias binary left input"),
      dispatch_text("output buffer must not alias binary right input"),
      "host length 4 does not match device buffer length 3",
      dispatch_text("output buffer must not alias unary input"),
  };
  for (std::size_t i = 0; i < std::size(results); ++i) {
    ASSERT_FALSE(results[i].has_value()) << i;
    EXPECT_EQ(dravent_core::domain::to_string(results[i].error()), want[i]) << i;
  }
}

TEST_F(Elementwise, IntoACallersOutput) {
  const std::vector<float> a{1, 4, 9};
  const F32Buffer input = upload(a);
  auto out = cuda_alloc_f32(device(), 3);
  ASSERT_TRUE(out.has_value());
  // Here the caller owns the output and the call returns just success or an error. A block width
  // of 64 instead of 256 still covers the 3 elements with one block.
  ASSERT_TRUE(cuda_unary_sqrt_into(device(), input, *out, 64).has_value());
  EXPECT_EQ(download(*out), (std::vector<float>{1, 2, 3}));
  // Both inputs are read and not written, so sharing one buffer between them is allowed while
  // sharing it with the output is refused. The products 1, 16 and 81 replace the roots left in the
  // output by the previous call.
  ASSERT_TRUE(cuda_binary_into(device(), input, input, *out, kMulOperator.id, kMulOperator.text).has_value())
      << "the same buffer may be both inputs";
  EXPECT_EQ(download(*out), (std::vector<float>{1, 16, 81}));
}

}  // namespace
}  // namespace cuda_ops_test
