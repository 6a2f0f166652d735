// The dense product over views: each route against a naive loop of its own
// summation order, zero/inf behaviour per route, validation order, the block policy,
// and the three output paths of matmul_into_view.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/stop.hpp"
#include "nusk/error.hpp"
#include "nusk_ops/application/matrix/generic_kernel.hpp"
#include "nusk_ops/application/matrix/matmul_into_view.hpp"
#include "simd_paths.hpp"

namespace {

using nusk_ops::application::matrix::matmul_into_view;
using nusk_ops::application::matrix::route_matmul;
using simd_test::same_bits;

// A matrix placed in storage with arbitrary strides; the rest of the storage holds
// guard values that must survive.
struct Placed {
  std::vector<float> storage;
  nusk::Layout2 layout;

  // hi is the highest storage position the view reaches; slack guard elements follow it. Only a
  // positive stride raises hi, so with a negative one the caller must pass an offset that keeps
  // the lowest position at 0 or above. An output of 130 x 6 with strides 12 and 1 gives hi = 129 *
  // 12 + 5 = 1553 and, with slack 3, 1557 elements.
  static Placed make(std::uint64_t rows, std::uint64_t cols, std::int64_t s0, std::int64_t s1, std::uint64_t offset,
                     std::uint32_t seed, std::uint64_t slack = 3) {
    std::int64_t hi = std::int64_t(offset);
    // A negative stride multiplied by the unsigned extent wraps, and the conversion back to
    // std::int64_t restores it: 8 * -6 is -48 again, which max turns into 0.
    if (rows && cols) hi += std::max<std::int64_t>(0, (rows - 1) * s0) + std::max<std::int64_t>(0, (cols - 1) * s1);
    Placed p;
    p.storage = simd_test::random_values(std::uint64_t(hi) + 1 + slack, seed);
    p.layout = nusk::Layout2{{rows, cols}, {s0, s1}, offset};
    return p;
  }
  static Placed row_major(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
    return make(rows, cols, std::int64_t(cols), 1, 0, seed, 0);
  }
  static Placed col_major(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
    return make(rows, cols, 1, std::int64_t(rows), 0, seed, 0);
  }
  float& at(std::uint64_t i, std::uint64_t j) {
    return storage[layout.offset + std::int64_t(i) * layout.strides[0] + std::int64_t(j) * layout.strides[1]];
  }
  nusk::ArrayView view() const { return {storage.data(), storage.size(), layout}; }
  nusk::ArrayViewMut view_mut(bool shared = false) { return {storage.data(), layout, storage.size(), shared}; }
};

// Each value stands for one arithmetic sequence. The last three fix every rounding and so can be
// compared by bits; they differ in whether zeros of A are skipped and whether the product is
// rounded before the addition.
enum class Order {
  dot,           // f64 reference with a tolerance: dot_slice's grouping depends on the path
  fma_chain,     // c <- fma(A(i,p), B(p,j), c) for p in order, zeros used
  fma_skip,      // the same chain, entries of A equal to zero skipped
  rounded_skip,  // c <- c + round(A(i,p) * B(p,j)), zeros skipped
};

// The expected output storage: the old storage with every output element replaced.
std::vector<float> expected_out(Placed a, Placed b, Placed out, bool accumulate, Order order) {
  // out arrives by value, and elements outside its layout are returned as they were, which lets
  // the caller compare guards and product in one pass.
  const auto [m, k] = a.layout.shape;
  const auto n = b.layout.shape[1];
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      float c = accumulate ? out.at(i, j) : 0.0f;
      if (order == Order::dot) {
        // The old output joins after the whole sum, while the chains below start from it; for
        // those, adding it last would change the rounding.
        double d = 0;
        for (std::uint64_t p = 0; p < k; ++p) d += double(a.at(i, p)) * b.at(p, j);
        c = accumulate ? float(d) + c : float(d);
      } else {
        for (std::uint64_t p = 0; p < k; ++p) {
          const float av = a.at(i, p), bv = b.at(p, j);
          // Only a zero in A is skipped; a zero in B still takes part. -0.0 compares equal to 0.0f
          // and is skipped as well.
          if (order != Order::fma_chain && av == 0.0f) continue;
          c = order == Order::rounded_skip ? c + (av * bv) : std::fma(av, bv, c);
        }
      }
      out.at(i, j) = c;
    }
  return out.storage;
}

