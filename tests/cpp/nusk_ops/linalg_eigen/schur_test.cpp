// Real Schur form and general eigenvalues: the 2 × 2 standardisation, the entries'
// edge cases and errors, and random, nearly triangular, defective and rotation-like
// matrices against NumPy and against A = Q·T·Qᵀ.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <utility>
#include <vector>

#include "eigen_support.hpp"
#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/eigen/balance.hpp"
#include "nusk_ops/application/linalg/eigen/eigen.hpp"
#include "nusk_ops/application/linalg/eigen/schur.hpp"

namespace {

using namespace eigen_test;
namespace la = nusk_ops::application::linalg;

// The Hessenberg and Francis stages are backward stable: the computed T is the exact
// Schur form of A + E with ‖E‖_F a small multiple of n·eps·‖A‖_F. 8·n·eps leaves room
// over the observed 0.2 to 1.6·n·eps, while a wrong rotation gives errors of order ‖A‖_F.
double backward_bound(std::uint64_t n) { return 8.0 * double(n) * kEps; }

void expect_standard_form(const la::eigen::StandardBlock& s) {
  if (s.c != 0.0f) {
    EXPECT_EQ(simd_test::bits(s.a), simd_test::bits(s.d));
    EXPECT_LT(double(s.b) * double(s.c), 0.0);
  }
}

// (a b; c d) = R·(a′ b′; c′ d′)·Rᵀ, R = (cs −sn; sn cs), to a few roundings of the block.
void expect_similar(const la::eigen::StandardBlock& s, float a, float b, float c, float d) {
  const double cs = s.cs, sn = s.sn;
  EXPECT_NEAR(cs * cs + sn * sn, 1.0, 4 * kEps);
  const double r[2][2] = {{cs, -sn}, {sn, cs}};
  const double m[2][2] = {{s.a, s.b}, {s.c, s.d}};
  const double want[2][2] = {{a, b}, {c, d}};
  const double scale = std::hypot(std::hypot(a, b), std::hypot(c, d));
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      double v = 0.0;
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) v += r[i][k] * m[k][l] * r[j][l];
      EXPECT_NEAR(v, want[i][j], 8 * kEps * scale) << i << "," << j;
    }
}

