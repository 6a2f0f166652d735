// The numerical rank: the cut-off's values, the count at its exact boundary, a matrix
// whose largest singular value lies beyond the f32 range, and the non-finite answers.
#include <gtest/gtest.h>

#include <cmath>

#include "nusk_ops/application/linalg/svd/rank.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
namespace la = nusk_ops::application::linalg;

TEST(Rank, CutOffFollowsTheLogOfTheLongSide) {
  struct Case {
    std::uint64_t m, n;
    double units;  // of 2^-23
  };
  const Case cases[] = {{1, 1, 0.0}, {1, 5, 4.5 * std::log2(5.0)}, {2, 2, 4.5},          {1000, 3, 4.5 * std::log2(1000.0)},
                        {3, 1000, 4.5 * std::log2(1000.0)},        {1u << 20, 4, 90.0}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(la::svd::rank_cutoff(c.m, c.n), float(c.units * kEps)) << c.m << " x " << c.n;
}

TEST(Rank, CountsValuesStrictlyAboveTheCutOff) {
  const float cut = la::svd::rank_cutoff(3, 3);  // relative to σmax = 2 below
  const std::vector<float> s{2.0f, 2.0f * cut, std::nextafter(2.0f * cut, 1.0f)};
  EXPECT_EQ(la::svd::rank_of_singular_values(s, 3, 3), 2u);
  EXPECT_EQ(la::svd::rank_of_singular_values(std::vector<float>{0, 0}, 2, 2), 0u);
  EXPECT_EQ(la::svd::rank_of_singular_values(std::vector<float>{}, 0, 3), 0u);
}

TEST(Rank, SingularValuesBeyondTheRangeStillHaveARank) {
  // σ = 3e38·√2 twice: the singular values themselves overflow, their ratios do not.
  const std::vector<float> full{3e38f, 3e38f, 3e38f, -3e38f};
  EXPECT_EQ(la::svd::svd_singular_values(view_of(full, 2, 2)).value(), (std::vector<float>{kInf, kInf}));
  auto r = la::svd::svd_numerical_rank(view_of(full, 2, 2));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(*r, 2u);
  const std::vector<float> one{3e38f, 3e38f, 3e38f, 3e38f};
  EXPECT_EQ(la::svd::svd_numerical_rank(view_of(one, 2, 2)).value(), 1u);
}

TEST(Rank, NonFiniteEntriesLeaveNoRank) {
  struct Case {
    std::vector<float> values;
    bool nan, inf;
  };
  const Case cases[] = {{{1, 2, 3, 4}, false, false}, {{kInf, 0, 0, 1}, false, true}, {{kInf, kNaN, 0, 1}, true, true}};
  for (const Case& c : cases) {
    // Through a transposed view as well: the scan reads the view, not the storage order.
    for (const nusk::ArrayView& v : {view_of(c.values, 2, 2), transposed_view(c.values, 2, 2)}) {
      auto r = la::svd::numerical_rank(v);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->has_nan, c.nan);
      EXPECT_EQ(r->has_infinity, c.inf);
      if (!c.nan && !c.inf) {
        EXPECT_EQ(r->rank, 2u);
      }
    }
  }
  EXPECT_EQ(error_text(la::svd::svd_numerical_rank(view_of(std::vector<float>{kNaN}, 1, 1)).error()),
            "Storage error: SVD input contains a non-finite value");
}

}  // namespace