struct RouteCase {
  const char* name;
  Placed a, b, out;
  Order order;
  bool nan_from_zero_times_inf;  // zeros of A used: 0 * inf reaches the output
};

std::vector<RouteCase> route_cases() {
  // Layouts and extents together select the route: packed panels and rank-1 updates have the same
  // kind of strides and differ in size, 130 x 6 x 6 against 9 x 7 x 6. The reversed output starts
  // at (m - 1) * n = 48 and steps back 6 per row, so row 8 begins at 0. In the one-row case the
  // row stride 100 is never stepped.
  const std::uint64_t m = 9, k = 7, n = 6;
  return {
      {"dot", Placed::row_major(m, k, 1), Placed::col_major(k, n, 2), Placed::row_major(m, n, 3), Order::dot, true},
      {"outer", Placed::col_major(m, k, 1), Placed::row_major(k, n, 2), Placed::row_major(m, n, 3), Order::fma_skip,
       false},
      {"contiguous bands", Placed::row_major(70, k, 1), Placed::row_major(k, 40, 2), Placed::row_major(70, 40, 3),
       Order::fma_chain, true},
      {"packed panels", Placed::row_major(130, 6, 1), Placed::row_major(6, n, 2),
       Placed::make(130, n, 2 * n, 1, 0, 3), Order::fma_chain, true},
      {"rank-1 updates", Placed::row_major(m, k, 1), Placed::row_major(k, n, 2), Placed::make(m, n, 2 * n, 1, 0, 3),
       Order::fma_chain, true},
      {"row updates (rows reversed)", Placed::row_major(m, k, 1), Placed::row_major(k, n, 2),
       Placed::make(m, n, -std::int64_t(n), 1, (m - 1) * n, 3), Order::fma_skip, false},
      {"strided, unit columns (one row)", Placed::make(1, k, 100, 2, 1, 1), Placed::row_major(k, n, 2),
       Placed::row_major(1, n, 3), Order::fma_skip, false},
      {"strided, other columns", Placed::row_major(m, k, 1), Placed::row_major(k, n, 2),
       Placed::make(m, n, 2 * n + 1, 2, 1, 3), Order::rounded_skip, false},
      {"B copied to row-major, then banded", Placed::row_major(m, k, 1), Placed::make(k, n, 1, 2 * k + 1, 0, 2),
       Placed::row_major(m, n, 3), Order::fma_chain, true},
      {"A transposed view, B strided", Placed::make(m, k, 1, 2 * m, 1, 1), Placed::make(k, n, 2 * n, 2, 0, 2),
       Placed::make(m, n, n + 1, 1, 2, 3), Order::fma_chain, true},
  };
}

class MatmulRoutes : public simd_test::PathTest {};

TEST_P(MatmulRoutes, EachRouteMatchesItsNaiveLoop) {
  for (bool accumulate : {false, true})
    for (const RouteCase& rc : route_cases()) {
      Placed out = rc.out;
      const auto want = expected_out(rc.a, rc.b, rc.out, accumulate, rc.order);
      ASSERT_TRUE(route_matmul(rc.a.view(), rc.b.view(), out.view_mut(), accumulate, 32)) << rc.name;
      // The bitwise check runs over the whole storage and so covers the guards too. For dot the
      // tolerance has a floor of 1e-5 * 8 = 8e-5, needed where terms cancel and the expected value
      // is near 0.
      if (rc.order != Order::dot) {
        EXPECT_TRUE(same_bits(out.storage, want)) << rc.name << (accumulate ? " (accumulate)" : "");
        continue;
      }
      // Every order of k rounded products stays within (k + 1) * 2^-24 * sum |terms|.
      for (std::size_t e = 0; e < want.size(); ++e)
        EXPECT_NEAR(out.storage[e], want[e], 1e-5 * (std::fabs(want[e]) + 8.0)) << rc.name << " element " << e;
    }
}