TEST(Standardize2x2, CasesKeepTheBlockSimilarAndStandard) {
  struct Case {
    const char* what;
    float a, b, c, d;
  };
  const Case cases[] = {
      {"upper triangular", 1, 2, 0, 4},
      {"lower triangular", 1, 0, 3, 4},
      {"already standard", 0, -1, 1, 0},
      {"real branch", 1, 2, 3, 4},
      {"complex branch", 1, -2, 3, 0},
      {"complex, unequal diagonal", 4, -5, 1, 2},
      {"real after the equal-diagonal rotation", 1, 1, 1e-7f, 1},
      {"huge, rescaled down", 1e30f, -2e30f, 3e30f, 0},
      {"tiny, rescaled up", 1e-30f, -2e-30f, 3e-30f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const la::eigen::StandardBlock s = la::eigen::standardize_2x2_block(c.a, c.b, c.c, c.d);
    expect_standard_form(s);
    expect_similar(s, c.a, c.b, c.c, c.d);
  }
  // The trivial cases are exact.
  const auto lower = la::eigen::standardize_2x2_block(1, 0, 3, 4);
  EXPECT_TRUE(same_bits({lower.a, lower.b, lower.c, lower.d, lower.cs, lower.sn}, {4, -3, 0, 1, 0, 1}));
  const auto kept = la::eigen::standardize_2x2_block(0, -1, 1, 0);
  EXPECT_TRUE(same_bits({kept.a, kept.b, kept.c, kept.d, kept.cs, kept.sn}, {0, -1, 1, 0, 1, 0}));
}

TEST(Standardize2x2, LiteralValuesOfTheScalarFormulas) {
  // Correctly rounded square roots and single roundings make these exact everywhere.
  const auto r = la::eigen::standardize_2x2_block(1, 2, 3, 4);  // p = −1.5, z = 2.75
  EXPECT_TRUE(same_bits({r.a, r.b, r.c, r.d, r.cs, r.sn},
                        {-0x1.7d374p-2f, -1.0f, 0.0f, 0x1.57d376p+2f, -0x1.a62d5cp-1f, 0x1.21ac46p-1f}));
  const auto s = la::eigen::standardize_2x2_block(1, 1, 1e-7f, 1);
  EXPECT_TRUE(same_bits({s.a, s.b, s.c, s.d, s.cs, s.sn},
                        {0x1.0014bap+0f, 0x1.fffffcp-1f, 0.0f, 0x1.ffd68ep-1f, 1.0f, 0x1.4b96bep-12f}));
}

nusk::ArrayView view2(const std::vector<float>& a, std::uint64_t n) { return view_of(a, n, n); }

TEST(SchurEntries, ShapeAndEmpty) {
  const std::vector<float> wide(6, 1.0f);
  const nusk::NuskError mismatch = nusk::ShapeMismatch{{2, 3}, {2, 2}};
  EXPECT_EQ(la::eigen::schur_decompose(view_of(wide, 2, 3)).error(), mismatch);
  EXPECT_EQ(la::eigen::general_eigenvalues(view_of(wide, 2, 3)).error(), mismatch);

  const std::vector<float> none;
  const auto f = la::eigen::schur_decompose(view2(none, 0));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->n, 0u);
  EXPECT_TRUE(f->q.empty() && f->t.empty());
  EXPECT_EQ(la::eigen::schur_q(*f).layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_EQ(la::eigen::schur_t(*f).layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_TRUE(la::eigen::general_eigenvalues(view2(none, 0))->empty());
}

TEST(SchurEntries, SmallExactCases) {
  struct Case {
    const char* what;
    std::vector<float> a;
    std::vector<float> t;
    std::vector<float> q;
    std::vector<la::eigen::Eigenvalue> values;
  };
  const Case cases[] = {
      {"1 × 1", {-2.5f}, {-2.5f}, {1.0f}, {{-2.5f, 0.0f}}},
      {"rotation, already standard", {0, -1, 1, 0}, {0, -1, 1, 0}, {1, 0, 0, 1}, {{0, 1}, {0, -1}}},
      {"nilpotent", {0, 1, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 1}, {{0, 0}, {0, 0}}},
      {"upper triangular", {3, 1, 2, 0, -1, 5, 0, 0, 2},
       {3, 1, 2, 0, -1, 5, 0, 0, 2}, identity(3), {{3, 0}, {-1, 0}, {2, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = c.values.size();
    const auto f = la::eigen::schur_decompose(view2(c.a, n));
    ASSERT_TRUE(f);
    EXPECT_TRUE(same_bits(f->t, c.t));
    EXPECT_TRUE(same_bits(f->q, c.q));
    const auto e = la::eigen::general_eigenvalues(view2(c.a, n));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(simd_test::bits((*e)[i].re), simd_test::bits(c.values[i].re)) << i;
      EXPECT_EQ(simd_test::bits((*e)[i].im), simd_test::bits(c.values[i].im)) << i;
    }
  }
}

TEST(Balancing, IsolationFollowsTheZeroPattern) {
  // x marks a non-zero: empty columns go to the top as they appear, then empty rows to
  // the bottom, each taken index emptying the others' entries in its row or column.
  struct Case {
    const char* what;
    std::vector<const char*> pattern;
    std::vector<std::uint64_t> top, active, bottom;
  };
  const Case cases[] = {
      {"dense", {"xx", "xx"}, {}, {0, 1}, {}},
      {"diagonal", {"x..", ".x.", "..x"}, {0, 1, 2}, {}, {}},
      {"zero matrix", {"..", ".."}, {0, 1}, {}, {}},
      {"upper triangular", {"xxx", ".xx", "..x"}, {0, 1, 2}, {}, {}},
      {"lower triangular", {"x..", "xx.", "xxx"}, {2, 1, 0}, {}, {}},
      {"chain below the diagonal", {"....", "x...", ".x..", "..x."}, {3, 2, 1, 0}, {}, {}},
      // A dense block with an empty row below it: only the row step finds it.
      {"empty row", {"xxx", "xxx", "..x"}, {}, {0, 1}, {2}},
      // Rows reach the bottom lowest first: taking row 3 away empties row 2.
      {"rows in turn", {"xxx.", "xx.x", "..xx", "...x"}, {}, {0, 1}, {2, 3}},
      // Both kinds around a dense block, in a shuffled order: column 4 goes to the top,
      // row 0 to the bottom, and row 3, which it empties, above it.
      {"both ends", {"x....", ".xxx.", "xxx..", "x..x.", ".x..x"}, {4}, {1, 2}, {3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t n = c.pattern.size();
    std::vector<float> a(n * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) a[i * n + j] = c.pattern[i][j] == 'x' ? float(i + 2 * j + 1) : 0.0f;
    const la::eigen::EigenvalueIsolation iso = la::eigen::isolate_eigenvalues(a, n);
    EXPECT_EQ(iso.top, c.top);
    EXPECT_EQ(iso.active, c.active);
    EXPECT_EQ(iso.bottom, c.bottom);
  }
}

// The off-diagonal 2-norms of row i and column i of D⁻¹·A·D, D = diag(2^e), in f64 from
// the f32 entries.
std::pair<double, double> row_and_column_norms(const std::vector<float>& a, std::uint64_t n,
                                               const std::vector<std::int64_t>& e, std::uint64_t i) {
  double r = 0.0, c = 0.0;
  for (std::uint64_t j = 0; j < n; ++j)
    if (j != i) {
      r += std::pow(std::ldexp(double(a[i * n + j]), int(e[j] - e[i])), 2);
      c += std::pow(std::ldexp(double(a[j * n + i]), int(e[i] - e[j])), 2);
    }
  return {std::sqrt(r), std::sqrt(c)};
}

TEST(Balancing, FactorsBringRowsAndColumnsTogetherFromTheEntriesAsGiven) {
  // Off-diagonal 2-norms of each row and its column of D⁻¹·A·D, in f64 from the f32
  // entries: within a factor 4 of each other (rounding the factors to whole exponents
  // moves an entry by up to 2^±1), however far apart they were and wherever the entries
  // lie in the range.
  const auto ratio = [](const std::vector<float>& a, std::uint64_t n, const std::vector<std::int64_t>& e) {
    double worst = 1.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto [r, c] = row_and_column_norms(a, n, e, i);
      if (r > 0.0 && c > 0.0) worst = std::max(worst, std::max(r / c, c / r));
    }
    return worst;
  };
  // A chain of order 10 with links 2^∓(6i) above and below the diagonal, its indices in
  // the order p: the symmetrising factors span 2^270.
  const std::uint64_t p[10] = {3, 7, 0, 9, 5, 1, 8, 2, 6, 4};
  std::vector<float> chain(100, 0.0f);
  for (std::uint64_t i = 0; i < 10; ++i) chain[p[i] * 10 + p[i]] = float(i) - 4.5f;
  for (std::uint64_t i = 0; i + 1 < 10; ++i) {
    chain[p[i] * 10 + p[i + 1]] = std::ldexp(1.5f, -6 * int(i + 1));
    chain[p[i + 1] * 10 + p[i]] = std::ldexp(1.5f, 6 * int(i + 1));
  }
  // The same links closed into a cycle: no longer a tree, balanced by the sweeps.
  std::vector<float> cycle = chain;
  cycle[p[9] * 10 + p[0]] = 1.0f;
  cycle[p[0] * 10 + p[9]] = 1.0f;
  struct Case {
    const char* what;
    std::vector<float> a;
    std::uint64_t n;
  };
  const Case cases[] = {
      {"a subnormal beside the largest entries", {0.0f, 3e38f, 1e-45f, 0.0f}, 2},
      {"a 3-ring at both ends of the range", {0, 3e38f, 0, 0, 0, 2e-2f, 2e-40f, 0, 0}, 3},
      {"a permuted chain", chain, 10},
      {"a graded cycle", cycle, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::int64_t> e = la::eigen::balancing_exponents(c.a, c.n);
    ASSERT_EQ(e.size(), c.n);
    EXPECT_LE(ratio(c.a, c.n, e), 4.0);
  }
  // A chain whose links differ by an even power of two is made exactly symmetric.
  const std::vector<std::int64_t> e = la::eigen::balancing_exponents(chain, 10);
  for (std::uint64_t i = 0; i + 1 < 10; ++i)
    EXPECT_EQ(std::ldexp(chain[p[i] * 10 + p[i + 1]], int(e[p[i + 1]] - e[p[i]])),
              std::ldexp(chain[p[i + 1] * 10 + p[i]], int(e[p[i]] - e[p[i + 1]])))
        << i;
}

TEST(Balancing, StronglyConnectedPartsAndHangingTreesAreBalancedApart) {
  // Two strongly connected parts, the first leading to the second by one entry only:
  // a graded dense 3 × 3 block, and a graded 4-cycle from which a chain of two steep
  // links hangs. Between the parts no balance exists (the leading entry only shrinks as
  // they are pushed apart): each is balanced by itself, the hanging links exactly.
  const std::uint64_t n = 9;
  std::vector<float> a(n * n, 0.0f);
  const auto at = [&](std::uint64_t i, std::uint64_t j) -> float& { return a[i * n + j]; };
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 3; ++j) at(i, j) = std::ldexp(1.0f + float(i + 2 * j) / 8, 20 * (int(i) - int(j)));
  const std::uint64_t cycle[4] = {3, 4, 5, 6};
  for (int k = 0; k < 4; ++k) {
    at(cycle[k], cycle[(k + 1) % 4]) = std::ldexp(1.5f, 30 * (k + 1));
    at(cycle[(k + 1) % 4], cycle[k]) = std::ldexp(1.25f, -10 * (k + 1));
  }
  at(6, 7) = 0x1p-100f;
  at(7, 6) = 0x1p100f;
  at(7, 8) = 0x1p120f;
  at(8, 7) = 0x1p-120f;
  at(0, 5) = 1.0f;
  const std::vector<std::int64_t> e = la::eigen::balancing_exponents(a, n);
  ASSERT_EQ(e.size(), n);
  const auto part_ratio = [&](std::uint64_t lo, std::uint64_t hi) {
    double worst = 1.0;
    for (std::uint64_t i = lo; i < hi; ++i) {
      double r = 0.0, c = 0.0;
      for (std::uint64_t j = lo; j < hi; ++j)
        if (j != i) {
          r += std::pow(std::ldexp(double(at(i, j)), int(e[j] - e[i])), 2);
          c += std::pow(std::ldexp(double(at(j, i)), int(e[i] - e[j])), 2);
        }
      worst = std::max(worst, std::sqrt(std::max(r / c, c / r)));
    }
    return worst;
  };
  EXPECT_LE(part_ratio(0, 3), 4.0);
  EXPECT_LE(part_ratio(3, 9), 4.0);
  EXPECT_EQ(e[7] - e[6], 100);
  EXPECT_EQ(e[8] - e[7], -120);
  // The first part's factors lie about its own middle, not pushed away from the second.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_LE(std::abs(e[i]), 40) << i;
  // The parts in block upper triangular order, the one that leads to the other first,
  // with the same factors; transposed, the lead runs the other way and so does the order.
  const std::vector<std::uint64_t> first{0, 1, 2}, second{3, 4, 5, 6, 7, 8};
  const std::vector<la::eigen::BalancedPart> parts = la::eigen::balanced_parts(a, n);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].indices, first);
  EXPECT_EQ(parts[1].indices, second);
  for (const la::eigen::BalancedPart& part : parts)
    for (std::uint64_t p = 0; p < part.indices.size(); ++p) EXPECT_EQ(part.exponents[p], e[part.indices[p]]);
  std::vector<float> t(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
  const std::vector<la::eigen::BalancedPart> reversed = la::eigen::balanced_parts(t, n);
  ASSERT_EQ(reversed.size(), 2u);
  EXPECT_EQ(reversed[0].indices, second);
  EXPECT_EQ(reversed[1].indices, first);
}

TEST(Balancing, SameFactorsOnEverySimdPath) {
  // The sums run in sixteen fixed chains on every path, the column sums one chain per
  // column: a graded chain over a dense background (orders off the vector widths) and a
  // sparse graded cycle give the same exponents however the processor adds.
  const auto graded = [](std::uint64_t n, bool dense, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<int> step(-9, 9);
    std::vector<int> e(n, 0);
    for (std::uint64_t i = 1; i < n; ++i) e[i] = std::clamp(e[i - 1] + step(gen), -60, 60);
    std::vector<float> a(n * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (dense)
        for (std::uint64_t j = 0; j < n; ++j) a[i * n + j] = std::ldexp(normal(gen), -100);
      a[i * n + i] = normal(gen);
      const std::uint64_t j = (i + 1) % n;
      a[i * n + j] = std::ldexp(normal(gen), e[i] - e[j]);
      a[j * n + i] = std::ldexp(normal(gen), e[j] - e[i]);
    }
    return a;
  };
  for (const auto& [n, dense] : {std::pair<std::uint64_t, bool>{37, true}, {203, true}, {150, false}}) {
    SCOPED_TRACE(testing::Message() << "order " << n << (dense ? ", dense" : ", sparse"));
    const std::vector<float> a = graded(n, dense, unsigned(n));
    ASSERT_TRUE(simd_test::force_path(simd_test::SimdPath::portable));
    const std::vector<std::int64_t> want = la::eigen::balancing_exponents(a, n);
    platform::restore_cpu_features();
    for (const auto path : {simd_test::SimdPath::avx2_fma, simd_test::SimdPath::avx512}) {
      if (!simd_test::force_path(path)) continue;
      EXPECT_EQ(la::eigen::balancing_exponents(a, n), want) << simd_test::path_name(path);
      platform::restore_cpu_features();
    }
  }
}

TEST(Balancing, NoFactorsForABalancedMatrixAndFactorsOfAnySpan) {
  // Already balanced: every factor 1, so the eigenvalues take the path of the matrix as
  // given, bit for bit.
  const std::vector<float> sym = {1, 2, 3, 2, 5, -1, 3, -1, 4};
  for (std::int64_t v : la::eigen::balancing_exponents(sym, 3)) EXPECT_EQ(v, 0);
  EXPECT_EQ(la::eigen::balancing_exponents(std::vector<float>{7.0f}, 1), std::vector<std::int64_t>{0});
  // Chains with links 2^∓126 need factors 2^(126·(n − 1)) apart, far past the f64 range
  // from order 10 on: every link made symmetric all the same, in order and reversed.
  for (const std::uint64_t n : {14u, 200u}) {
    for (const bool reversed : {false, true}) {
      SCOPED_TRACE(testing::Message() << "order " << n << (reversed ? ", reversed" : ""));
      std::vector<float> a(n * n, 0.0f);
      const auto at = [&](std::uint64_t i, std::uint64_t j) -> float& {
        return reversed ? a[(n - 1 - i) * n + (n - 1 - j)] : a[i * n + j];
      };
      for (std::uint64_t i = 0; i + 1 < n; ++i) {
        at(i, i + 1) = 0x1p-126f;
        at(i + 1, i) = 0x1p126f;
      }
      const std::vector<std::int64_t> e = la::eigen::balancing_exponents(a, n);
      for (std::uint64_t i = 0; i + 1 < n; ++i) {
        const std::uint64_t u = reversed ? n - 1 - i : i, v = reversed ? n - 2 - i : i + 1;
        EXPECT_EQ(e[u] - e[v], -126) << i;
      }
    }
  }
}

TEST(Balancing, NearlyBalancedPatternsAreNotGraded) {
  // Upper Hessenberg matrices whose rows and columns stand about as large as each other:
  // the least sum of the off-diagonal magnitudes grades them by 2^±20 (Grcar) and 2^±38
  // (order 200) while their Frobenius norm barely moves or grows, and their eigenvalues
  // lose up to every digit; the least Frobenius norm still grades the second by 2^±9 for
  // a sixth of its norm. Grcar's matrix (ones on the diagonal and three superdiagonals,
  // −1 below) is left as it is; a Hessenberg pattern of the sizes a Gaussian matrix's
  // form has (N(0, 1) on and above the diagonal, √(n − k − 1) below column k) only where
  // its rows and columns are far apart (its last rows), and its norm falls.
  const std::uint64_t g = 50;
  std::vector<float> grcar(g * g, 0.0f);
  for (std::uint64_t i = 0; i < g; ++i) {
    for (std::uint64_t j = i; j < std::min(g, i + 4); ++j) grcar[i * g + j] = 1.0f;
    if (i > 0) grcar[i * g + i - 1] = -1.0f;
  }
  for (std::int64_t v : la::eigen::balancing_exponents(grcar, g)) EXPECT_EQ(v, 0);

  const std::uint64_t n = 200;
  std::mt19937 gen(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> h(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = i; j < n; ++j) h[i * n + j] = normal(gen);
    if (i > 0) h[i * n + i - 1] = std::sqrt(float(n - i));
  }
  const std::vector<std::int64_t> e = la::eigen::balancing_exponents(h, n);
  const auto [lo, hi] = std::minmax_element(e.begin(), e.end());
  EXPECT_LE(*hi - *lo, 8);
  double before = 0.0, after = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::vector<std::int64_t> none(n, 0);
    before += std::pow(row_and_column_norms(h, n, none, i).first, 2);
    after += std::pow(row_and_column_norms(h, n, e, i).first, 2);
  }
  EXPECT_LT(after, before);
}

TEST(SchurEntries, RealTwoByTwoBlockIsSplit) {
  const std::vector<float> a = {1, 2, 3, 4};
  const auto f = la::eigen::schur_decompose(view2(a, 2));
  ASSERT_TRUE(f);
  const la::eigen::StandardBlock s = la::eigen::standardize_2x2_block(1, 2, 3, 4);
  EXPECT_TRUE(same_bits(f->t, {s.a, s.b, 0.0f, s.d}));
  // Q = I·R with R = (cs −sn; sn cs).
  EXPECT_TRUE(same_bits(f->q, {s.cs, -s.sn, s.sn, s.cs}));
  const auto e = la::eigen::general_eigenvalues(view2(a, 2));
  ASSERT_TRUE(e);
  EXPECT_NEAR((*e)[0].re, -0.3722813, 1e-6);
  EXPECT_NEAR((*e)[1].re, 5.3722813, 1e-6);
  EXPECT_EQ(simd_test::bits((*e)[0].im), 0u);
  EXPECT_EQ(simd_test::bits((*e)[1].im), 0u);
}

TEST(SchurEntries, NonFiniteInputIsReportedByTheHessenbergStage) {
  const nusk::NuskError want = nusk::StorageError{"Hessenberg input contains a non-finite value"};
  for (const float bad : {kNaN, kInf}) {
    const std::vector<float> a = {1, 2, bad, 4};
    EXPECT_EQ(la::eigen::schur_decompose(view2(a, 2)).error(), want);
    EXPECT_EQ(la::eigen::general_eigenvalues(view2(a, 2)).error(), want);
  }
}

TEST(SchurEntries, ResultsBeyondTheScalarRange) {
  // Eigenvalues 6e38 and 0: the gate scales the input down, the rescaled largest one
  // overflows.
  const std::vector<float> a(4, 3e38f);
  const auto f = la::eigen::schur_decompose(view2(a, 2));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), nusk::NuskError(nusk::Overflow{"Schur form entry exceeds the scalar range"}));
  const auto e = la::eigen::general_eigenvalues(view2(a, 2));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), nusk::NuskError(nusk::Overflow{"eigenvalue exceeds the scalar range"}));
  EXPECT_NE(nusk::to_string(e.error()).find("eigenvalue exceeds the scalar range"), std::string::npos);
}

