// The precision canary's classification and refusals, with the backend injected so
// the f64-on-Vulkan refusals are testable on an f32 device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dravent_wgpu/application/canary.hpp"
#include "test_device.hpp"

namespace dravent_wgpu::application {
namespace {

using testing::shared_device;
using testing::text;

// Checks how a WGSL type name becomes a scalar precision, how risky math calls are found in an
// operator's text, and when the two together refuse a kernel. The search accepts a call only where
// its name starts a word, and check_wgsl_f64_hazards turns a hit into an Unsupported error when
// the scalar is F64 and the backend is Vulkan. Backend and precision are plain arguments, so no
// device is needed until the last test, which passes the shared context instead.
TEST(Canary, ScalarPrecisionOfTypeNames) {
  EXPECT_EQ(scalar_precision("f32"), ScalarPrecision::F32);
  EXPECT_EQ(scalar_precision("vec4<f32>"), ScalarPrecision::F32);
  EXPECT_EQ(scalar_precision("f64"), ScalarPrecision::F64);
  EXPECT_EQ(scalar_precision("f32_f64"), ScalarPrecision::F64);  // f64 is tested first
  EXPECT_EQ(scalar_precision("i32"), std::nullopt);
  EXPECT_EQ(scalar_precision("u32"), std::nullopt);
  EXPECT_EQ(scalar_precision("f16"), std::nullopt);
}

TEST(Canary, HazardsAtWordStartsInTableOrder) {
  using H = WgslHazard;
  EXPECT_EQ(find_wgsl_hazards(""), std::vector<H>{});
  EXPECT_EQ(find_wgsl_hazards("lhs + rhs"), std::vector<H>{});
  // Exp is reported before Tanh although `tanh` comes first in the text; callers that report the
  // first hazard depend on this fixed order.
  EXPECT_EQ(find_wgsl_hazards("tanh(x) + exp(x)"), (std::vector<H>{H::Exp, H::Tanh}));
  EXPECT_EQ(find_wgsl_hazards("pow(lhs, rhs)"), std::vector<H>{H::Pow});
  EXPECT_EQ(find_wgsl_hazards("myexp(x)"), std::vector<H>{});
  // An underscore or a digit in front belongs to the word, so neither `log` in "_log(" nor `pow`
  // in "a2pow(" begins one.
  EXPECT_EQ(find_wgsl_hazards("_log(x) + a2pow(x)"), std::vector<H>{});
  EXPECT_EQ(find_wgsl_hazards("exp2(x)"), std::vector<H>{});  // "exp(" never matches inside "exp2("
  EXPECT_EQ(find_wgsl_hazards("-log(x)"), std::vector<H>{H::Log});
  EXPECT_EQ(find_wgsl_hazards("myexp(x) / exp(x)"), std::vector<H>{H::Exp});  // a later word start matches
}

TEST(Canary, RefusalsOnlyForF64OnVulkan) {
  struct Case {
    const char* op;
    const char* expected;  // prefix of the refusal; empty: passes
  };
  // One call is named even where the operator holds two. "sin(x) * log(x)" is refused for Log
  // although `sin` comes first, so the choice follows the checker's own order, not the text. Calls
  // such as `sin` and `atan2` appear in backticks, unlike Exp, Log and Pow.
  const Case cases[] = {
      {"exp(x)", "operation not supported: unary elementwise: WGSL Exp at F64 is blocked on this backend: "},
      {"pow(lhs, rhs)", "operation not supported: unary elementwise: WGSL Pow at F64 is blocked on this backend: "},
      {"sin(x)", "operation not supported: unary elementwise: WGSL `sin` at F64 is blocked on this backend: "},
      {"(atan2(x, 1.0))", "operation not supported: unary elementwise: WGSL `atan2` at F64 is blocked on this "
                          "backend: "},
      {"tanh(x) + exp(x)", "operation not supported: unary elementwise: WGSL Exp at F64 is blocked on this "
                           "backend: "},
      {"sin(x) * log(x)", "operation not supported: unary elementwise: WGSL Log at F64 is blocked on this "
                          "backend: "},
      {"/exp(x)", "operation not supported: unary elementwise: WGSL Exp at F64 is blocked on this backend: "},
      {"x", ""},
      {"lhs + rhs", ""},
      {"myexp(x) + x_sin(x) + 2cos(x)", ""},
  };
  for (const auto& c : cases) {
    auto r = check_wgsl_f64_hazards(WGPUBackendType_Vulkan, c.op, ScalarPrecision::F64, "unary elementwise");
    // Passing cases must leave the loop here: they carry no error to read, and an empty prefix
    // would match any text.
    if (*c.expected == '\0') {
      EXPECT_TRUE(r.has_value()) << c.op;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.op;
    EXPECT_TRUE(r.error().is<dravent_core::domain::Unsupported>());
    EXPECT_THAT(text(r.error()), ::testing::StartsWith(c.expected)) << c.op;
    EXPECT_THAT(text(r.error()), ::testing::HasSubstr("16/32-bit operands")) << c.op;
  }
  // The refusal needs both conditions, so undoing one is enough to pass: first F64 on Metal, then
  // F32 on Vulkan.
  for (const char* op : {"exp(x)", "sin(x)", "pow(lhs, rhs)"}) {
    EXPECT_TRUE(check_wgsl_f64_hazards(WGPUBackendType_Metal, op, ScalarPrecision::F64, "reduction").has_value());
    EXPECT_TRUE(check_wgsl_f64_hazards(WGPUBackendType_Vulkan, op, ScalarPrecision::F32, "reduction").has_value());
  }
  EXPECT_FALSE(is_precision_blocked(WGPUBackendType_Vulkan, ScalarPrecision::F32));
  EXPECT_TRUE(is_precision_blocked(WGPUBackendType_Vulkan, ScalarPrecision::F64));
}

TEST(Canary, TheDevicePathPassesEveryF32Operator) {
  const auto& ctx = shared_device();
  for (const char* op : {"log(x)", "exp(x)", "pow(lhs, rhs)", "max(lhs, rhs)", "x"})
    EXPECT_TRUE(canary_check_f32(ctx, op, "binary elementwise").has_value()) << op;
  // On this Vulkan device an f64 kernel would be refused.
  auto r = check_wgsl_f64_hazards(ctx, "log(x)", ScalarPrecision::F64, "axis reduction");
  // The overload taking a context gets its backend from the device, so this expectation holds only
  // while the shared device runs on Vulkan.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(text(r.error()), ::testing::StartsWith("operation not supported: axis reduction: WGSL Log at F64"));
}

}  // namespace
}  // namespace dravent_wgpu::application
