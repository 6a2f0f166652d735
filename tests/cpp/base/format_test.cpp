/*
 * Pins the exact text of the formatting helpers and of a stop's message. Numbers are checked in a
 * plain form, which stays positional in these cases, and a debug form, which marks whole numbers
 * with .0 and can switch to an exponent.
 */
#include "base/format.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/stop.hpp"

namespace {

TEST(FloatForms, PlainAndDebugDouble) {
  struct Case {
    double v;
    const char* plain;
    const char* debug;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The debug form keeps 0.0001 positional but gives 2.5e-5 an exponent; at the large end 1e16 has
  // one too.
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {100.0, "100", "100.0"},
      {0.5, "0.5", "0.5"},
      {1e-7, "0.0000001", "1e-7"},
      {2.5e-5, "0.000025", "2.5e-5"},
      {0.0001, "0.0001", "0.0001"},
      {1e16, "10000000000000000", "1e16"},
      {-0.0, "-0", "-0.0"},
      {0.0, "0", "0.0"},
      {-2.5, "-2.5", "-2.5"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::plain_float(c.v), c.plain) << c.v;
    EXPECT_EQ(base::debug_float(c.v), c.debug) << c.v;
  }
}

TEST(FloatForms, SinglePrecisionUsesItsOwnShortestDigits) {
  // Widened to double first, 0.1f would need the digits 0.10000000149011612.
  EXPECT_EQ(base::plain_float(0.1f), "0.1");
  EXPECT_EQ(base::debug_float(0.1f), "0.1");
  EXPECT_EQ(base::debug_float(1.0f), "1.0");
  EXPECT_EQ(base::debug_float(-0.0f), "-0.0");
  EXPECT_EQ(base::debug_float(1e16f), "1e16");
  EXPECT_EQ(base::debug_float(1.5e-5f), "1.5e-5");
  EXPECT_EQ(base::plain_float(-1e-9f), "-0.000000001");
  EXPECT_EQ(base::plain_float(-0.0f), "-0");
}

TEST(TextForms, ListsPairsAndQuotes) {
  const std::uint64_t two[] = {2, 3};
  EXPECT_EQ(base::format_list(std::span<const std::uint64_t>(two)), "[2, 3]");
  EXPECT_EQ(base::format_list(std::span<const std::uint64_t>()), "[]");
  EXPECT_EQ(base::format_pair(0, 5), "(0, 5)");
  EXPECT_EQ(base::quote_text("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length 5 carries the text past its embedded NUL, where a C string would end.
  EXPECT_EQ(base::quote_text(std::string_view("\n\t\r\0\x01", 5)), R"("\n\t\r\0\u{1}")");
}

TEST(Stop, CarriesItsMessage) {
  try {
    base::stopf("invariant: {}", "x < y");
    // Reached only if stopf returns instead of throwing.
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "invariant: x < y");
  }
}

}  // namespace