TEST(SchurEntries, LargeInputIsGatedAndScaledBack) {
  const std::uint64_t n = 8;
  const std::vector<float> a = general_matrix(kRandom, n, 61);
  std::vector<float> big(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) big[i] = std::ldexp(a[i], 100);
  const auto f = la::eigen::schur_decompose(view2(a, n));
  const auto g = la::eigen::schur_decompose(view2(big, n));
  ASSERT_TRUE(f && g);
  // Q is not rescaled; T and the eigenvalues carry the factor 2^100 again.
  EXPECT_LE(orthogonality_defect(g->q, n), backward_bound(n));
  const double scale = frobenius(a);
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(std::fabs(g->q[i]), std::fabs(f->q[i]), 1e-4) << i;
    EXPECT_NEAR(std::ldexp(std::fabs(g->t[i]), -100), std::fabs(f->t[i]), 1e-4 * scale) << i;
  }
  const auto e = la::eigen::general_eigenvalues(view2(a, n));
  const auto eb = la::eigen::general_eigenvalues(view2(big, n));
  ASSERT_TRUE(e && eb);
  std::vector<std::complex<double>> want;
  for (const auto& v : *e) want.emplace_back(std::ldexp(v.re, 100), std::ldexp(v.im, 100));
  expect_same_spectrum(*eb, want, std::vector<double>(n, std::ldexp(1e-4 * scale, 100)));
}