TEST_P(MatmulRoutes, ZeroTimesInfinityReachesOnlyTheRoutesThatUseZeros) {
  const float inf = std::numeric_limits<float>::infinity();
  for (RouteCase rc : route_cases()) {
    // The one-row case has only row 0; the others use row 1.
    const std::uint64_t r = rc.a.layout.shape[0] > 1 ? 1 : 0;
    rc.a.at(r, 2) = 0.0f;  // A(r, 2) = 0 facing B(2, 3) = inf
    rc.b.at(2, 3) = inf;
    Placed out = rc.out;
    ASSERT_TRUE(route_matmul(rc.a.view(), rc.b.view(), out.view_mut(), false, 32)) << rc.name;
    // 0 * inf is NaN and no later addition removes it, so a NaN here shows that the route used the
    // zero. A route that skips the zero leaves the infinite element out of this sum altogether.
    EXPECT_EQ(std::isnan(out.at(r, 3)), rc.nan_from_zero_times_inf) << rc.name;
  }
}

SIMD_INSTANTIATE_ALL_PATHS(MatmulRoutes);

TEST(MatmulRoutes, SeventyRowsInBandsOf32AndEmptyInnerDimension) {
  // These are the powers of two up to 32 that the block policy admits. 70 rows leave a remainder
  // of 2 for a block of 4 and of 6 for 8, 16 and 32; the result must have the same bits for each
  // block.
  for (std::uint64_t block : {1, 2, 4, 8, 16, 32}) {
    Placed a = Placed::row_major(70, 5, 1), b = Placed::row_major(5, 33, 2), out = Placed::row_major(70, 33, 3);
    const auto want = expected_out(a, b, out, false, Order::fma_chain);
    ASSERT_TRUE(route_matmul(a.view(), b.view(), out.view_mut(), false, block));
    EXPECT_TRUE(same_bits(out.storage, want)) << "block " << block;
  }
  // k = 0 overwriting leaves +0.0 everywhere, on the dot route too.
  for (bool dot_layouts : {true, false}) {
    Placed a = Placed::row_major(3, 0, 1);
    Placed b = dot_layouts ? Placed::make(0, 4, 1, 0, 0, 2) : Placed::row_major(0, 4, 2);
    Placed out = Placed::make(3, 4, 5, 1, 0, 3);
    ASSERT_TRUE(route_matmul(a.view(), b.view(), out.view_mut(), false, 32));
    for (std::uint64_t i = 0; i < 3; ++i)
      for (std::uint64_t j = 0; j < 4; ++j) {
        EXPECT_EQ(out.at(i, j), 0.0f);
        // -0.0 passes the equality above, so the sign is tested separately.
        EXPECT_FALSE(std::signbit(out.at(i, j)));
      }
  }
}

TEST(MatmulRoutes, BlockOutsideThePolicyStopsOnlyOnTheBandedRoute) {
  for (std::uint64_t block : {0, 3, 64}) {
    Placed a = Placed::row_major(4, 3, 1), b = Placed::row_major(3, 5, 2), out = Placed::row_major(4, 5, 3);
    try {
      (void)route_matmul(a.view(), b.view(), out.view_mut(), false, block);
      FAIL() << "no stop for block " << block;
    } catch (const base::Stop& s) {
      EXPECT_EQ(s.message,
                "internal error: entered unreachable code: matmul tile policy must return a power-of-two block <= 32");
    }
    // Dot, outer and strided routes never look at the block.
    Placed o1 = Placed::row_major(4, 5, 3), o2 = Placed::row_major(4, 5, 3), o3 = Placed::row_major(1, 5, 3);
    // One layout change per call avoids the banded route: B by columns, A by columns, A as a
    // strided single row. The temporary Placed objects live until the full expression ends, so
    // their views are valid for the call but must not be stored.
    EXPECT_TRUE(route_matmul(a.view(), Placed::col_major(3, 5, 2).view(), o1.view_mut(), false, block));
    EXPECT_TRUE(route_matmul(Placed::col_major(4, 3, 1).view(), b.view(), o2.view_mut(), false, block));
    EXPECT_TRUE(route_matmul(Placed::make(1, 3, 9, 2, 0, 1).view(), b.view(), o3.view_mut(), false, block));
  }
}

// A success becomes "(ok)", so an unexpected one fails as a text mismatch instead of reading an
// error that is not there.
std::string error_text(const nusk::Result<void>& r) { return r ? "(ok)" : nusk::to_string(r.error()); }

