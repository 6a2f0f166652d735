// Contiguous element-wise operations against host references. Addition, subtraction
// and multiplication are correctly rounded on a Vulkan device, so they match the
// host's f32 arithmetic bit for bit; the other functions get the precision the
// Vulkan precision rules grant them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "dravent_wgpu/application/operations/elementwise.hpp"
#include "ops_fixture.hpp"

namespace dravent_wgpu::application::operations {
namespace {

using namespace ops_testing;

// 255, 256 and 257 lie on both sides of a full block of 256, and 65'537 is one more than 256·256,
// so its last block holds a single element.
const std::size_t kSizes[] = {1, 255, 256, 257, 65'537};

// Measures the gap from |v|, rounded to f32, up to the next float: 2^-23 for 1.0 and the smallest
// subnormal for 0. Infinite and NaN values give 0, which avoids computing ∞ − ∞.
double ulp_of(double v) {
  const float f = std::fabs(static_cast<float>(v));
  if (!std::isfinite(f)) return 0.0;
  return static_cast<double>(std::nextafter(f, kInf)) - f;
}

// The reference works in f64 on the widened input, so its own error is negligible beside an f32
// ULP. The tolerance is an absolute bound and receives both the input and the reference, since
// some bounds grow with x and others with the result.
struct UnaryCase {
  UnaryFunction fn;
  float lo, hi;
  std::function<double(double)> reference;
  std::function<double(double x, double ref)> tolerance;
};

// The input ranges stay inside each function's domain: positive for log, away from zero for the
// reciprocal, within ±π for sin and cos. For exp at x = 10 the bound is 23 ULP of about 22026,
// where one ULP is 2^-9, so roughly 0.045. Abs and Neg only touch the sign and must be exact.
const UnaryCase kUnaryCases[] = {
    // log: 2 ULP, near 1 as well (its logarithm is carried in two f32 parts).
    {UnaryFunction::Log, 0.01f, 100.0f, [](double x) { return std::log(x); },
     [](double, double r) { return 2 * ulp_of(r); }},
    {UnaryFunction::Abs, -50.0f, 50.0f, [](double x) { return std::fabs(x); }, [](double, double) { return 0.0; }},
    // sin and cos: 2^-11 absolute on [-π, π].
    {UnaryFunction::Cos, -3.14f, 3.14f, [](double x) { return std::cos(x); },
     [](double, double) { return std::ldexp(1.0, -11); }},
    // exp: 3 + 2·|x| ULP.
    {UnaryFunction::Exp, -10.0f, 10.0f, [](double x) { return std::exp(x); },
     [](double x, double r) { return (3 + 2 * std::fabs(x)) * ulp_of(r); }},
    {UnaryFunction::Neg, -50.0f, 50.0f, [](double x) { return -x; }, [](double, double) { return 0.0; }},
    {UnaryFunction::Sin, -3.14f, 3.14f, [](double x) { return std::sin(x); },
     [](double, double) { return std::ldexp(1.0, -11); }},
    // sqrt: inherited from 1 / inversesqrt, a few ULP.
    {UnaryFunction::Sqrt, 0.0f, 100.0f, [](double x) { return std::sqrt(x); },
     [](double, double r) { return 4 * ulp_of(r); }},
    // division: 2.5 ULP.
    {UnaryFunction::Recip, 0.1f, 10.0f, [](double x) { return 1.0 / x; },
     [](double, double r) { return 3 * ulp_of(r); }},
};

TEST(Unary, MatchesTheReferenceAtEverySize) {
  for (const auto& c : kUnaryCases) {
    for (std::size_t n : kSizes) {
      const auto host = random_values(n, c.lo, c.hi, static_cast<std::uint32_t>(n));
      const auto input = upload(host);
      auto out = webgpu_unary(device(), input, c.fn);
      ASSERT_TRUE(out) << text(out.error());
      ASSERT_EQ(out->len, n);
      // The operation has to return a buffer of its own; sharing the input's buffer would mean the
      // operand had been overwritten.
      EXPECT_NE(out->buffer, input.buffer);
      const auto got = download(*out);
      // Stops the test on a wrong length, because the loop below indexes the result up to n.
      ASSERT_EQ(got.size(), n);
      std::size_t bad = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double ref = c.reference(host[i]);
        // Written as a negated <= so that a NaN result counts as a failure; a plain > would be
        // false for NaN and let it through. The counter advances only on a mismatch, and only the
        // first three are reported, which keeps a broken kernel from printing 65'537 lines.
        if (!(std::fabs(got[i] - ref) <= c.tolerance(host[i], ref)) && bad++ < 3)
          ADD_FAILURE() << kernels::unary_expression(c.fn) << " n=" << n << " i=" << i << " x=" << host[i]
                        << " got " << got[i] << " want " << ref;
      }
    }
  }
}

TEST(Unary, EmptyInputGivesEmptyOutput) {
  const auto input = upload(std::vector<float>{});
  auto out = webgpu_sqrt(device(), input);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->len, 0u);
}

TEST(Unary, InfinitiesAndNanPropagate) {
  const std::vector<float> host{kInf, -kInf, std::nanf(""), -0.0f};
  const auto input = upload(host);
  const auto neg = download(*webgpu_neg(device(), input));
  EXPECT_EQ(neg[0], -kInf);
  EXPECT_EQ(neg[1], kInf);
  EXPECT_TRUE(std::isnan(neg[2]));
  // Compares bits, since −0 and +0 are equal as floats. Negating −0 must give +0, whose bits are
  // all zero.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(neg[3]), 0u);
  const auto abs = download(*webgpu_abs(device(), input));
  EXPECT_EQ(abs[0], kInf);
  EXPECT_EQ(abs[1], kInf);
  EXPECT_TRUE(std::isnan(abs[2]));
  const auto sq = download(*webgpu_sqrt(device(), upload(std::vector<float>{kInf, 4.0f})));
  EXPECT_EQ(sq[0], kInf);
  EXPECT_EQ(sq[1], 2.0f);
}

// Unlike the unary cases, the host function returns f32, because a bound of 0 ULP requires the
// same rounding as the device's single operation.
struct BinaryCase {
  BinaryOperator op;
  float lo, hi;
  std::function<float(float, float)> host;  // f32 arithmetic on the host
  double ulps;                              // 0: bit-exact
};

// Division draws both operands from 0.5 upwards, so no divisor is zero, and pow keeps its base
// positive so the result is real for any exponent.
const BinaryCase kBinaryCases[] = {
    {BinaryOperator::Add, -100.0f, 100.0f, [](float a, float b) { return a + b; }, 0},
    {BinaryOperator::Sub, -100.0f, 100.0f, [](float a, float b) { return a - b; }, 0},
    {BinaryOperator::Mul, -100.0f, 100.0f, [](float a, float b) { return a * b; }, 0},
    {BinaryOperator::Div, 0.5f, 100.0f, [](float a, float b) { return a / b; }, 3},
    // pow: 2 ULP of the correctly rounded result (y·log2 x keeps its rounding error).
    {BinaryOperator::Pow, 0.5f, 3.0f,
     [](float a, float b) { return static_cast<float>(std::pow(double(a), double(b))); }, 2},
};

TEST(Binary, MatchesTheHostAtEverySize) {
  for (const auto& c : kBinaryCases) {
    for (std::size_t n : kSizes) {
      // The two generator calls differ in their last argument, so the operands are not the same
      // data; equal operands would make Sub and Div trivial.
      auto lhs_host = random_values(n, c.lo, c.hi, 11);
      auto rhs_host = random_values(n, c.lo, c.hi, 13);
      // Both operands come from the same range, so the exponents are shifted here to include
      // negative ones as well.
      if (c.op == BinaryOperator::Pow)
        for (auto& y : rhs_host) y -= 1.5f;  // exponents in [-1, 1.5)
      const auto lhs = upload(lhs_host);
      const auto rhs = upload(rhs_host);
      // The caller supplies the output for this operation, with the same length as the operands.
      auto out = infrastructure::alloc_storage_f32(device(), n);
      ASSERT_TRUE(out);
      auto r = webgpu_binary_elementwise(device(), lhs, rhs, *out, c.op);
      ASSERT_TRUE(r) << text(r.error());
      const auto got = download(*out);
      std::size_t bad = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const float want = c.host(lhs_host[i], rhs_host[i]);
        // With ulps at 0 the tolerance is 0, and the comparison below accepts only an equal value.
        const double tol = c.ulps * ulp_of(want);
        if (!(std::fabs(double(got[i]) - want) <= tol) && bad++ < 3)
          ADD_FAILURE() << binary_operator_text(c.op) << " n=" << n << " i=" << i << " got " << got[i] << " want "
                        << want;
      }
    }
  }
}

