// Bidiagonalisation: exact small cases, shapes and errors of both forms, U·B·Vᵀ = A
// with orthogonal U and V and an exact band on every SIMD path, and the values-only
// bands against the full reduction and against strided and extreme inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_values.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal_bisection.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"
#include "svd_support.hpp"

namespace {

using namespace svd_test;
using nusk_ops::application::linalg::svd::bidiagonal_decompose;
using nusk_ops::application::linalg::svd::bidiagonalize_colmajor;
using nusk_ops::application::linalg::svd::bidiagonalize_colmajor_checked;
using nusk_ops::application::linalg::svd::BidiagonalBands;
using nusk_ops::application::linalg::svd::svd_singular_values;

// Largest |A − U·B·Vᵀ| entry in float64 (U m × m, B m × n, V n × n).
double factor_error(const std::vector<float>& a, const std::vector<float>& u, const std::vector<float>& b,
                    const std::vector<float>& v, std::uint64_t m, std::uint64_t n) {
  const std::vector<double> ub = product(u, b, m, m, n);
  const std::vector<float> vt = transpose(v, n, n);
  const std::vector<double> ubvt = product(ub, vt, m, n, n);
  return max_diff(ubvt, a);
}

TEST(BidiagonalDecompose, ExactCases) {
  struct Case {
    const char* what;
    std::uint64_t m, n;
    std::vector<float> a;
    std::vector<float> u, b, v;  // expected, to 2 ulps
  };
  const Case cases[] = {
      {"3;4", 2, 1, {3, 4}, {-0.6f, -0.8f, -0.8f, 0.6f}, {-5, 0}, {1}},
      // Already bidiagonal, zero, and diagonal with negative entries: no reflector.
      {"bidiagonal", 2, 2, {1, 2, 0, 3}, identity(2), {1, 2, 0, 3}, identity(2)},
      {"zero", 3, 2, std::vector<float>(6, 0.0f), identity(3), std::vector<float>(6, 0.0f), identity(2)},
      {"diagonal", 3, 3, {-2, 0, 0, 0, 5, 0, 0, 0, -0.5f}, identity(3), {-2, 0, 0, 0, 5, 0, 0, 0, -0.5f}, identity(3)},
      {"1x1", 1, 1, {-7}, {1}, {-7}, {1}},
      {"3x0", 3, 0, {}, identity(3), {}, {}},
      {"0x0", 0, 0, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bidiagonal_decompose(view_of(c.a, c.m, c.n));
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    EXPECT_EQ(r->u.layout.shape, (std::array<std::uint64_t, 2>{c.m, c.m}));
    EXPECT_EQ(r->b.layout.shape, (std::array<std::uint64_t, 2>{c.m, c.n}));
    EXPECT_EQ(r->v.layout.shape, (std::array<std::uint64_t, 2>{c.n, c.n}));
    EXPECT_LE(max_diff(r->u.data, c.u), 2 * kEps);
    EXPECT_LE(max_diff(r->b.data, c.b), 2 * kEps * 5);
    EXPECT_LE(max_diff(r->v.data, c.v), 2 * kEps);
  }
  // Signs survive where no reflector runs.
  const std::vector<float> a{-2, 0, 0, 0, 5, 0, 0, 0, -0.5f};
  auto r = bidiagonal_decompose(view_of(a, 3, 3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->b.data, a);
}

TEST(BidiagonalDecompose, ErrorTexts) {
  const std::vector<float> wide_nan{1, kNaN, 3, 4, 5, 6};
  const std::vector<float> tall_inf{1, 2, 3, 4, kInf, 6};
  const std::vector<float> tall_nan{1, 2, 3, 4, 5, kNaN};
  struct Case {
    const char* what;
    nusk::ArrayView view;
    const char* text;
  };
  const Case cases[] = {
      // The shape is checked first, so a wide input holding a NaN reports the shape.
      {"2x3 with NaN", view_of(wide_nan, 2, 3), "Shape mismatch: lhs [2, 3], rhs [3, 3]"},
      {"inf", view_of(tall_inf, 3, 2), "Storage error: bidiagonalization input contains a non-finite value"},
      {"NaN off the band", view_of(tall_nan, 3, 2),
       "Storage error: bidiagonalization input contains a non-finite value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bidiagonal_decompose(c.view);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), c.text);
  }
  // An empty operand whose U (m × m) cannot be counted in 64 bits is refused, never
  // allocated with a wrapped size.
  const std::vector<float> none;
  const nusk::ArrayView huge{none.data(), 0, nusk::Layout2{{1ull << 40, 0}, {0, 1}, 0}};
  auto big = bidiagonal_decompose(huge);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(error_text(big.error()), "Arithmetic overflow in layout calculations: layout shape product");
  auto bands = bidiagonalize_colmajor_checked(view_of(wide_nan, 2, 3));
  ASSERT_FALSE(bands.has_value());
  EXPECT_EQ(error_text(bands.error()), "Shape mismatch: lhs [2, 3], rhs [3, 3]");
}

// More than 16 reflectors per side (so the batches flush mid-way), square and tall:
// A = U·B·Vᵀ and UᵀU = VᵀV = I to a small multiple of n·eps, B exactly banded.
class BidiagonalPathTest : public simd_test::PathTest {};

TEST_P(BidiagonalPathTest, FactorsReconstructTheInput) {
  for (auto [m, n] : {std::pair<std::uint64_t, std::uint64_t>{40, 40}, {70, 33}, {5, 1}}) {
    SCOPED_TRACE(::testing::Message() << m << " x " << n);
    const std::vector<float> a = simd_test::random_values(m * n, std::uint32_t(m + n));
    auto r = bidiagonal_decompose(view_of(a, m, n));
    ASSERT_TRUE(r.has_value());
    const double norm = std::sqrt(double(m * n)) * 4.0;  // bounds ‖A‖₂ for entries in [−4, 4]
    EXPECT_LE(factor_error(a, r->u.data, r->b.data, r->v.data, m, n), 4.0 * double(m) * kEps * norm);
    EXPECT_LE(orthonormality_defect(r->u.data, m, m), 4.0 * double(m) * kEps);
    EXPECT_LE(orthonormality_defect(r->v.data, n, n), 4.0 * double(m) * kEps);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        if (j < i || j > i + 1) {
          ASSERT_EQ(bits(r->b.data[i * n + j]), 0u) << i << ", " << j;
        }

    // The values-only reduction gives the same bidiagonal up to the signs of the
    // entries (both are determined by A up to signs) and rounding.
    const BidiagonalBands bands = bidiagonalize_colmajor(view_of(a, m, n));
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_NEAR(std::fabs(bands.d[i]), std::fabs(r->b.data[i * n + i]), 4.0 * double(m) * kEps * norm);
      if (i + 1 < n) {
        EXPECT_NEAR(std::fabs(bands.e[i]), std::fabs(r->b.data[i * n + i + 1]), 4.0 * double(m) * kEps * norm);
      }
    }
    EXPECT_EQ(bands.e[n - 1], 0.0f);
  }
}

SIMD_INSTANTIATE_ALL_PATHS(BidiagonalPathTest);

TEST(BidiagonalColmajor, ExactCases) {
  struct Case {
    const char* what;
    std::uint64_t m, n;
    std::vector<float> a, d, e;
  };
  const Case cases[] = {
      {"0x0", 0, 0, {}, {}, {}},
      {"3x0", 3, 0, {}, {}, {}},
      {"1x1", 1, 1, {-2.5f}, {-2.5f}, {0}},
      {"3;4", 2, 1, {3, 4}, {-5}, {0}},
      // The first column's tail is zero (no left reflector); one entry right of the
      // diagonal needs no right reflector.
      {"bidiagonal", 2, 2, {1, 2, 0, 3}, {1, 3}, {2, 0}},
      // A zero head takes +‖x‖.
      {"zero head", 2, 2, {0, 0, 3, 0}, {3, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = bidiagonalize_colmajor_checked(view_of(c.a, c.m, c.n));
    ASSERT_TRUE(r.has_value());
    EXPECT_LE(max_diff(r->d, c.d), 2 * kEps * 5);
    EXPECT_LE(max_diff(r->e, c.e), 2 * kEps * 5);
  }
}

// A constant matrix leaves rank-one residue below the first step that shrinks by about
// 2^-23 a step: with results below 2^-126 flushed it ends in exact zeros within a few
// steps (each step with a zero column costs no update), at the bottom of the range the
// flush allows and near the top of the gate's. The caller's control word is back
// afterwards.
TEST(BidiagonalColmajor, CopiesEndInExactZeros) {
  const std::uint64_t n = 64;
  for (float scale : {1.0f, 0x1p-100f, 0x1p60f}) {
    SCOPED_TRACE(scale);
    const std::vector<float> a(n * n, scale);
    const BidiagonalBands b = bidiagonalize_colmajor(view_of(a, n, n));
    std::uint64_t nonzero = 0;
    for (std::uint64_t i = 0; i < n; ++i) nonzero += (b.d[i] != 0.0f) + (b.e[i] != 0.0f);
    EXPECT_LE(nonzero, 24u);
    EXPECT_FLOAT_EQ(std::fabs(b.d[0]), 8.0f * scale);
    EXPECT_FLOAT_EQ(std::fabs(b.e[0]), std::sqrt(63.0f) * 8.0f * scale);
  }
  volatile float tiny = 0x1p-120f;
  EXPECT_EQ(tiny * 0x1p-10f, 0x1p-130f);
}

// The flush never reaches an entry: a row exchange moves 2^-90 (at the flush's floor's
// side) and 2^-130 (a subnormal, reduced in gradual arithmetic) exactly, as it moves
// every normal number.
TEST(BidiagonalColmajor, SmallEntriesMoveExactly) {
  for (float small : {0x1p-90f, 0x1p-130f, 0x1p-149f}) {
    SCOPED_TRACE(small);
    const std::vector<float> a = {0.0f, small, 1.0f, 0.0f};  // rows exchanged diag(1, small)
    const BidiagonalBands b = bidiagonalize_colmajor(view_of(a, 2, 2));
    EXPECT_EQ(std::fabs(b.d[0]), 1.0f);
    EXPECT_EQ(std::fabs(b.d[1]), small);
    EXPECT_EQ(b.e[0], 0.0f);
  }
}

// A rank-deficient matrix's residue shrinks below 2^-53 of the data's smallest entry long
// before its reduction would end, and the reduction stops there: the bands of an integer
// product of rank 3 (entries at least 1, at two scales, square and tall) end in exact
// zeros with no entry far below that level, and keep the norm. A block of 2^-60 that is
// data, below rounding of the first block but not of the smallest entry, keeps its values
// to rounding of themselves.
TEST(BidiagonalColmajor, NegligibleResidueEndsTheReduction) {
  for (std::uint64_t m : {90u, 150u}) {
    for (float scale : {1.0f, 0x1p-40f}) {
      SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(scale));
      const std::uint64_t n = 90, r = 3;
      std::vector<float> a(m * n);
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t i = 0; i < m; ++i) {
          float v = 0.0f;
          for (std::uint64_t k = 0; k < r; ++k)
            v += float(int((i * (k + 2) + k) % 7) - 3) * float(int((j * (k + 3) + 2 * k + j / 5) % 7) - 3);
          a[j * m + i] = v * scale;
        }
      const BidiagonalBands b = bidiagonalize_colmajor(view_of(a, m, n));
      // Without the stop the residue runs on to 2^-77 … 2^-126 of the scale here.
      for (std::uint64_t i = 0; i < n; ++i)
        for (float x : {b.d[i], b.e[i]})
          if (x != 0.0f) {
            EXPECT_GE(std::fabs(x), 0x1p-70f * scale) << i;
          }
      double band = 0.0, full = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) band += double(b.d[i]) * b.d[i] + double(b.e[i]) * b.e[i];
      for (float x : a) full += double(x) * x;
      EXPECT_NEAR(std::sqrt(band), std::sqrt(full), 8 * double(m) * kEps * std::sqrt(full));
    }
  }
  const std::uint64_t n = 16, h = n / 2;
  const std::vector<float> g = simd_test::random_values(h * h, 8);
  std::vector<float> a(n * n, 0.0f), small(h * h);
  for (std::uint64_t j = 0; j < h; ++j)
    for (std::uint64_t i = 0; i < h; ++i) {
      a[j * n + i] = g[j * h + i] + (i == j ? 4.0f : 0.0f);
      small[j * h + i] = g[i * h + j] + (i == j ? 4.0f : 0.0f);
      a[(j + h) * n + i + h] = small[j * h + i] * 0x1p-60f;
    }
  const std::vector<float> whole = svd_singular_values(view_of(a, n, n)).value();
  const std::vector<float> block = svd_singular_values(view_of(small, h, h)).value();
  for (std::uint64_t i = 0; i < h; ++i) EXPECT_NEAR(whole[h + i] * 0x1p60f, block[i], 64 * kEps * block[i]);
}

// Zero rows below the data change nothing: a tall matrix gives the bands of its top block,
// bit for bit (the reduction leaves those rows out, as the reflectors leave them zero).
// Lines graded out of order are brought into place by swaps alone where the matrix allows:
// an upper bidiagonal graded in saw-tooth needs neither swap nor reflector and keeps its
// entries bit for bit (the values are its own, however small), and a diagonal whose rows,
// or columns, are permuted with the scales shuffled gives its entries back exactly, each
// swapped into place. Down to the subnormals, beside entries near 2^60.
TEST(BidiagonalColmajor, GradedLinesOutOfOrderNeedNoRounding) {
  const std::uint64_t n = 9;
  const int exponents[n] = {0, -70, -140, 0, -70, -140, 60, -10, -149};
  std::vector<float> bidiagonal(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) {
    bidiagonal[i * n + i] = std::ldexp(1.0f + 0.125f * static_cast<float>(i), exponents[i]);
    if (i + 1 < n) bidiagonal[i * n + i + 1] = std::ldexp(-1.5f, exponents[i]);
  }
  const BidiagonalBands b = bidiagonalize_colmajor(view_of(bidiagonal, n, n));
  for (std::uint64_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::fabs(b.d[i]), std::fabs(bidiagonal[i * n + i]));
    EXPECT_EQ(std::fabs(b.e[i]), i + 1 < n ? std::fabs(bidiagonal[i * n + i + 1]) : 0.0f);
  }

  const std::uint64_t to[n] = {4, 7, 0, 2, 8, 1, 5, 3, 6};  // row or column of entry i
  for (bool rows : {true, false}) {
    SCOPED_TRACE(rows ? "rows permuted" : "columns permuted");
    std::vector<float> a(n * n, 0.0f), entries(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      entries[i] = std::ldexp(1.0f + 0.125f * static_cast<float>(i), exponents[i]);
      a[rows ? to[i] * n + i : i * n + to[i]] = entries[i];
    }
    const BidiagonalBands p = bidiagonalize_colmajor(view_of(a, n, n));
    std::vector<float> d(n);
    for (std::uint64_t i = 0; i < n; ++i) d[i] = std::fabs(p.d[i]);
    std::sort(d.begin(), d.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(d, entries);
    EXPECT_EQ(p.e, std::vector<float>(n, 0.0f));
  }
}

TEST(BidiagonalColmajor, ZeroRowsBelowGiveTheBandsOfTheTopBlock) {
  const std::uint64_t n = 6;
  for (std::uint64_t top : {6u, 9u}) {
    SCOPED_TRACE(top);
    const std::vector<float> block = simd_test::random_values(top * n, 5);
    std::vector<float> tall(300 * n, 0.0f);
    std::copy(block.begin(), block.end(), tall.begin());
    const BidiagonalBands small = bidiagonalize_colmajor(view_of(block, top, n));
    const BidiagonalBands padded = bidiagonalize_colmajor(view_of(tall, 300, n));
    EXPECT_EQ(small.d, padded.d);
    EXPECT_EQ(small.e, padded.e);
  }
}

// A strided view gives the same bands as its dense copy, bit for bit; the orthogonal
// reduction keeps the Frobenius norm.
TEST(BidiagonalColmajor, StridedViewsAndNorm) {
  const std::uint64_t m = 9, n = 6;
  const std::vector<float> at = simd_test::random_values(m * n, 3);  // Aᵀ stored row-major
  const std::vector<float> a = transpose(at, n, m);
  const BidiagonalBands dense = bidiagonalize_colmajor(view_of(a, m, n));
  const BidiagonalBands strided = bidiagonalize_colmajor(transposed_view(at, n, m));
  EXPECT_EQ(dense.d, strided.d);
  EXPECT_EQ(dense.e, strided.e);
  double band = 0.0;
  for (std::uint64_t i = 0; i < n; ++i) band += double(dense.d[i]) * dense.d[i] + double(dense.e[i]) * dense.e[i];
  double full = 0.0;
  for (float x : a) full += double(x) * x;
  EXPECT_NEAR(std::sqrt(band), std::sqrt(full), 8 * double(m) * kEps * std::sqrt(full));
}

// Entries near 1e30 or 1e-30 would overflow or underflow when squared; the bounds make
// the reflectors scale first, so the bands are the scaled bands of the moderate matrix.
TEST(BidiagonalColmajor, ExtremeEntriesStayAccurate) {
  const std::uint64_t m = 12, n = 7;
  const std::vector<float> a = simd_test::random_values(m * n, 4);
  const BidiagonalBands plain = bidiagonalize_colmajor(view_of(a, m, n));
  for (float scale : {0x1p100f, 0x1p-100f}) {
    SCOPED_TRACE(scale);
    std::vector<float> big = a;
    for (float& x : big) x *= scale;
    const BidiagonalBands scaled = bidiagonalize_colmajor(view_of(big, m, n));
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_TRUE(std::isfinite(scaled.d[i]) && std::isfinite(scaled.e[i]));
      EXPECT_NEAR(scaled.d[i] / scale, plain.d[i], 4.0 * double(m) * kEps * 16);
      EXPECT_NEAR(scaled.e[i] / scale, plain.e[i], 4.0 * double(m) * kEps * 16);
    }
  }
}

// The unchecked reduction tests no finiteness: an infinity beside entries graded far below
// it (which would otherwise raise the copy) makes the bands it reaches non-finite, and a
// NaN neither decides the raise nor the flushing.
TEST(BidiagonalColmajor, NonFiniteEntriesBesideGradedOnes) {
  const std::uint64_t m = 4, n = 3;
  for (float bad : {kInf, -kInf, kNaN}) {
    SCOPED_TRACE(bad);
    std::vector<float> a{1, 0x1p-60f, 0x1p-120f, 0x1p-149f, 2, 0x1p-70f, 0x1p-130f, 1, 3, bad, 0x1p-140f, 0x1p-80f};
    const BidiagonalBands b = bidiagonalize_colmajor(view_of(a, m, n));
    bool any_non_finite = false;
    for (std::uint64_t i = 0; i < n; ++i) any_non_finite |= !std::isfinite(b.d[i]) || !std::isfinite(b.e[i]);
    EXPECT_TRUE(any_non_finite);
  }
}

// A triangle of ones graded by columns in shuffled order to 2^-100 is reduced in double
// and its values found by bisection: on every path (the double kernels have an AVX2 and a
// portable form) each value lies within 2^-23 of itself (references at 120 digits).
class GradedValuesPathTest : public simd_test::PathTest {};

TEST_P(GradedValuesPathTest, ATriangleGradedOutOfOrderKeepsItsSmallValues) {
  const std::uint64_t n = 12;
  const int exponent[n] = {9, 55, 45, 18, 91, 0, 100, 27, 82, 36, 64, 73};
  const double want[n] = {2.449489872569801,      0.0017829514831965312,  4.178790209588855e-06,
                          1.0536732224964477e-08, 2.0579476622111077e-11, 2.3206231340446015e-14,
                          1.962615339392585e-17,  5.421021202214761e-20,  1.0587891645820321e-22,
                          1.4622625510057203e-25, 2.8559815449330475e-28, 5.578088954947358e-31};
  std::vector<float> a(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i; j < n; ++j) a[i * n + j] = std::ldexp(1.0f, -exponent[j]);
  auto s = svd_singular_values(view_of(a, n, n));
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), n);
  for (std::uint64_t k = 0; k < n; ++k) EXPECT_NEAR((*s)[k], want[k], 0x1p-23 * want[k]) << k;
}

