// Seeded generators against an independent model (golden_model.py, next to this file):
// the uniform values are bit-exact everywhere; the normal values depend on the
// platform's exp and log only in the wedge and tail paths and on table construction,
// and match glibc's results.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "nusk/error.hpp"
#include "nusk/layout.hpp"
#include "nusk/view.hpp"
#include "nusk_ops/application/random/generator.hpp"
#include "nusk_ops/application/random/random.hpp"
#include "nusk_ops/application/random/ziggurat.hpp"

namespace {

using namespace nusk_ops::application::random;
using U32s = std::vector<std::uint32_t>;

U32s bits_of(const std::vector<float>& v) {
  U32s out;
  for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
  return out;
}

// Runs first in its own process under CTest, so the threads race to build the tables:
// every one must see the finished tables and draw the same values.
TEST(RandomNormal, ConcurrentFirstUsersShareTheTables) {
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&results, t] { results[t] = random_normal_vector(20000, 0.0f, 1.0f, 5)->data; });
  }
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(results[t], results[0]) << t;
  EXPECT_EQ(results[0], random_normal_vector(20000, 0.0f, 1.0f, 5)->data);
}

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
    if (i >= 2) {
      EXPECT_LT(t.w[i - 1], t.w[i]) << i;
    }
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


// Golden sequences, f32 bit patterns from golden_model.py.
TEST(RandomUniform, MatchesModelBitForBit) {
  struct Case {
    std::uint64_t seed;
    float low, high;
    U32s bits;
  };
  const Case cases[] = {
      {42, 0.0f, 1.0f, {0x3EAD9C95, 0x3F4841EB, 0x3F4A466C, 0x3F71ACC7, 0x3F43AF4E, 0x3F55F30C}},
      {0, 0.0f, 1.0f, {0x3D583B3E, 0x3EA98899, 0x3F2845F3, 0x3EFADC17, 0x3F10D8D7, 0x3F1DE6CF}},
      {5, -2.5f, 7.25f, {0x3CAD0700, 0x404DAC7C, 0x403238C6, 0x3FFCF6F8}},
      // [2^24, 2^24 + 4): the representable values are 2^24 and 2^24 + 2, and a draw
      // that rounds onto 2^24 + 4 is drawn again (4 redraws within these 16 values).
      {11, 16777216.0f, 16777220.0f,
       {0x4B800001, 0x4B800001, 0x4B800001, 0x4B800000, 0x4B800001, 0x4B800000, 0x4B800001, 0x4B800001,
        0x4B800000, 0x4B800000, 0x4B800000, 0x4B800001, 0x4B800001, 0x4B800000, 0x4B800001, 0x4B800000}},
  };
  for (const Case& c : cases) {
    auto a = random_uniform_vector(c.bits.size(), c.low, c.high, c.seed);
    ASSERT_TRUE(a.has_value()) << c.seed;
    EXPECT_EQ(bits_of(a->data), c.bits) << "seed " << c.seed;
    EXPECT_EQ(a->layout.shape[0], c.bits.size());
    EXPECT_EQ(a->layout.strides[0], 1);
    EXPECT_EQ(a->layout.offset, 0u);
  }
}

TEST(RandomNormal, MatchesModelBitForBit) {
  struct Case {
    std::uint64_t seed;
    float mean, std_dev;
    U32s bits;
  };
  const Case cases[] = {
      {42, 0.0f, 1.0f, {0x3F782B66, 0xBE9B85F9, 0xBF8E0D99, 0x3F956BD7, 0xBC9EA9C2, 0x3D7A0019, 0xBE39CBD5, 0x3FB32E5B}},
      {0, 0.0f, 1.0f, {0xC00FCBBE, 0xBE72AD74, 0x3C25263F, 0xC0224144, 0xBEC5BC9E, 0x3FFF9EE4, 0x3F074738, 0x3DB882EF}},
      {9, 10.0f, 0.5f, {0x412AFC60, 0x41216F8F, 0x411857C5, 0x411E4B8F}},
      // The first sample of seed 1706 comes from the tail, of seed 59 from a wedge.
      {1706, 0.0f, 1.0f, {0x407A0791, 0xBE97BE7E, 0x3F089341}},
      {59, 0.0f, 1.0f, {0xBDD32793, 0x3F1D0B7A, 0xBF524BB1}},
  };
  for (const Case& c : cases) {
    auto a = random_normal_vector(c.bits.size(), c.mean, c.std_dev, c.seed);
    ASSERT_TRUE(a.has_value()) << c.seed;
    EXPECT_EQ(bits_of(a->data), c.bits) << "seed " << c.seed;
  }
}