// A = 2^t·D·B·D⁻¹ with D = diag(2^e_i) and B the symmetric hash matrix: every entry is
// B's times a power of two (all normal), so A has exactly the eigenvalues of B times
// 2^t, however widely it is graded. e_i rises evenly from −spread to spread, or in one
// step half-way (two blocks).
struct GradedCase {
  const char* name;
  std::int32_t spread;
  bool two_blocks;
  std::int32_t t;
};

std::vector<float> graded_similar(const std::vector<float>& b, std::uint64_t n, const GradedCase& c) {
  std::vector<std::int32_t> e(n);
  for (std::uint64_t i = 0; i < n; ++i)
    e[i] = c.two_blocks ? (2 * i < n ? -c.spread : c.spread)
                        : static_cast<std::int32_t>(std::lround(-c.spread + 2.0 * c.spread * double(i) / double(n - 1)));
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) a[i * n + j] = std::ldexp(b[i * n + j], e[i] - e[j] + c.t);
  return a;
}

TEST(SchurEntries, GradedSimilarityKeepsTheEigenvaluesOfItsCore) {
  // Entries of B are multiples of 2^-8 up to 4. The first case spans 2^-120 … 2^114:
  // gated down before balancing, its smallest entries were flushed and every digit was
  // lost. The second holds a 10 × 10 block up to 2^127 beside one down to 2^-107: the
  // 1-norms of its rows and columns overflow unless the block is moved down before
  // balancing. The third lies below the gate's window, which scales it up first.
  const GradedCase cases[] = {
      {"graded over the whole range", 56, false, 0},
      {"two blocks, up to the largest binade", 56, true, 13},
      {"graded and tiny", 8, false, -100},
  };
  const std::uint64_t n = 20;
  const std::vector<float> b = symmetric_matrix(n, 71);
  const auto core = la::eigen::general_eigenvalues(view2(b, n));
  ASSERT_TRUE(core);
  for (const GradedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> a = graded_similar(b, n, c);
    const auto got = la::eigen::general_eigenvalues(view2(a, n));
    ASSERT_TRUE(got) << nusk::to_string(got.error());
    std::vector<std::complex<double>> want;
    for (const auto& v : *core) want.emplace_back(std::ldexp(double(v.re), c.t), std::ldexp(double(v.im), c.t));
    // Both sides are backward stable for a symmetric core, whose eigenvalues move no
    // more than its perturbation: twice the backward bound, at the scale 2^t.
    const double tol = std::ldexp(2.0 * backward_bound(n) * frobenius(b), c.t);
    expect_same_spectrum(*got, want, std::vector<double>(n, tol));
  }
}