TEST(MatmulValidation, ErrorsInOrderAndOutputUntouched) {
  const std::string exclusive =
      "Storage error: matmul output must exclusively own its storage window (interleaved iterator-yielded sub-views "
      "are rejected)";
  const std::string aliasing = "Storage error: matmul output layout must be injective (no aliasing)";
  Placed a = Placed::row_major(3, 4, 1), b = Placed::row_major(4, 2, 2);
  // The copies lose their last element while their layouts stay: a ends at 2 * 4 + 3 = 11 and b at
  // 3 * 2 + 1 = 7, each just past the shortened storage.
  Placed a_outside = a, b_outside = b;
  a_outside.storage.resize(11);
  b_outside.storage.resize(7);
  struct Case {
    const char* what;
    Placed a, b, out;
    bool shared;
    std::string want;
  };
  // Four rows hold more than one fault, and the expected text tells which check comes first:
  // extents, A's storage, B's storage, the shared window, then aliasing. The last two rows have
  // the same layout, with row stride 0, and differ only in the shared flag. Wrong output extents
  // are reported with the shapes of the operands, not of the output.
  const Case cases[] = {
      {"inner extents differ", a, Placed::row_major(5, 2, 2), Placed::row_major(3, 2, 3), false,
       "Shape mismatch: lhs [3, 4], rhs [5, 2]"},
      {"output extents differ", a, b, Placed::row_major(3, 3, 3), true, "Shape mismatch: lhs [3, 4], rhs [4, 2]"},
      {"A outside storage, before B", a_outside, b_outside, Placed::row_major(3, 2, 3), true,
       "Storage error: storage length 11 does not cover layout physical offsets 0..=11"},
      {"B outside storage, before the output", a, b_outside, Placed::row_major(3, 2, 3), true,
       "Storage error: storage length 7 does not cover layout physical offsets 0..=7"},
      {"shared window, before aliasing", a, b, Placed::make(3, 2, 0, 1, 0, 3), true, exclusive},
      {"rows on one storage run", a, b, Placed::make(3, 2, 0, 1, 0, 3), false, aliasing},
  };
  for (const auto& c : cases) {
    Placed out = c.out;
    const auto before = out.storage;
    EXPECT_EQ(error_text(route_matmul(c.a.view(), c.b.view(), out.view_mut(c.shared), false, 32)), c.want) << c.what;
    EXPECT_TRUE(same_bits(out.storage, before)) << c.what;
  }
  // The output's own storage check comes after the shared-window test.
  Placed out = Placed::row_major(3, 2, 3);
  out.storage.resize(5);
  EXPECT_EQ(error_text(route_matmul(a.view(), b.view(), out.view_mut(), false, 32)),
            "Storage error: storage length 5 does not cover layout physical offsets 0..=5");
}

// ---- matmul_into_view ----------------------------------------------------------------

// Small integers: every route gives the exact product.
Placed integer_matrix(std::uint64_t rows, std::uint64_t cols, float base) {
  Placed p = Placed::row_major(rows, cols, 0);
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) p.at(i, j) = base + float(i) - 2.0f * float(j);
  return p;
}

// Plain float summation is exact for these small integers, so callers compare with ==. For the 2 x
// 3 matrix with base 1 and the 3 x 2 one with base -1, element (0, 0) is 1 * -1 + -1 * 0 + -3 * 1
// = -4. Copies are taken because at() is not const.
float product_at(const Placed& a, const Placed& b, std::uint64_t i, std::uint64_t j) {
  Placed ac = a, bc = b;
  float s = 0;
  for (std::uint64_t p = 0; p < a.layout.shape[1]; ++p) s += ac.at(i, p) * bc.at(p, j);
  return s;
}

std::vector<float> storage_of(std::uint64_t len, float fill) { return std::vector<float>(len, fill); }

