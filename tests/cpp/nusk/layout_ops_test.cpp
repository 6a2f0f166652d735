/*
 * Checks layouts derived from other layouts, by broadcasting or swapping axes, and two questions
 * about aliasing: whether a zero stride repeats elements, and whether distinct indices always
 * reach distinct offsets. Derivations return a result that the helpers turn into text, so success
 * and failure share one table. Injectivity is tested with chosen layouts, with inputs whose
 * intermediate sums overflow, and with random small layouts compared with a full enumeration.
 */
#include "nusk/layout_ops.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "stop_capture.hpp"

using namespace nusk;

namespace {

// One more than the largest signed 64-bit value, so an offset of P63 fits its unsigned field but
// cannot be converted for signed offset arithmetic.
constexpr std::uint64_t P63 = 1ull << 63;
constexpr std::int64_t I64MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t I64MIN = std::numeric_limits<std::int64_t>::min();

// Gives either the error text or the fields as {extent, stride, offset}; the doubled braces in the
// format print as single ones.
std::string text_of(const Result<Layout1>& r) {
  if (!r) return to_string(r.error());
  return fmt::format("{{{}, {}, {}}}", r->shape[0], r->strides[0], r->offset);
}
std::string text_of(const Result<Layout2>& r) {
  if (!r) return to_string(r.error());
  return fmt::format("{{[{}, {}], [{}, {}], {}}}", r->shape[0], r->shape[1], r->strides[0], r->strides[1], r->offset);
}

std::string broadcast_text(std::vector<std::uint64_t> from, std::vector<std::int64_t> strides,
                           std::vector<std::uint64_t> to) {
  std::vector<std::int64_t> out(to.size(), 99);  // stale contents must be overwritten
  // The output span must have the rank of the target, not of the source, because prepended axes
  // need strides too.
  auto r = broadcast_strides(from, strides, to, out);
  if (!r) return to_string(r.error());
  return fmt::format("[{}]", fmt::join(out, ", "));
}

TEST(LayoutDerivation, BroadcastAndPermutationTable) {
  struct Case {
    const char* name;
    // Holding the call in a function delays it until the loop, where the row's name can label a
    // failure.
    std::function<std::string()> run;
    const char* expect;
  };
  // Axes are matched from the last one backwards. From {3, 1} to {2, 3, 4}, the 1 stretches to 4
  // and gets stride 0, the 3 matches and keeps stride 1, and the added axis gets 0. The 1-d
  // failures sit right at a limit: the span case needs 2·2^62 = 2^63, the maximum case 2^62 + 2^62
  // = 2^63, and the negative case reaches 2 - 3 = -1. A target length of 0 touches no element, so
  // even an offset of P63 is accepted there.
  const Case cases[] = {
      {"prepends a broadcast axis", [] { return broadcast_text({3}, {5}, {4, 3}); }, "[0, 5]"},
      {"extent 1 broadcasts", [] { return broadcast_text({1}, {7}, {4}); }, "[0]"},
      {"equal extents of 1 keep the stride", [] { return broadcast_text({1, 1}, {9, 8}, {1, 1}); }, "[9, 8]"},
      {"empty extents match", [] { return broadcast_text({0}, {3}, {0}); }, "[3]"},
      {"inner and outer axes", [] { return broadcast_text({3, 1}, {1, 0}, {2, 3, 4}); }, "[0, 1, 0]"},
      {"mismatched extent", [] { return broadcast_text({2}, {1}, {4}); }, "Incompatible broadcast: from [2] to [4]"},
      {"target rank too small", [] { return broadcast_text({2, 3}, {3, 1}, {3}); },
       "Incompatible broadcast: from [2, 3] to [3]"},
      {"inner mismatch", [] { return broadcast_text({2, 3}, {3, 1}, {5, 2, 1}); },
       "Incompatible broadcast: from [2, 3] to [5, 2, 1]"},

      {"1-d broadcast of a scalar", [] { return text_of(layout1_broadcast_to({{1}, {3}, 2}, 4)); }, "{4, 0, 2}"},
      {"1-d same length, reversed", [] { return text_of(layout1_broadcast_to({{4}, {-1}, 3}, 4)); }, "{4, -1, 3}"},
      {"1-d to length 0 is unchecked", [] { return text_of(layout1_broadcast_to({{1}, {1}, P63}, 0)); },
       "{0, 0, 9223372036854775808}"},
      {"1-d empty keeps its stride", [] { return text_of(layout1_broadcast_to({{0}, {5}, ~0ull}, 0)); },
       "{0, 5, 18446744073709551615}"},
      {"1-d incompatible", [] { return text_of(layout1_broadcast_to({{3}, {1}, 0}, 4)); },
       "Incompatible broadcast: from [3] to [4]"},
      {"1-d offset", [] { return text_of(layout1_broadcast_to({{1}, {1}, P63}, 3)); },
       "Arithmetic overflow in layout calculations: layout base offset conversion"},
      {"1-d length", [] { return text_of(layout1_broadcast_to({{1}, {1}, 0}, P63 + 1)); },
       "Arithmetic overflow in layout calculations: layout dimension bound conversion"},
      {"1-d span", [] { return text_of(layout1_broadcast_to({{3}, {1ll << 62}, 0}, 3)); },
       "Arithmetic overflow in layout calculations: layout dimension bound multiplication"},
      {"1-d maximum", [] { return text_of(layout1_broadcast_to({{2}, {1ll << 62}, 1ull << 62}, 2)); },
       "Arithmetic overflow in layout calculations: layout maximum offset accumulation"},
      {"1-d negative reach", [] { return text_of(layout1_broadcast_to({{4}, {-1}, 2}, 4)); },
       "Storage error: layout accesses negative physical offset -1"},

      {"transpose", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 4}, {1, 0})); },
       "{[3, 2], [1, 3], 4}"},
      {"identity", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 4}, {0, 1})); },
       "{[2, 3], [3, 1], 4}"},
      {"duplicate 0", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 0}, {0, 0})); },
       "Storage error: Duplicate axis 0 in transposition"},
      {"duplicate 1", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 0}, {1, 1})); },
       "Storage error: Duplicate axis 1 in transposition"},
      {"first axis out of range", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 0}, {2, 0})); },
       "Storage error: Axis 2 out of range for transposition"},
      {"second axis out of range", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, 0}, {0, 5})); },
       "Storage error: Axis 5 out of range for transposition"},
      {"revalidated", [] { return text_of(layout2_permute_axes({{2, 3}, {3, 1}, P63}, {1, 0})); },
       "Arithmetic overflow in layout calculations: layout base offset conversion"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.expect) << c.name;
}