// A = Q·T·Qᵀ, Q orthogonal, T quasi-triangular with standardised blocks, the
// eigenvalue list in T's diagonal order with +im first and +0.0 for real ones.
void check_schur(const std::vector<float>& a, std::uint64_t n) {
  const auto f = la::eigen::schur_decompose(view2(a, n));
  ASSERT_TRUE(f) << nusk::to_string(f.error());
  const auto& t = f->t;
  const auto& q = f->q;
  EXPECT_LE(orthogonality_defect(q, n), backward_bound(n));
  const auto qt = product(q, t, n, n, n);
  double err = 0.0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t l = 0; l < n; ++l) s += qt[i * n + l] * double(q[j * n + l]);
      err += (s - a[i * n + j]) * (s - a[i * n + j]);
    }
  EXPECT_LE(std::sqrt(err), backward_bound(n) * frobenius(a));

  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) ASSERT_EQ(t[i * n + j], 0.0f) << i << "," << j;
  std::vector<la::eigen::Eigenvalue> from_t;
  for (std::uint64_t i = 0; i < n;) {
    if (i + 1 < n && t[(i + 1) * n + i] != 0.0f) {
      EXPECT_EQ(simd_test::bits(t[i * n + i]), simd_test::bits(t[(i + 1) * n + i + 1])) << i;
      EXPECT_LT(double(t[i * n + i + 1]) * double(t[(i + 1) * n + i]), 0.0) << i;
      if (i + 2 < n) {
        EXPECT_EQ(t[(i + 2) * n + i + 1], 0.0f) << i;
      }
      const float omega = std::sqrt(std::fabs(t[(i + 1) * n + i])) * std::sqrt(std::fabs(t[i * n + i + 1]));
      from_t.push_back({t[i * n + i], omega});
      from_t.push_back({t[i * n + i], -omega});
      i += 2;
    } else {
      from_t.push_back({t[i * n + i], 0.0f});
      i += 1;
    }
  }

  const auto e = la::eigen::general_eigenvalues(view2(a, n));
  ASSERT_TRUE(e) << nusk::to_string(e.error());
  ASSERT_EQ(e->size(), n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const la::eigen::Eigenvalue v = (*e)[i];
    if (v.im == 0.0f) {
      EXPECT_EQ(simd_test::bits(v.im), 0u) << "real eigenvalue " << i << " has imaginary part -0";
    } else if (v.im > 0.0f) {
      ASSERT_LT(i + 1, n);
      EXPECT_EQ(simd_test::bits((*e)[i + 1].re), simd_test::bits(v.re)) << i;
      EXPECT_EQ((*e)[i + 1].im, -v.im) << i;
      ++i;
    } else {
      ADD_FAILURE() << "eigenvalue " << i << " lists its negative imaginary part first";
    }
  }
  // Up to 31 columns both iterations update the active window with the same column
  // formula, so the values-only run reaches T's diagonal blocks bit for bit, unless
  // balancing gave it another (permuted or diagonally similar) matrix to start from.
  const std::vector<std::int64_t> factors = la::eigen::balancing_exponents(a, n);
  if (n <= 31 && la::eigen::isolate_eigenvalues(a, n).active.size() == n &&
      std::all_of(factors.begin(), factors.end(), [](std::int64_t e) { return e == 0; })) {
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(simd_test::bits((*e)[i].re), simd_test::bits(from_t[i].re)) << i;
      EXPECT_EQ(simd_test::bits((*e)[i].im), simd_test::bits(from_t[i].im)) << i;
    }
  }
}