// A tridiagonal band graded by rows in decreasing order to 2^-60 is reduced by rotations that
// stay in the band; square, and one row taller (its last row holds a single entry below the
// diagonal): each value within 2^-23 of itself on every path.
TEST_P(GradedValuesPathTest, ATridiagonalBandInOrderKeepsItsSmallValues) {
  const std::uint64_t n = 12;
  const double square[n] = {1.5105913634354706,    0.03853277496121615,    0.0006463283056792936,
                            2.133517852411022e-05, 2.6989825509016525e-07, 6.560892529443724e-09,
                            7.390618816957434e-11, 1.529580565541112e-12,  2.914563872480669e-14,
                            1.3047672116470751e-15, 3.629627212209723e-17, 1.2957059993641341e-18};
  const double tall[n] = {1.5105913640632607,     0.03853549198107643,    0.0012925655030059386,
                          4.267166888081482e-05,  1.079560117828499e-06,  2.6243741944833132e-08,
                          5.912468027244693e-10,  1.2241787297374227e-11, 4.66133425440099e-13,
                          2.088217728119025e-14,  1.1611520569009613e-15, 4.1463761839216974e-17};
  for (std::uint64_t m : {n, n + 1}) {
    SCOPED_TRACE(m);
    std::vector<float> a(m * n, 0.0f);
    for (std::uint64_t i = 0; i < m; ++i) {
      // Rows 2^-round(60·i/(m−1)), entries small integers in quarters.
      const int exponent = -static_cast<int>(std::nearbyint(60.0 * double(i) / double(m - 1)));
      for (std::uint64_t j = (i > 0 ? i - 1 : 0); j < std::min(n, i + 2); ++j)
        a[i * n + j] = std::ldexp(static_cast<float>(int((i * 7 + j * 3) % 11) * 2 - 11) / 8.0f, exponent);
    }
    auto s = svd_singular_values(view_of(a, m, n));
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), n);
    const double* want = m == n ? square : tall;
    for (std::uint64_t k = 0; k < n; ++k) EXPECT_NEAR((*s)[k], want[k], 0x1p-23 * want[k]) << k;
  }
}