TEST(Binary, SpecialOperandsFollowIeee) {
  const float nan = std::nanf("");
  // The two vectors are read as pairs by index: entry 1 is ∞ with −∞, entry 3 is 2 with 0, entry 6
  // is 3 with ∞. Each operator below checks only the pairs that matter to it.
  const std::vector<float> a{kInf, kInf, nan, 2.0f, 2.0f, 0.0f, 3.0f};
  const std::vector<float> b{1.0f, -kInf, 1.0f, 0.0f, nan, 0.0f, kInf};
  // Uses EXPECT because the lambda returns a value, and the fatal ASSERT macros work only in
  // functions returning void.
  auto run = [&](BinaryOperator op) {
    auto out = infrastructure::alloc_storage_f32(device(), a.size());
    EXPECT_TRUE(webgpu_binary_elementwise(device(), upload(a), upload(b), *out, op));
    return download(*out);
  };
  const auto sum = run(BinaryOperator::Add);
  EXPECT_EQ(sum[0], kInf);
  EXPECT_TRUE(std::isnan(sum[1]));  // ∞ + −∞
  EXPECT_TRUE(std::isnan(sum[2]));
  const auto pw = run(BinaryOperator::Pow);
  EXPECT_EQ(pw[3], 1.0f);  // x^0 = 1 for x > 0
  EXPECT_TRUE(std::isnan(pw[4]));  // NaN exponent
  const auto prod = run(BinaryOperator::Mul);
  EXPECT_EQ(prod[6], kInf);
}