class SchurAgainstNumpy : public ::testing::TestWithParam<GeneralCase> {};

TEST_P(SchurAgainstNumpy, FactorsAndEigenvalues) {
  const GeneralCase& c = GetParam();
  const std::vector<float> a = general_matrix(c.kind, c.n, c.seed);
  check_schur(a, c.n);
  const auto e = la::eigen::general_eigenvalues(view2(a, c.n));
  ASSERT_TRUE(e);
  // First-order perturbation: an eigenvalue moves by at most its condition number
  // times the backward error.
  std::vector<std::complex<double>> want;
  std::vector<double> tol;
  for (const auto& r : c.values) {
    want.emplace_back(r.re, r.im);
    tol.push_back(r.cond * backward_bound(c.n) * frobenius(a));
  }
  expect_same_spectrum(*e, want, tol);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, SchurAgainstNumpy, ::testing::ValuesIn(kGeneralCases),
                         [](const ::testing::TestParamInfo<GeneralCase>& info) {
                           return std::string(info.param.kind == kRandom ? "random" : "nearly_triangular") +
                                  "_n" + std::to_string(info.param.n);
                         });

TEST(SchurSpecial, DefectiveMatrix) {
  // A = S·J·S⁻¹ with J = J₂(2) ⊕ J₂(−1) ⊕ [3] and a unimodular integer S, so A is an
  // exact integer matrix. A Jordan block of order 2 turns a backward error δ into an
  // eigenvalue error of order √(δ·‖A‖).
  const std::uint64_t n = 5;
  const double j[5][5] = {{2, 1, 0, 0, 0}, {0, 2, 0, 0, 0}, {0, 0, -1, 1, 0}, {0, 0, 0, -1, 0}, {0, 0, 0, 0, 3}};
  const double l[5][5] = {{1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {-2, 1, 1, 0, 0}, {0, 3, -1, 1, 0}, {1, 0, 2, -1, 1}};
  // S = L·Lᵀ with a unit lower triangular integer L, so det S = 1.
  double s[5][5] = {}, si[5][5] = {};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c)
      for (int k = 0; k < 5; ++k) s[r][c] += l[r][k] * l[c][k];
  // L⁻¹ by exact integer substitution, then S⁻¹ = L⁻ᵀ·L⁻¹.
  double li[5][5] = {};
  for (int c = 0; c < 5; ++c) {
    li[c][c] = 1;
    for (int r = c + 1; r < 5; ++r) {
      double v = 0;
      for (int k = c; k < r; ++k) v -= l[r][k] * li[k][c];
      li[r][c] = v;
    }
  }
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c)
      for (int k = 0; k < 5; ++k) si[r][c] += li[k][r] * li[k][c];
  std::vector<float> a(n * n);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 5; ++c) {
      double v = 0;
      for (int x = 0; x < 5; ++x)
        for (int y = 0; y < 5; ++y) v += s[r][x] * j[x][y] * si[y][c];
      ASSERT_EQ(v, std::round(v));
      a[r * n + c] = static_cast<float>(v);
    }
  check_schur(a, n);
  const auto e = la::eigen::general_eigenvalues(view2(a, n));
  ASSERT_TRUE(e);
  const double norm = frobenius(a);
  const double jordan_tol = 4.0 * std::sqrt(backward_bound(n)) * norm;
  expect_same_spectrum(*e, {{2, 0}, {2, 0}, {-1, 0}, {-1, 0}, {3, 0}}, std::vector<double>(n, jordan_tol));
}

