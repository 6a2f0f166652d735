#include "quelt_sync/siphash.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace quelt_sync {
namespace {

// Reference values: CPython 3.11 hashes bytes with SipHash-1-3, and with
// PYTHONHASHSEED=0 its key is all zero: hash(b) & (2**64 - 1).
TEST(SipHash13, MatchesZeroKeyReferenceAcrossWordBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefg", 0x6db12aae9070f506ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {"0123456789abcdef", 0x1d42b30f7e060c24ULL},
      {"hello, world - a longer input of 37 b", 0xcbc2e9e975ed98e3ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(0, 0, c.text.data(), c.text.size()), c.expected) << c.text;
    // Fed in pieces of every split, the stream hashes the same.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SipHasher13 h(0, 0);
      h.write(c.text.data(), cut);
      h.write(c.text.data() + cut, c.text.size() - cut);
      EXPECT_EQ(h.finish(), c.expected) << c.text << " split at " << cut;
    }
  }
}

// The keyed path, checked with the published SipHash-2-4 vector (same code with
// other round counts): key 00..0f, message 00..0e.
TEST(SipHash13, KeyedRoundsMatchPublishedVector) {
  unsigned char msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
  SipHasher<2, 4> h(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL);
  h.write(msg, sizeof msg);
  EXPECT_EQ(h.finish(), 0xa129ca6149be45e5ULL);
}

TEST(SipHash13, IntegersHashAsLittleEndianBytes) {
  SipHasher13 h(0, 0);
  hash_input(h, std::uint64_t{1});
  // CPython: hash((1).to_bytes(8, "little")) with PYTHONHASHSEED=0.
  EXPECT_EQ(h.finish(), 0x1e9f734161d62dd9ULL);
}

}  // namespace
}  // namespace quelt_sync
