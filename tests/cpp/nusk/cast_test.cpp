/*
 * Checks that bytes viewed as floats keep their values in place, and that a bad address or a bad
 * length stops with its own message.
 */
#include "brevan/cast.hpp"

#include <gtest/gtest.h>

#include <array>

TEST(CastSlice, ViewsAlignedBytesAndStopsOnMisalignment) {
  alignas(4) std::array<std::byte, 12> raw{};
  float one = 1.0f;
  std::memcpy(raw.data() + 4, &one, 4);
  auto f = brevan::cast_slice<float>(std::span<const std::byte>(raw));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], 1.0f);
  try {
    // Length 8 is a valid multiple of 4, so only the odd address can cause this stop.
    brevan::cast_slice<float>(std::span<const std::byte>(raw.data() + 1, 8));
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "cast_slice: source is misaligned for the target type");
  }
  try {
    brevan::cast_slice<float>(std::span<const std::byte>(raw.data(), 6));
    FAIL();
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message, "cast_slice: source byte length is not a multiple of the target size");
  }
}