TEST(Binary, OneBufferOnBothSides) {
  // `a + a` binds one buffer twice for reading, which is allowed; only the output may
  // not share it.
  const auto a = upload(std::vector<float>{1.5f, -2.0f, 3.0f});
  auto out = infrastructure::alloc_storage_f32(device(), 3);
  ASSERT_TRUE(webgpu_binary_elementwise(device(), a, a, *out, BinaryOperator::Mul));
  // The operator here is Mul, so each element is squared: 1.5 gives 2.25 and −2 gives 4, all exact
  // in f32.
  EXPECT_EQ(download(*out), (std::vector<float>{2.25f, 4.0f, 9.0f}));
}

TEST(Binary, EmptyOperandsSucceedWithNothingRecorded) {
  const auto empty = upload(std::vector<float>{});
  auto out = infrastructure::alloc_storage_f32(device(), 0);
  EXPECT_TRUE(webgpu_binary_elementwise(device(), empty, empty, *out, BinaryOperator::Add));
}

TEST(Scalar, EveryOperatorMatchesTheHost) {
  // 1.75 is exact in binary, so the scalar brings no conversion error of its own.
  const float s = 1.75f;
  for (std::size_t n : kSizes) {
    const auto host = random_values(n, 0.5f, 8.0f, 5);
    const auto input = upload(host);
    struct Case {
      BinaryOperator op;
      std::function<double(double)> want;
      double ulps;
    };
    // The exact operators cast their result to f32, since an unrounded f64 sum or product would
    // rarely equal the device's value. Div and Pow stay in f64 because they are compared with a
    // tolerance.
    const Case cases[] = {
        {BinaryOperator::Add, [&](double x) { return float(float(x) + s); }, 0},
        {BinaryOperator::Sub, [&](double x) { return float(float(x) - s); }, 0},
        {BinaryOperator::Mul, [&](double x) { return float(float(x) * s); }, 0},
        {BinaryOperator::Div, [&](double x) { return x / s; }, 3},
        {BinaryOperator::Pow, [&](double x) { return std::pow(x, double(s)); }, 2},
    };
    for (const auto& c : cases) {
      auto out = webgpu_scalar(device(), input, c.op, s);
      ASSERT_TRUE(out) << text(out.error());
      const auto got = download(*out);
      ASSERT_EQ(got.size(), n);
      std::size_t bad = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const double want = c.want(host[i]);
        const double tol = c.ulps * ulp_of(want);
        if (!(std::fabs(got[i] - want) <= tol) && bad++ < 3)
          ADD_FAILURE() << binary_operator_text(c.op) << " n=" << n << " i=" << i << " got " << got[i]
                        << " want " << want;
      }
    }
  }
}

TEST(Scalar, SpecialScalarsReachTheKernelUnchanged) {
  const auto input = upload(std::vector<float>{1.0f, 2.0f, 0.0f});
  const auto by_negative_zero = download(*webgpu_scalar_mul(device(), input, -0.0f));
  // 1, 2 and 0 times −0 are all −0, which only the sign bit tells apart from +0. A scalar that
  // lost its sign on the way would give plain zeros.
  for (float v : by_negative_zero) EXPECT_EQ(std::bit_cast<std::uint32_t>(v), 0x80000000u);
  const auto plus_inf = download(*webgpu_scalar_add(device(), input, kInf));
  for (float v : plus_inf) EXPECT_EQ(v, kInf);
  const auto plus_nan = download(*webgpu_scalar_sub(device(), input, std::nanf("")));
  for (float v : plus_nan) EXPECT_TRUE(std::isnan(v));
  // Any nonzero finite base raised to 0 is exactly 1, for a base above 1 as well as below it.
  const auto to_zero = download(*webgpu_scalar_pow(device(), upload(std::vector<float>{3.0f, 0.25f}), 0.0f));
  EXPECT_EQ(to_zero, (std::vector<float>{1.0f, 1.0f}));
  // A pooled uniform reused for the next scalar holds the new value, not the old one.
  const auto halves = download(*webgpu_scalar_div(device(), input, 2.0f));
  EXPECT_EQ(halves, (std::vector<float>{0.5f, 1.0f, 0.0f}));
}

TEST(Scalar, EmptyInputGivesEmptyOutput) {
  auto out = webgpu_scalar_add(device(), upload(std::vector<float>{}), 1.0f);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->len, 0u);
}

}  // namespace
}  // namespace dravent_wgpu::application::operations