TEST(SchurSpecial, RotationLikeMatrices) {
  // H·diag(R(θ₁), R(θ₂), R(θ₃), 1/2)·H with a Householder H = I − 2uuᵀ/uᵀu: an
  // orthogonally similar copy of plane rotations, eigenvalues e^{±iθ} and 1/2.
  const std::uint64_t n = 7;
  const double theta[3] = {0.3, 2.0, 3.1};
  std::vector<double> d(n * n, 0.0);
  for (int b = 0; b < 3; ++b) {
    const double c = std::cos(theta[b]), s = std::sin(theta[b]);
    d[(2 * b) * n + 2 * b] = c;
    d[(2 * b) * n + 2 * b + 1] = -s;
    d[(2 * b + 1) * n + 2 * b] = s;
    d[(2 * b + 1) * n + 2 * b + 1] = c;
  }
  d[6 * n + 6] = 0.5;
  const double u[7] = {1, -2, 0.5, 3, 1, -1, 2};
  double uu = 0;
  for (double x : u) uu += x * x;
  std::vector<double> h(n * n);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) h[r * n + c] = (r == c ? 1.0 : 0.0) - 2 * u[r] * u[c] / uu;
  std::vector<float> a(n * n);
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) {
      double v = 0;
      for (std::uint64_t x = 0; x < n; ++x)
        for (std::uint64_t y = 0; y < n; ++y) v += h[r * n + x] * d[x * n + y] * h[y * n + c];
      a[r * n + c] = static_cast<float>(v);
    }
  check_schur(a, n);
  const auto e = la::eigen::general_eigenvalues(view2(a, n));
  ASSERT_TRUE(e);
  std::vector<std::complex<double>> want;
  for (double t : theta) {
    want.push_back(std::polar(1.0, t));
    want.push_back(std::polar(1.0, -t));
  }
  want.emplace_back(0.5, 0.0);
  // A normal matrix: every eigenvalue has condition 1; the f32 rounding of A adds
  // another eps-sized perturbation.
  expect_same_spectrum(*e, want, std::vector<double>(n, 2 * backward_bound(n) * frobenius(a)));
}