TEST(RandomArrays, SeedsMatricesAndRepeatability) {
  // Seed 0 is the replacement constant; one seed twice gives the same array.
  EXPECT_EQ(random_uniform_vector(50, -1, 1, 0)->data, random_uniform_vector(50, -1, 1, kZeroSeedReplacement)->data);
  EXPECT_EQ(random_normal_vector(50, 0, 1, 0)->data, random_normal_vector(50, 0, 1, kZeroSeedReplacement)->data);
  EXPECT_EQ(random_normal_vector(50, 3, 2, 77)->data, random_normal_vector(50, 3, 2, 77)->data);
  EXPECT_NE(random_normal_vector(50, 3, 2, 77)->data, random_normal_vector(50, 3, 2, 78)->data);

  // A [2, 3] request is the 6-vector in row-major order.
  auto um = random_uniform_matrix({2, 3}, 0.0f, 10.0f, 9);
  ASSERT_TRUE(um.has_value());
  EXPECT_EQ(um->data, random_uniform_vector(6, 0.0f, 10.0f, 9)->data);
  EXPECT_EQ(um->layout.shape, (std::array<std::uint64_t, 2>{2, 3}));
  EXPECT_EQ(um->layout.strides, (std::array<std::int64_t, 2>{3, 1}));
  auto nm = random_normal_matrix({3, 2}, 1.0f, 2.0f, 9);
  ASSERT_TRUE(nm.has_value());
  EXPECT_EQ(nm->data, random_normal_vector(6, 1.0f, 2.0f, 9)->data);

  // Empty requests give empty arrays of their shape.
  EXPECT_TRUE(random_uniform_vector(0, 0, 1, 1)->data.empty());
  auto e = random_normal_matrix({4, 0}, 0, 1, 1);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->data.empty());
  EXPECT_EQ(e->layout.shape, (std::array<std::uint64_t, 2>{4, 0}));
}

TEST(RandomArrays, InvalidParametersWithExactTexts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    bool uniform;
    float p, q;         // (low, high) or (mean, std_dev)
    const char* shown;  // how the two numbers appear in the text; nullptr: accepted
  };
  const Case cases[] = {
      {true, 1.0f, 1.0f, "[1.0, 1.0)"},
      {true, 2.0f, -1.0f, "[2.0, -1.0)"},
      {true, 1.5e-5f, -0.0f, "[1.5e-5, -0.0)"},
      {true, nan, 1.0f, "[NaN, 1.0)"},
      {true, 0.0f, nan, "[0.0, NaN)"},
      {true, -inf, 0.0f, "[-inf, 0.0)"},
      {true, 0.0f, inf, "[0.0, inf)"},
      {true, -3e38f, 3e38f, "[-3e38, 3e38)"},  // the f32 span overflows
      {true, -1e38f, 1e38f, nullptr},
      {false, 0.0f, 0.0f, "mean 0.0, std_dev 0.0"},
      {false, 0.0f, -0.0f, "mean 0.0, std_dev -0.0"},
      {false, 0.0f, -1.0f, "mean 0.0, std_dev -1.0"},
      {false, 0.0f, inf, "mean 0.0, std_dev inf"},
      {false, 0.0f, nan, "mean 0.0, std_dev NaN"},
      {false, inf, 1.0f, "mean inf, std_dev 1.0"},
      {false, -inf, 1.0f, "mean -inf, std_dev 1.0"},
      {false, nan, 1.0f, "mean NaN, std_dev 1.0"},
      {false, 1e16f, -2.5e-5f, "mean 1e16, std_dev -2.5e-5"},
      {false, 0.0f, tiny, nullptr},  // the smallest subnormal is a valid std_dev
  };
  for (const Case& c : cases) {
    if (c.shown == nullptr) {
      EXPECT_TRUE(c.uniform ? random_uniform_vector(3, c.p, c.q, 1).has_value()
                            : random_normal_vector(3, c.p, c.q, 1).has_value());
      continue;
    }
    const std::string shown = c.shown;
    const std::string want =
        c.uniform ? "uniform interval " + shown + " must satisfy low < high with a finite span"
                  : "normal distribution needs a finite mean and a finite positive std_dev, got " + shown;
    // Every size checks its parameters, 0 included; a huge size shows the check comes
    // before any allocation.
    for (std::uint64_t count : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{1} << 62}) {
      auto v = c.uniform ? random_uniform_vector(count, c.p, c.q, 1) : random_normal_vector(count, c.p, c.q, 1);
      auto m = c.uniform ? random_uniform_matrix({count, 2}, c.p, c.q, 1)
                         : random_normal_matrix({count, 2}, c.p, c.q, 1);
      ASSERT_FALSE(v.has_value()) << want;
      ASSERT_FALSE(m.has_value()) << want;
      EXPECT_EQ(v.error(), nusk::NuskError(nusk::InvalidInput{want})) << nusk::to_string(v.error());
      EXPECT_EQ(m.error(), v.error());
      EXPECT_EQ(nusk::to_string(v.error()), "Invalid input: " + want);
    }
  }
}

