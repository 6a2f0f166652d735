// Seeded generators against an independent model (golden_model.py, next to this file):
// the uniform values are bit-exact everywhere; the normal values depend on the
// platform's exp and log only in the wedge and tail paths and on table construction,
// and match glibc's results.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nusk_ops/application/random/generator.hpp"
#include "nusk_ops/application/random/ziggurat.hpp"

namespace {

using namespace nusk_ops::application::random;

TEST(RandomGenerator, StepsMatchModelAndSeedZeroIsReplaced) {
  std::uint64_t s = rng_initial_state(1);
  EXPECT_EQ(rng_step(s), 0x47E4CE4B896CDD1DULL);
  EXPECT_EQ(rng_step(s), 0xABCFA6A8E079651DULL);

  std::uint64_t a = rng_initial_state(0);
  std::uint64_t b = rng_initial_state(kZeroSeedReplacement);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rng_step(a), rng_step(b));

  // The three reads of an output word.
  EXPECT_EQ(rng_unit_double(~0ULL), 1.0 - 0x1.0p-53);
  EXPECT_EQ(rng_unit_double(0x7FFULL), 0.0);
  EXPECT_EQ(rng_draw32(0x1234567880000000ULL), INT32_MIN);
  EXPECT_EQ(rng_draw32(0xFFFFFFFFULL), -1);
}

TEST(ZigguratTables, MatchTheirFormulas) {
  const ZigguratTables& t = ziggurat_tables_once();
  EXPECT_EQ(&t, &ziggurat_tables_once());
  EXPECT_EQ(t.k[0], 1991057938u);
  EXPECT_EQ(t.k[1], 0u);
  EXPECT_EQ(t.k[2], 1611602771u);
  EXPECT_EQ(t.k[127], 2010539237u);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(t.w[0]), 0x3E1DB4668FE7E4A4ULL);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(t.w[127]), 0x3E1B8A7C476D2BE8ULL);
  EXPECT_EQ(t.w[127], kZigguratR * 0x1.0p-31);
  EXPECT_EQ(t.f[0], 1.0);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(t.f[127]), 0x3F65DE9E33726F20ULL);
  for (int i = 1; i < kZigguratLayers; ++i) {
    EXPECT_GT(t.f[i - 1], t.f[i]) << i;  // the density grows towards the centre
    EXPECT_LT(t.k[i], 1ULL << 31) << i;
    // x_i grows outwards (w[0] belongs to the base strip and is larger).
    if (i >= 2) EXPECT_LT(t.w[i - 1], t.w[i]) << i;
  }
  // The recurrence gives every layer from 2 up the same area v; rounding of exp, log and
  // sqrt leaves a few ulps of v, far below this bound.
  for (int i = 2; i < kZigguratLayers; ++i) {
    const double x = t.w[i] * 0x1.0p31;
    EXPECT_NEAR(x * (t.f[i - 1] - t.f[i]), kZigguratV, 1e-12) << i;
  }
}

TEST(ZigguratNormal, FastWedgeAndTailPathsMatchModel) {
  struct Case {
    std::uint64_t seed;
    std::uint32_t first_bits;  // f32 bits of the first sample
    int steps;                 // generator steps it consumed
  };
  // From the model: seed 1 accepts on the fast path, 59 in a wedge, 1706 in the tail.
  const Case cases[] = {{1, 0xBF782B89u, 1}, {59, 0xBDD32793u, 2}, {1706, 0x407A0791u, 3}};
  for (const Case& c : cases) {
    std::uint64_t s = rng_initial_state(c.seed);
    const double z = ziggurat_normal(s);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(z)), c.first_bits) << c.seed;
    std::uint64_t expect = rng_initial_state(c.seed);
    for (int i = 0; i < c.steps; ++i) rng_step(expect);
    EXPECT_EQ(s, expect) << "seed " << c.seed << " consumed a different number of steps";
  }
}

}  // namespace
