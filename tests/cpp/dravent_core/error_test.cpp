/*
 * Pins the wording and ordering of the accelerator error type: display strings, duration
 * rendering, the integer narrowing and empty-axis guards, the wrapping of a layout error and the
 * debug form. Whole strings are compared, so a changed word in a message breaks a test here. The
 * tests share no state and can run in any order.
 */
#include "dravent_core/domain/error.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace dravent_core::domain {
namespace {

TEST(AcceleratorErrorTest, DisplayTextsOfEveryVariant) {
  struct Case {
    AcceleratorError err;
    const char* text;
  };
  const Case cases[] = {
      {AdapterUnavailable{"none"}, "no compatible accelerator adapter available: none"},
      {DeviceCreation{"lost"}, "accelerator device creation failed: lost"},
      {Allocation{"too big"}, "accelerator allocation failed: too big"},
      {LengthMismatch{5, 8}, "host length 5 does not match device buffer length 8"},
      {Dispatch{"bad"}, "kernel dispatch failed: bad"},
      {Unsupported{"f64"}, "operation not supported: f64"},
      {InvalidConfiguration{"x"}, "invalid configuration: x"},
      {Transfer{"map"}, "device transfer failed: map"},
      {Timeout{"decomposition region mapping wait", {30, 0}},
       "device wait exceeded its 30s deadline: decomposition region mapping wait"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.err), c.text);
  // The variant order is fixed.
  EXPECT_EQ(cases[3].err.kind.index(), 3u);
  // The table rows stand in variant order, so row number and index agree. Moving a row, or
  // inserting a variant before Timeout, breaks this check.
  EXPECT_EQ(cases[8].err.kind.index(), 8u);
}

TEST(AcceleratorErrorTest, DurationForms) {
  struct Case {
    Duration d;
    const char* text;
  };
  // The unit is the largest one with a nonzero whole part, and trailing zeros of the fraction are
  // dropped: 1'500'000 ns gives 1.5ms, while 999 ns stays in ns. Zero prints as 0ns.
  const Case cases[] = {
      {{30, 0}, "30s"},          {{1, 500'000'000}, "1.5s"}, {{2, 1}, "2.000000001s"},
      {{0, 250'000'000}, "250ms"}, {{0, 1'000'000}, "1ms"},  {{0, 1'500'000}, "1.5ms"},
      {{0, 1'500}, "1.5\xc2\xb5s"}, {{0, 1'000}, "1\xc2\xb5s"}, {{0, 999}, "999ns"},
      {{0, 0}, "0ns"},           {{0, 999'999'999}, "999.999999ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.text;
}

TEST(AcceleratorErrorTest, NarrowingBoundaries) {
  // The limits are held in 64 bits so that i32max + 1 below is 2147483648 rather than signed
  // overflow.
  constexpr std::int64_t i32min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t i32max = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(narrow_to_i32(i32min, "s").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(narrow_to_i32(i32max, "s").value(), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_string(narrow_to_i32(i32max + 1, "input row stride").error()),
            "kernel dispatch failed: input row stride 2147483648 exceeds i32 range");
  EXPECT_EQ(to_string(narrow_to_i32(i32min - 1, "output column stride").error()),
            "kernel dispatch failed: output column stride -2147483649 exceeds i32 range");

  EXPECT_EQ(narrow_to_u32(4'294'967'295ull, "x").value(), 4'294'967'295u);
  EXPECT_EQ(narrow_to_u32(4'294'967'296ull, "input offset").error(),
            AcceleratorError(Dispatch{"input offset 4294967296 exceeds u32 range"}));
}

TEST(AcceleratorErrorTest, NonemptyAxisAndLayoutWrap) {
  // The first argument is the axis length and the last its index, which only appears in the
  // message.
  EXPECT_TRUE(require_nonempty_axis(1, "max_axis", 0).has_value());
  EXPECT_EQ(to_string(require_nonempty_axis(0, "max_axis", 0).error()),
            "kernel dispatch failed: max_axis is undefined for empty axis 0");
  EXPECT_EQ(to_string(require_nonempty_axis(0, "mean_axis", 1).error()),
            "kernel dispatch failed: mean_axis is undefined for empty axis 1");

  // The inner text comes from nusk itself, so only the prefixes are fixed here.
  nusk::NuskError layout = nusk::Overflow{"layout shape product"};
  const std::string inner = nusk::to_string(layout);
  const AcceleratorError wrapped = layout_rejected_error(layout);
  ASSERT_TRUE(wrapped.is<Dispatch>());
  EXPECT_EQ(wrapped.as<Dispatch>().text, "layout rejected: " + inner);
  EXPECT_EQ(to_string(wrapped), "kernel dispatch failed: layout rejected: " + inner);
}

TEST(AcceleratorErrorTest, DiagnosticForm) {
  // The debug form escapes inner quotes; the display form does not quote its text.
  EXPECT_EQ(debug_string(Dispatch{"a \"b\""}), "Dispatch(\"a \\\"b\\\"\")");
  EXPECT_EQ(debug_string(LengthMismatch{1, 2}), "LengthMismatch { host: 1, device: 2 }");
}

}  // namespace
}  // namespace dravent_core::domain