TEST(RandomArrays, HugeShapesThrowBadAlloc) {
  // Beyond any float vector, an overflowing element count, and a count the allocator
  // must refuse: each is an allocation failure, never a process exit.
  EXPECT_THROW(random_uniform_vector(std::uint64_t{1} << 62, 0, 1, 1), std::bad_alloc);
  EXPECT_THROW(random_normal_matrix({std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 0, 1, 1), std::bad_alloc);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Sanitizer allocators abort on a request they cannot map instead of failing it.
  EXPECT_THROW(random_normal_vector(std::uint64_t{1} << 60, 0, 1, 1), std::bad_alloc);
  EXPECT_THROW(random_uniform_matrix({std::uint64_t{1} << 30, std::uint64_t{1} << 30}, 0, 1, 1), std::bad_alloc);
#endif
  // No element, but an extent with no row-major layout: the caller's shape is refused
  // with the layout error, not a stop.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  for (std::array<std::uint64_t, 2> shape : {std::array<std::uint64_t, 2>{0, huge}, {~std::uint64_t{0}, 0}}) {
    auto m = random_uniform_matrix(shape, 0, 1, 1);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), nusk::NuskError(nusk::Overflow{"C-contiguous dimension conversion"}));
  }
}

TEST(RandomArrays, EdgesOfTheRange) {
  // One-ulp interval: many draws round onto high and are drawn again; none is stored.
  const float hi = 1.0000001f;
  auto narrow = random_uniform_vector(10000, 1.0f, hi, 3);
  ASSERT_TRUE(narrow.has_value());
  for (float x : narrow->data) ASSERT_TRUE(x >= 1.0f && x < hi) << x;

  // A std_dev near the f32 maximum overflows to infinities without an error.
  auto wide = random_normal_vector(1000, 0.0f, 3e38f, 4);
  ASSERT_TRUE(wide.has_value());
  int infinite = 0;
  for (float x : wide->data) infinite += std::isinf(x) ? 1 : 0;
  EXPECT_GT(infinite, 0);
}