// The double reduction updates its trailing block once a panel of steps while the block spans
// more than 128 rows and columns: its bands give the values of the unblocked reduction (a panel
// of one step) to double rounding, on both paths of its matrix product, for panels of 5 and 32
// steps. Tall and square, orders not a multiple of the panel; Gaussian, graded by rows and
// columns to 2^-120 in decreasing order or shuffled (every step swaps rows and columns, whose
// pending updates must follow), each value to a few units of double's rounding of itself (the
// bisection resolves 2^-32); an integer matrix of low rank, whose zero values come out as
// rounding residue of the largest; and zero columns that end the reduction on an exactly zero
// block part-way through a panel; rows graded to 2^-40 in shuffled order. The f32 path of a
// dense matrix graded on one side out of order, QR with column pivoting and the reduction of
// R, both in panels, keeps the accuracy of its unblocked steps (within three times their worst
// error and 16 units of f32 rounding, relative to the largest value, or to each value where
// the rows are graded: the vector and the portable products, whose sums run in different
// orders, already differ by half again there) on the same matrices rounded to f32, but for
// those graded on both sides, which never take that path.
TEST_P(GradedValuesPathTest, PanelsGiveTheValuesOfTheUnblockedReduction) {
  using nusk_ops::application::linalg::svd::bidiagonal_bands_in_double;
  using nusk_ops::application::linalg::svd::bidiagonal_values_bisection;
  using nusk_ops::application::linalg::svd::pivoted_qr_bands_in_f32;
  enum class Kind { gaussian, decreasing, shuffled, low_rank, zero_columns, rows_shuffled };
  struct Case {
    const char* what;
    std::uint64_t m, n;
    Kind kind;
  };
  const Case cases[] = {{"Gaussian 200", 200, 200, Kind::gaussian},
                        {"Gaussian 300 x 170", 300, 170, Kind::gaussian},
                        {"graded to 2^-120 in decreasing order, 230", 230, 230, Kind::decreasing},
                        {"graded to 2^-120 shuffled, 190 x 161", 190, 161, Kind::shuffled},
                        {"integer of rank 40, 180", 180, 180, Kind::low_rank},
                        {"40 zero columns, 260 x 200", 260, 200, Kind::zero_columns},
                        {"rows graded to 2^-40 shuffled, 250 x 210", 250, 210, Kind::rows_shuffled}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> r = simd_test::random_values(c.m * c.n, std::uint32_t(c.m + c.n));
    const std::vector<float> q = simd_test::random_values(c.n * 40, std::uint32_t(c.m));
    std::vector<double> s(c.m * c.n, 0.0);  // column-major
    const auto scale = [&](std::uint64_t i, std::uint64_t len, int to) {
      // A shuffle of the lines' exponents (37 is prime to every order here) or their order.
      const std::uint64_t at = c.kind == Kind::decreasing ? i : i * 37 % len;
      return -static_cast<int>(at * static_cast<std::uint64_t>(to) / len);
    };
    for (std::uint64_t i = 0; i < c.m; ++i)
      for (std::uint64_t j = 0; j < c.n; ++j) {
        double x = r[i * c.n + j];
        switch (c.kind) {
          case Kind::gaussian: break;
          case Kind::decreasing:
          case Kind::shuffled: x = std::ldexp(x + 0.5, scale(i, c.m, 60) + scale(j, c.n, 60)); break;
          case Kind::low_rank: {
            // Σ_l round(4·p_il)·round(4·q_lj), exact in double.
            x = 0.0;
            for (std::uint64_t l = 0; l < 40; ++l)
              x += std::round(4.0 * r[(i * 40 + l) % r.size()]) * std::round(4.0 * q[l * c.n + j]);
            break;
          }
          case Kind::zero_columns: x = j + 40 >= c.n ? 0.0 : x; break;
          case Kind::rows_shuffled: x = std::ldexp(x + 0.5, scale(i, c.m, 40)); break;
        }
        s[j * c.m + i] = x;
      }
    const auto values = [&](std::uint64_t panel) {
      const auto b = bidiagonal_bands_in_double(s, c.m, c.n, panel);
      return bidiagonal_values_bisection(b.d, b.e);
    };
    const std::vector<double> one = values(1);
    const double top = one.back();
    ASSERT_GT(top, 0.0);
    for (std::uint64_t panel : {5u, 32u}) {
      SCOPED_TRACE(panel);
      const std::vector<double> got = values(panel);
      ASSERT_EQ(got.size(), one.size());
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], one[k], c.kind == Kind::low_rank ? 0x1p-44 * top : 0x1p-40 * one[k]) << k;
    }
    // Graded on both sides to 2^-120 the f32 path never takes the QR step (a dense matrix in
    // order is reduced directly, a band or triangle in double).
    if (c.kind == Kind::decreasing || c.kind == Kind::shuffled) continue;
    const std::vector<float> s32(s.begin(), s.end());
    const auto values32 = [&](std::uint64_t panel) {
      const auto b = pivoted_qr_bands_in_f32(s32, c.m, c.n, panel);
      return bidiagonal_values_bisection(std::vector<double>(b.d.begin(), b.d.end()),
                                         std::vector<double>(b.e.begin(), b.e.end()));
    };
    // The worst error against the double values of the same f32 data, relative to the largest
    // value, or to each value where the rows are graded.
    const std::vector<double> exact = [&] {
      const auto b = bidiagonal_bands_in_double(std::vector<double>(s32.begin(), s32.end()), c.m, c.n, 1);
      return bidiagonal_values_bisection(b.d, b.e);
    }();
    const auto worst = [&](const std::vector<double>& got) {
      double w = 0.0;
      for (std::size_t k = 0; k < got.size(); ++k)
        w = std::max(w, std::fabs(got[k] - exact[k]) / (c.kind == Kind::rows_shuffled ? exact[k] : exact.back()));
      return w;
    };
    // A panel of one step runs the same code, so its error is held at f32's scale too (about
    // 2^-23 of the largest value, a few hundred units of each value on graded rows): a
    // pending update lost in both would otherwise pass.
    const double unblocked = worst(values32(1));
    EXPECT_LE(unblocked, 0x1p-16);
    for (std::uint64_t panel : {5u, 32u}) {
      SCOPED_TRACE(panel);
      const std::vector<double> got = values32(panel);
      ASSERT_EQ(got.size(), exact.size());
      EXPECT_LE(worst(got), 3.0 * unblocked + 0x1p-20);
    }
  }
}

SIMD_INSTANTIATE_ALL_PATHS(GradedValuesPathTest);

}  // namespace