TEST(SchurSpecial, CyclicPermutation) {
  for (const std::uint64_t n : {3u, 7u, 16u}) {
    std::vector<float> a(n * n, 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) a[((i + 1) % n) * n + i] = 1.0f;
    check_schur(a, n);
    const auto e = la::eigen::general_eigenvalues(view2(a, n));
    ASSERT_TRUE(e);
    std::vector<std::complex<double>> roots;
    for (std::uint64_t k = 0; k < n; ++k) roots.push_back(std::polar(1.0, 2 * M_PI * double(k) / double(n)));
    expect_same_spectrum(*e, roots, std::vector<double>(n, backward_bound(n) * frobenius(a)));
  }
}

TEST(SchurSpecial, StridedInputEqualsItsContiguousCopy) {
  const std::uint64_t n = 9;
  const std::vector<float> a = general_matrix(kRandom, n, 71);
  const auto via_view = la::eigen::schur_decompose(transposed_view(a, n, n));
  const auto direct = la::eigen::schur_decompose(view2(transpose(a, n, n), n));
  ASSERT_TRUE(via_view && direct);
  EXPECT_TRUE(same_bits(via_view->t, direct->t));
  EXPECT_TRUE(same_bits(via_view->q, direct->q));
  EXPECT_TRUE(same_bits(la::eigen::schur_q(*direct).data, direct->q));
  EXPECT_TRUE(same_bits(la::eigen::schur_t(*direct).data, direct->t));
}

}  // namespace