// Distribution sanity on 10^6 samples. The standard error of the mean is 1e-3 (normal)
// and 2.9e-4 (uniform), of the variance about 1.4e-3 and 7.5e-5, and of a bin share at
// most 5e-4: every bound below sits beyond 7 standard errors, so the checks cannot flake
// while a biased sampler (a wrong table, a dropped wedge or tail) still fails them.
TEST(RandomArrays, DistributionsOnAMillionSamples) {
  constexpr std::uint64_t kN = 1000000;
  auto moments = [](const std::vector<float>& v) {
    double sum = 0, sq = 0;
    for (float x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    for (float x : v) sq += (x - mean) * (x - mean);
    return std::pair{mean, sq / static_cast<double>(v.size())};
  };

  auto u = random_uniform_vector(kN, 0.0f, 1.0f, 2024);
  ASSERT_TRUE(u.has_value());
  const auto [umean, uvar] = moments(u->data);
  EXPECT_NEAR(umean, 0.5, 0.003);
  EXPECT_NEAR(uvar, 1.0 / 12.0, 0.001);
  std::vector<int> ubins(20, 0);
  for (float x : u->data) {
    ASSERT_TRUE(x >= 0.0f && x < 1.0f);
    ++ubins[static_cast<int>(x * 20.0f)];
  }
  for (int b = 0; b < 20; ++b) EXPECT_NEAR(ubins[b] / static_cast<double>(kN), 0.05, 0.005) << b;

  auto z = random_normal_vector(kN, 0.0f, 1.0f, 2024);
  ASSERT_TRUE(z.has_value());
  const auto [zmean, zvar] = moments(z->data);
  EXPECT_LT(std::abs(zmean), 0.01);
  EXPECT_LT(std::abs(zvar - 1.0), 0.02);
  // 20 bins of width 0.4 over [-4, 4) against the normal CDF, and the share beyond the
  // base strip's edge r (5.8e-4, standard error 2.4e-5), which only the tail path gives.
  std::vector<int> zbins(20, 0);
  int beyond_r = 0;
  for (float x : z->data) {
    if (std::abs(x) > kZigguratR) ++beyond_r;
    if (x >= -4.0f && x < 4.0f) ++zbins[std::min(19, static_cast<int>((x + 4.0f) / 0.4f))];
  }
  auto cdf = [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); };
  for (int b = 0; b < 20; ++b) {
    const double lo = -4.0 + 0.4 * b;
    EXPECT_NEAR(zbins[b] / static_cast<double>(kN), cdf(lo + 0.4) - cdf(lo), 0.005) << b;
  }
  EXPECT_NEAR(beyond_r / static_cast<double>(kN), 2.0 * cdf(-kZigguratR), 0.0002);
}

// Fills of caller views: the samples land on the view's elements in row-major order,
// exactly as the same request as a fresh vector, and nothing else is touched.
TEST(RandomFill, GeneralViewsGetRowMajorSamples) {
  constexpr float kSentinel = -777.0f;
  struct Case {
    const char* name;
    std::uint64_t storage;
    nusk::Layout2 layout;
    bool shared_window;
  };
  const Case cases[] = {
      {"contiguous at an offset", 10, {{2, 3}, {3, 1}, 2}, false},
      {"extent-1 axis skipped", 12, {{3, 1}, {1, 99}, 4}, false},
      {"contiguous shared window is one run of its own", 10, {{2, 3}, {3, 1}, 0}, true},
      {"column-major", 12, {{2, 3}, {1, 2}, 1}, false},
      {"reversed", 6, {{2, 3}, {-3, -1}, 5}, false},
      {"gaps between rows", 20, {{3, 2}, {7, 2}, 3}, false},
      {"transposed gaps", 30, {{3, 3}, {2, 9}, 0}, false},
  };
  for (bool normal : {false, true}) {
    for (const Case& c : cases) {
      std::vector<float> storage(c.storage, kSentinel);
      const nusk::ArrayViewMut out{storage.data(), c.layout, c.storage, c.shared_window};
      auto r = normal ? random_fill_normal(out, 1.0f, 2.0f, 31) : random_fill_uniform(out, -1.0f, 1.0f, 31);
      ASSERT_TRUE(r.has_value()) << c.name << ": " << nusk::to_string(r.error());
      const std::uint64_t n = c.layout.shape[0] * c.layout.shape[1];
      const std::vector<float> want = normal ? random_normal_vector(n, 1.0f, 2.0f, 31)->data
                                             : random_uniform_vector(n, -1.0f, 1.0f, 31)->data;
      std::vector<bool> written(c.storage, false);
      std::uint64_t k = 0;
      for (std::uint64_t i = 0; i < c.layout.shape[0]; ++i)
        for (std::uint64_t j = 0; j < c.layout.shape[1]; ++j, ++k) {
          const std::int64_t off = static_cast<std::int64_t>(c.layout.offset) + static_cast<std::int64_t>(i) *
                                   c.layout.strides[0] + static_cast<std::int64_t>(j) * c.layout.strides[1];
          EXPECT_EQ(storage[off], want[k]) << c.name << " (" << i << ", " << j << ")";
          written[off] = true;
        }
      for (std::uint64_t p = 0; p < c.storage; ++p)
        if (!written[p]) {
          EXPECT_EQ(storage[p], kSentinel) << c.name << " wrote outside its view at " << p;
        }
    }
  }

  // Rank 1: a reversed, strided run and a contiguous one inside larger storage.
  for (const nusk::Layout1 l : {nusk::Layout1{{4}, {-2}, 7}, nusk::Layout1{{3}, {1}, 2}, nusk::Layout1{{1}, {5}, 9}}) {
    std::vector<float> storage(10, kSentinel);
    ASSERT_TRUE(random_fill_uniform_1d(storage, l, false, 0.0f, 4.0f, 8).has_value());
    const std::vector<float> want = random_uniform_vector(l.shape[0], 0.0f, 4.0f, 8)->data;
    std::vector<float> expect(10, kSentinel);
    for (std::uint64_t k = 0; k < l.shape[0]; ++k)
      expect[static_cast<std::int64_t>(l.offset) + static_cast<std::int64_t>(k) * l.strides[0]] = want[k];
    EXPECT_EQ(storage, expect);
    std::vector<float> nstorage(10, kSentinel);
    ASSERT_TRUE(random_fill_normal_1d(nstorage, l, false, 0.0f, 1.0f, 8).has_value());
    EXPECT_EQ(nstorage[l.offset], random_normal_vector(1, 0.0f, 1.0f, 8)->data[0]);
  }
}