TEST(MatmulIntoView, EachOutputPathWritesOnlyItsElements) {
  const Placed a = integer_matrix(2, 3, 1.0f), b = integer_matrix(3, 2, -1.0f), b3 = integer_matrix(3, 3, 2.0f);
  struct Case {
    const char* what;
    const Placed* rhs;
    std::uint64_t storage_len;
    nusk::Layout2 layout;
    std::vector<std::vector<std::int64_t>> positions;  // storage position of (i, j)
  };
  // Positions are written out by hand, independent of the layout arithmetic. Reversed: offset 3
  // with strides -2 and -1 puts (0, 0) at 3 and (1, 1) at 3 - 2 - 1 = 0.
  const Case cases[] = {
      {"direct, offset 3", &b, 8, {{2, 2}, {2, 1}, 3}, {{3, 4}, {5, 6}}},
      {"column-major", &b3, 6, {{2, 3}, {1, 2}, 0}, {{0, 2, 4}, {1, 3, 5}}},
      {"window of a wider matrix", &b3, 10, {{2, 3}, {5, 1}, 1}, {{1, 2, 3}, {6, 7, 8}}},
      {"reversed", &b, 4, {{2, 2}, {-2, -1}, 3}, {{3, 2}, {1, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<float> storage = storage_of(c.storage_len, -7.0f);
    nusk::ArrayViewMut out{storage.data(), c.layout, storage.size(), false};
    ASSERT_TRUE(matmul_into_view(a.view(), c.rhs->view(), out, 32)) << c.what;
    std::vector<float> want = storage_of(c.storage_len, -7.0f);
    for (std::uint64_t i = 0; i < c.positions.size(); ++i)
      for (std::uint64_t j = 0; j < c.positions[i].size(); ++j) want[c.positions[i][j]] = product_at(a, *c.rhs, i, j);
    EXPECT_EQ(storage, want) << c.what;
  }
}

TEST(MatmulIntoView, ExtentOneAxesCountAsRowMajor) {
  const Placed a = integer_matrix(1, 2, 1.0f), b = integer_matrix(2, 4, 3.0f);
  std::vector<float> storage = storage_of(4, 0.5f);
  // A single row never steps by its row stride, so 99 has no effect and four elements of storage
  // suffice; the column stride 7 of the single column below is unused in the same way.
  ASSERT_TRUE(matmul_into_view(a.view(), b.view(), {storage.data(), {{1, 4}, {99, 1}, 0}, 4, false}, 32));
  for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(storage[j], product_at(a, b, 0, j));

  const Placed c = integer_matrix(3, 2, 1.0f), d = integer_matrix(2, 1, 2.0f);
  storage = storage_of(3, 0.5f);
  ASSERT_TRUE(matmul_into_view(c.view(), d.view(), {storage.data(), {{3, 1}, {1, 7}, 0}, 3, false}, 32));
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(storage[i], product_at(c, d, i, 0));
}

TEST(MatmulIntoView, ShapeMismatchNamesTheOperandsAsEachPathSeesThem) {
  const Placed a = integer_matrix(2, 3, 1.0f), b = integer_matrix(4, 5, 1.0f);
  struct Case {
    nusk::Layout2 layout;
    std::string want;
  };
  // For a column-major output the product is formed as Cᵀ = BᵀAᵀ, so its error names Bᵀ as lhs,
  // [5, 4], and Aᵀ as rhs, [3, 2]. The other two layouts report the operands as given.
  const Case cases[] = {
      {{{2, 5}, {5, 1}, 0}, "Shape mismatch: lhs [2, 3], rhs [4, 5]"},
      {{{2, 5}, {1, 2}, 0}, "Shape mismatch: lhs [5, 4], rhs [3, 2]"},
      {{{2, 5}, {10, 1}, 0}, "Shape mismatch: lhs [2, 3], rhs [4, 5]"},
  };
  for (const auto& c : cases) {
    std::vector<float> storage = storage_of(20, 4.0f);
    EXPECT_EQ(error_text(matmul_into_view(a.view(), b.view(), {storage.data(), c.layout, 20, false}, 32)), c.want);
    EXPECT_EQ(storage, storage_of(20, 4.0f));
  }
  // Here the operands fit each other, 2 x 3 times 3 x 4, and only the 5 x 4 output is wrong, yet
  // the message still names the operands.
  std::vector<float> storage = storage_of(20, 4.0f);
  EXPECT_EQ(error_text(matmul_into_view(a.view(), integer_matrix(3, 4, 0).view(),
                                        {storage.data(), {{5, 4}, {4, 1}, 0}, 20, false}, 32)),
            "Shape mismatch: lhs [2, 3], rhs [3, 4]");
}

TEST(MatmulIntoView, EmptyInnerDimensionZeroesEveryPath) {
  const Placed a = Placed::row_major(2, 0, 1), b = Placed::row_major(0, 3, 2);
  // Row-major, column-major, and three columns with a row stride of 4: one layout for each output
  // path. There are no terms to add, but the old 9.0 must still be replaced.
  for (nusk::Layout2 l : {nusk::Layout2{{2, 3}, {3, 1}, 0}, nusk::Layout2{{2, 3}, {1, 2}, 0},
                          nusk::Layout2{{2, 3}, {4, 1}, 0}}) {
    std::vector<float> storage = storage_of(8, 9.0f);
    ASSERT_TRUE(matmul_into_view(a.view(), b.view(), {storage.data(), l, 8, false}, 32));
    for (std::uint64_t i = 0; i < 2; ++i)
      for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(storage[i * l.strides[0] + j * l.strides[1]], 0.0f);
  }
}

TEST(MatmulIntoView, SharedAliasedAndOutsideOutputs) {
  const Placed a = integer_matrix(2, 3, 1.0f), b = integer_matrix(3, 3, 2.0f);
  const std::string exclusive =
      "Storage error: matmul output must exclusively own its storage window (interleaved iterator-yielded sub-views "
      "are rejected)";
  // Shared and contiguous (either order): the error, before any arithmetic.
  for (nusk::Layout2 l : {nusk::Layout2{{2, 3}, {3, 1}, 0}, nusk::Layout2{{2, 3}, {1, 2}, 0}}) {
    std::vector<float> storage = storage_of(6, 1.0f);
    EXPECT_EQ(error_text(matmul_into_view(a.view(), b.view(), {storage.data(), l, 6, true}, 32)), exclusive);
    EXPECT_EQ(storage, storage_of(6, 1.0f));
  }
  // Shared through the temporary: the window stop, after the product, out untouched.
  std::vector<float> storage = storage_of(10, 1.0f);
  // The contiguous cases above return an error while this one throws base::Stop, so a caller of
  // matmul_into_view has to expect both forms of refusal.
  try {
    (void)matmul_into_view(a.view(), b.view(), {storage.data(), {{2, 3}, {5, 1}, 0}, 10, true}, 32);
    FAIL() << "no stop";
  } catch (const base::Stop& s) {
    EXPECT_EQ(s.message,
              "window is shared with sibling lane/axis views; a whole-window slice would alias their elements (use "
              "per-element access instead)");
  }
  EXPECT_EQ(storage, storage_of(10, 1.0f));

  // Both rows on one run: accepted, and the last row written wins.
  storage = storage_of(3, 1.0f);
  // Row stride 0 puts both rows on positions 0 to 2. route_matmul refuses such an output as
  // aliased; here the product is formed in a temporary first and then copied, so row 1 remains.
  ASSERT_TRUE(matmul_into_view(a.view(), b.view(), {storage.data(), {{2, 3}, {0, 1}, 0}, 3, false}, 32));
  for (std::uint64_t j = 0; j < 3; ++j) EXPECT_EQ(storage[j], product_at(a, b, 1, j));

  // Reaching past the storage: the same error on the temporary path (after the
  // product) as on the direct path (before it), out untouched.
  for (nusk::Layout2 l : {nusk::Layout2{{2, 3}, {4, 1}, 0}, nusk::Layout2{{2, 3}, {3, 1}, 1}}) {
    // Six elements cover positions 0 to 5. Strides 4 and 1 end at 4 + 2 = 6, and offset 1 with
    // strides 3 and 1 ends at 1 + 3 + 2 = 6; the range in the text starts at the lowest position,
    // 0 or 1.
    storage = storage_of(6, 1.0f);
    EXPECT_EQ(error_text(matmul_into_view(a.view(), b.view(), {storage.data(), l, 6, false}, 32)),
              l.strides[0] == 4 ? "Storage error: storage length 6 does not cover layout physical offsets 0..=6"
                                : "Storage error: storage length 6 does not cover layout physical offsets 1..=6");
    EXPECT_EQ(storage, storage_of(6, 1.0f));
  }
}

}  // namespace