TEST(LayoutDerivation, ZeroStrideAlias) {
  struct Case {
    Layout2 layout;
    bool alias;
  };
  // A zero stride aliases only if its axis has more than one position and the view has elements.
  // Thus {4, 1} with zero strides aliases, {1, 4} with strides {0, 1} does not, and {0, 4} has
  // nothing to repeat.
  const Case cases[] = {
      {{{4, 1}, {0, 0}, 0}, true},  {{{1, 4}, {0, 1}, 0}, false}, {{{0, 4}, {0, 0}, 0}, false},
      {{{3, 2}, {0, 1}, 0}, true},  {{{3, 2}, {2, 0}, 0}, true},  {{{1, 1}, {0, 0}, 0}, false},
      {{{3, 2}, {2, 1}, 0}, false}, {{{4, 0}, {0, 0}, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout2_has_zero_stride_alias(c.layout), c.alias) << testing::PrintToString(c.layout.shape);
  // The element count is needed to tell whether the view is empty, and 2^64 does not fit, so the
  // call stops instead of returning an answer.
  EXPECT_EQ(nusk_test::stop_message([] { layout2_has_zero_stride_alias({{1ull << 32, 1ull << 32}, {0, 0}, 0}); }),
            "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
}

TEST(LayoutInjectivity, KnownLayouts) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    bool injective;
  };
  // The sign and order of the strides do not matter, only whether two indices meet. For {2, 1, 2}
  // with strides {1, 0, -1}, indices (0, 0, 0) and (1, 0, 1) both reach 0. The last two rows use
  // the extreme strides: two equal ones make (0, 1) and (1, 0) meet, while I64MIN with I64MAX
  // gives 0, I64MIN, I64MAX and -1, which all differ.
  const Case cases[] = {
      {{}, {}, true},
      {{0, 5}, {0, 0}, true},
      {{1, 1}, {0, 0}, true},
      {{3, 1}, {0, 7}, false},
      {{1, 3}, {0, 1}, true},
      {{2, 3}, {3, 1}, true},
      {{2, 3}, {-3, -1}, true},
      {{2, 2}, {1, 1}, false},  // (0, 1) and (1, 0) meet
      {{3, 3}, {2, 3}, true},   // greedy gives up, the exact search finds nothing
      {{4, 3}, {2, 3}, false},  // (3, 0) and (0, 2) both reach 6
      {{2, 3, 4}, {1, 2, 6}, true},
      {{2, 3, 4}, {12, 1, 3}, true},  // axes permuted from row-major
      {{2, 1, 2}, {1, 0, -1}, false},
      {{2, 2}, {I64MIN, I64MIN}, false},
      {{2, 2}, {I64MIN, I64MAX}, true},
  };
  for (const auto& c : cases) {
    auto r = layout_is_injective(c.shape, c.strides);
    // The call returns a result holding a bool, so success must be established before the answer
    // is read.
    ASSERT_TRUE(r) << to_string(r.error());
    EXPECT_EQ(*r, c.injective) << testing::PrintToString(c.shape) << " " << testing::PrintToString(c.strides);
  }
}

TEST(LayoutInjectivity, OverflowReasons) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::vector<std::int64_t> strides;
    const char* reason;
  };
  // Each row gets past the checks that come before the one it names. The first product is 2^64 +
  // 2^32 and fails at once; the second is 2^63, which fits unsigned, so that layout gets as far as
  // the span of its large-stride axis.
  const Case cases[] = {
      {{1ull << 32, (1ull << 32) + 1}, {1, 1}, "layout shape product"},
      // Second greedy round: 3 · 2^63 does not fit.
      {{4, 1ull << 61}, {I64MIN, 1}, "layout injectivity axis span"},
      // 2 + 2·(2^63 − 1) = 2^64.
      {{3, 3}, {I64MAX, 1}, "layout injectivity covered span"},
  };
  for (const auto& c : cases) {
    auto r = layout_is_injective(c.shape, c.strides);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(r.error(), NuskError(Overflow{c.reason}));
  }
}