TEST(RandomFill, RefusedOutputsInCheckOrderAndUntouched) {
  constexpr float kSentinel = -777.0f;
  const nusk::NuskError shared = nusk::StorageError{
      "random output must exclusively own its storage window (interleaved iterator-yielded sub-views are rejected)"};
  const nusk::NuskError aliasing = nusk::StorageError{"random output layout must be injective (no aliasing)"};
  struct Case {
    const char* name;
    nusk::Layout2 layout;
    bool shared_window;
    nusk::NuskError error;
  };
  const Case cases[] = {
      {"shared window", {{2, 3}, {1, 2}, 0}, true, shared},
      {"shared window before the storage check", {{2, 3}, {1, 20}, 0}, true, shared},
      {"outside storage", {{2, 3}, {1, 5}, 0}, false,
       nusk::StorageError{"storage length 10 does not cover layout physical offsets 0..=11"}},
      {"outside storage, and aliasing", {{3, 3}, {1, 1}, 8}, false,
       nusk::StorageError{"storage length 10 does not cover layout physical offsets 8..=12"}},
      {"overlapping elements", {{2, 2}, {1, 1}, 0}, false, aliasing},
      {"broadcast row", {{3, 2}, {0, 1}, 0}, false, aliasing},
  };
  for (const Case& c : cases) {
    std::vector<float> storage(10, kSentinel);
    const nusk::ArrayViewMut out{storage.data(), c.layout, storage.size(), c.shared_window};
    EXPECT_EQ(random_output_check_2d(out), nusk::Result<void>(std::unexpected(c.error))) << c.name;
    for (auto r : {random_fill_uniform(out, 0.0f, 1.0f, 1), random_fill_normal(out, 0.0f, 1.0f, 1)}) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << ": " << nusk::to_string(r.error());
    }
    EXPECT_EQ(storage, std::vector<float>(10, kSentinel)) << c.name;
  }

  std::vector<float> storage(10, kSentinel);
  const nusk::Layout1 strided{{3}, {2}, 0};
  EXPECT_EQ(random_fill_uniform_1d(storage, strided, true, 0.0f, 1.0f, 1).error(), shared);
  EXPECT_EQ(random_output_check_1d({{3}, {0}, 0}, 10, false).error(), aliasing);
  EXPECT_EQ(random_fill_normal_1d(storage, {{4}, {-3}, 2}, false, 0.0f, 1.0f, 1).error(),
            nusk::NuskError(nusk::StorageError{"layout accesses negative physical offset -7"}));
  EXPECT_TRUE(random_output_check_1d(strided, 10, false).has_value());
  // Parameters are checked for views too.
  EXPECT_TRUE(random_fill_uniform_1d(storage, strided, false, 1.0f, 0.0f, 1).error().is<nusk::InvalidInput>());
  EXPECT_EQ(storage, std::vector<float>(10, kSentinel));

  // Empty general views are left unchanged, even far outside small storage.
  const nusk::ArrayViewMut empty{storage.data(), {{0, 4}, {1, 5}, 100}, storage.size(), false};
  EXPECT_TRUE(random_fill_normal(empty, 0.0f, 1.0f, 1).has_value());
  EXPECT_EQ(storage, std::vector<float>(10, kSentinel));
}

}  // namespace