// Reference answer by enumeration: visits each index, computes its offset from scratch and returns
// false at the first offset seen twice. The base offset is left out because it shifts all offsets
// equally and cannot create or remove a collision.
bool brute_force_injective(const std::vector<std::uint64_t>& shape, const std::vector<std::int64_t>& strides) {
  std::set<std::int64_t> seen;
  std::vector<std::uint64_t> idx(shape.size(), 0);
  for (auto e : shape)
    if (e == 0) return true;
  // Without this return, rank 0 would go wrong: there is no axis to advance, so the loop would
  // insert offset 0 a second time and report a collision.
  if (shape.empty()) return true;
  for (;;) {
    std::int64_t off = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) off += static_cast<std::int64_t>(idx[k]) * strides[k];
    if (!seen.insert(off).second) return false;
    std::size_t k = shape.size();
    // Advances the index like an odometer, last axis fastest. An axis that reaches its extent
    // resets to 0 and carries to the one before it; a carry out of axis 0 means every index has
    // been visited.
    while (k > 0) {
      --k;
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
      if (k == 0) return true;
    }
  }
}

// Every random small layout, against enumeration of all index pairs.
TEST(LayoutInjectivity, MatchesBruteForceOnRandomLayouts) {
  std::mt19937_64 rng(12345);
  // The range sets how often offsets collide. With strides within ±3, three axes of extent 5 have
  // 125 indices but span at most 3·4·3 = 36, so at most 37 offsets exist and collisions are
  // certain. With ±40 the span can reach 480, which leaves room for injective layouts.
  for (int stride_range : {3, 8, 40}) {
    std::uniform_int_distribution<int> rank_d(1, 3);
    // Extent 0 is included so that empty layouts, which are always injective, come up as well.
    std::uniform_int_distribution<int> extent_d(0, 5);
    std::uniform_int_distribution<int> stride_d(-stride_range, stride_range);
    for (int iter = 0; iter < 4000; ++iter) {
      const int rank = rank_d(rng);
      std::vector<std::uint64_t> shape(rank);
      std::vector<std::int64_t> strides(rank);
      for (int k = 0; k < rank; ++k) {
        shape[k] = static_cast<std::uint64_t>(extent_d(rng));
        strides[k] = stride_d(rng);
      }
      auto r = layout_is_injective(shape, strides);
      // Extents and strides this small cannot overflow, so an error here is a failure in itself.
      ASSERT_TRUE(r);
      ASSERT_EQ(*r, brute_force_injective(shape, strides))
          << testing::PrintToString(shape) << " " << testing::PrintToString(strides);
    }
  }
}

}  // namespace
