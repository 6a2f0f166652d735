// The determinant decided in extended precision: its sign through row exchanges and
// near-singular pivots f32 cannot resolve, one rounding into f32 (±inf above the range,
// subnormal or ±0 below it), 0 where an exactly zero pivot is reached without rounding.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/det/determinant.hpp"
#include "simd_paths.hpp"

namespace {

using nusk_ops::application::linalg::det::extended_determinant;
using nusk_ops::application::linalg::det::SingularityProof;

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> scaled(std::vector<float> a, int k) {
  for (float& v : a) v = std::ldexp(v, k);
  return a;
}

// r0 = [8192, 6141, 6192], r1 = [859, 978, −591] and r2 = 2·r1 − r0, the columns taken
// in the order `cols`, row i scaled by 2^shift[i]: integers in f32, a determinant of 0.
std::vector<float> singular_rows(std::vector<int> cols, std::vector<int> shift) {
  const float r[3][3] = {{8192, 6141, 6192}, {859, 978, -591}, {2 * 859 - 8192, 2 * 978 - 6141, 2 * -591 - 6192}};
  std::vector<float> a;
  for (int i = 0; i < 3; ++i)
    for (int c : cols) a.push_back(std::ldexp(r[i][c], shift[static_cast<std::size_t>(i)]));
  return a;
}

TEST(ExtendedDeterminant, Cases) {
  struct Case {
    const char* name;
    std::vector<float> a;
    std::uint64_t n;
    std::optional<float> want;
  };
  const float up = 1.0f + 0x1p-23f;
  const float down = 1.0f - 0x1p-23f;
  const std::vector<Case> cases{
      {"above the range", {0x1p100f, 0, 0, 0x1p100f}, 2, kInf},
      {"a row exchange", {0, 0x1p100f, 0x1p100f, 0}, 2, -kInf},
      {"below the range keeps its sign", {0x1p-80f, 0, 0, -0x1p-80f}, 2, -0.0f},
      {"subnormal, exact", {0x1p-100f, 0, 0, 1.5f * 0x1p-45f}, 2, 1.5f * 0x1p-145f},
      {"largest finite", {0x1p127f * (2.0f - 0x1p-23f), 0, 0, 1.0f}, 2, 0x1p127f * (2.0f - 0x1p-23f)},
      // det = (1 + 2^-23)(1 − 2^-23) − 1 = −2^-46, times 2^200: f32 meets a zero pivot here.
      {"cancellation f32 cannot resolve", scaled({up, 1, 1, down}, 100), 2, -kInf},
      // det −64 · 2^136 (κ₂ 9e10): f32 elimination gives +inf.
      {"integer product", scaled({96, -1822, -146, -2002, 4, -76, -4, -84, 12, -188, -1014, 78, -48, 894, 546, -322},
                                 34),
       4, -kInf},
      {"a zero row", {1, 2, 0, 0}, 2, 0.0f},
      {"exactly singular", {1, 2, 2, 4}, 2, 0.0f},
      // Rows r0, r1, 2·r1 − r0 times 2^50: f32 elimination rounds its last pivot to a
      // non-zero value and its product to −inf; the double one meets an exact zero.
      {"exactly singular beyond the range", singular_rows({0, 1, 2}, {50, 50, 50}), 3, 0.0f},
      // The same with its columns in another order and rows scaled apart: the pivots no
      // longer divide their columns, and exactness rests on integer products.
      {"exactly singular, columns permuted, rows scaled", singular_rows({2, 0, 1}, {60, -20, 5}), 3, 0.0f},
      {"exactly singular, columns reversed", singular_rows({2, 1, 0}, {-90, -90, -90}), 3, 0.0f},
      // Rank 3, entries below 3000, times 2^50: no multiplier is exact, and the products of
      // rows by their pivots pass 53 bits; the minors of a fraction-free elimination do not.
      {"exactly singular integers, inexact multipliers",
       scaled({-2790, -2135, 1937, 2691, -2250, -2154, -3616, 898, -1504, -1129, 2214, -460, -161, 71, 1531, 2702}, 50),
       4, 0.0f},
  };
  for (const auto& c : cases) {
    const std::optional<float> got = extended_determinant(c.a, c.n);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(*got, *c.want) << c.name;
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.want)) << c.name;
  }
}

// log2 |det a| by a naive elimination with row pivoting in long double (a reference), and
// in `negative` whether det a < 0.
long double log2_determinant(std::vector<float> a, std::uint64_t n, bool* negative = nullptr) {
  std::vector<long double> w(a.begin(), a.end());
  long double sum = 0;
  bool odd = false;
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < n; ++q)
      if (std::fabs(w[q * n + j]) > std::fabs(w[p * n + j])) p = q;
    for (std::uint64_t c = 0; c < n; ++c) std::swap(w[p * n + c], w[j * n + c]);
    odd = (odd != (p != j)) != (w[j * n + j] < 0);
    sum += std::log2(std::fabs(w[j * n + j]));
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const long double m = w[q * n + j] / w[j * n + j];
      for (std::uint64_t c = j + 1; c < n; ++c) w[q * n + c] -= m * w[j * n + c];
    }
  }
  if (negative != nullptr) *negative = odd;
  return sum;
}

// Rows scaled by powers of two (exactly) so that the determinant lies near 2^target: every
// row by 2^base, the first `extra` by 2 more.
void scale_determinant_to(std::vector<float>& a, std::uint64_t n, int target) {
  const int k = target - static_cast<int>(std::lround(log2_determinant(a, n)));
  const int rows = static_cast<int>(n);
  const int base = (k - (((k % rows) + rows) % rows)) / rows, extra = k - base * rows;
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c)
      a[r * n + c] = std::ldexp(a[r * n + c], base + (static_cast<int>(r) < extra ? 1 : 0));
}

// The double elimination's trailing update runs in vector lanes, its columns in tiles with
// remainders at one past them (and at order 300 in two blocks of columns): every path gives
// the same bits, and a determinant with its significand bits inside the range (subnormal)
// as the reference gives it.
TEST(ExtendedDeterminant, EveryPathGivesTheSameBits) {
  for (std::uint64_t n : {65u, 100u, 129u, 300u}) {
    std::mt19937 gen(static_cast<std::uint32_t>(n));
    std::normal_distribution<float> d;
    std::vector<float> a(n * n);
    for (float& v : a) v = d(gen);
    // A determinant near 2^-135, a subnormal with 14 bits.
    scale_determinant_to(a, n, -135);
    const long double want = log2_determinant(a, n);
    std::vector<float> got;
    for (simd_test::SimdPath path :
         {simd_test::SimdPath::avx512, simd_test::SimdPath::avx2_fma, simd_test::SimdPath::portable}) {
      if (!simd_test::force_path(path)) continue;
      const std::optional<float> det = extended_determinant(a, n);
      platform::restore_cpu_features();
      ASSERT_TRUE(det.has_value()) << n;
      got.push_back(*det);
    }
    ASSERT_FALSE(got.empty());
    for (float g : got) EXPECT_EQ(simd_test::bits(g), simd_test::bits(got.front())) << n;
    // 14 significant bits: within 2^-12 of the reference.
    EXPECT_NEAR(std::log2(std::fabs(static_cast<double>(got.front()))), static_cast<double>(want), 0x1p-12) << n;
  }
}


// Small integers (−2 … 2) with column j0 the sum of the first two but for one entry of
// 2^-40 where that sum is 0: non-singular, and the double elimination's first doubtful
// pivot is column j0's. Rows scaled by powers of two to a determinant near 2^-20.
std::vector<float> doubtful_column(std::uint64_t n, std::uint64_t j0, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> entry(-2, 2);
  std::vector<float> a(n * n);
  for (float& v : a) v = static_cast<float>(entry(gen));
  bool placed = false;
  for (std::uint64_t r = 0; r < n; ++r) {
    a[r * n + j0] = a[r * n] + a[r * n + 1];
    if (!placed && r > 1 && a[r * n + j0] == 0.0f) {
      a[r * n + j0] = 0x1p-40f;
      placed = true;
    }
  }
  scale_determinant_to(a, n, -20);
  return a;
}

// The double elimination stops after the panel of its first doubtful pivot and is taken
// up again only where the answer needs its later factors. Non-singular matrices whose doubt
// lies so early that the exact elimination is tried (in the row order of the whole
// elimination), early (the long double elimination decides), or in the last sixteenth after
// a stop one panel before the end (the Schur complement on the factors taken up); and each
// with a row copied, exactly singular: where the exact elimination is tried, taking the
// elimination up meets an exactly zero pivot, and the exact elimination in the rows' own
// order and then the primes decide.
TEST(ExtendedDeterminant, ADoubtfulPivotStopsTheDoubleEliminationUntilItIsNeeded) {
  struct Case {
    std::uint64_t n, j0;
  };
  for (const Case c : {Case{100, 3}, Case{200, 50}, Case{200, 188}}) {
    for (std::uint32_t seed : {1u, 2u}) {
      const std::vector<float> a = doubtful_column(c.n, c.j0, seed);
      bool negative = false;
      const long double want = log2_determinant(a, c.n, &negative);
      const std::optional<float> det = extended_determinant(a, c.n);
      ASSERT_TRUE(det.has_value()) << c.n << " " << c.j0;
      EXPECT_EQ(std::signbit(*det), negative) << c.n << " " << c.j0;
      EXPECT_NEAR(std::log2(std::fabs(static_cast<double>(*det))), static_cast<double>(want), 0x1p-10)
          << c.n << " " << c.j0;

      // Row 1 copied into the last row.
      std::vector<float> singular = a;
      for (std::uint64_t col = 0; col < c.n; ++col) singular[(c.n - 1) * c.n + col] = singular[c.n + col];
      const std::optional<float> zero = extended_determinant(singular, c.n);
      ASSERT_TRUE(zero.has_value()) << c.n << " " << c.j0;
      EXPECT_EQ(*zero, 0.0f) << c.n << " " << c.j0;
    }
  }
}

}  // namespace

namespace {

using nusk_ops::application::linalg::det::rank_modulo_prime;

// The rank modulo p by the textbook elimination on 64-bit residues (a reference), each row
// scaled to integers as the f32 entries are.
std::uint64_t reference_rank(const std::vector<float>& a, std::uint64_t n, std::int64_t p) {
  // Each entry as an odd integer times 2^e (or 0).
  auto odd_part = [](float x, int& e) {
    const double m = std::frexp(static_cast<double>(x), &e);
    auto i = static_cast<std::int64_t>(std::ldexp(m, 53));
    e -= 53;
    while (i != 0 && i % 2 == 0) i /= 2, ++e;
    return i;
  };
  std::vector<std::int64_t> w(n * n);
  for (std::uint64_t r = 0; r < n; ++r) {
    int low = 1000, e = 0;
    for (std::uint64_t c = 0; c < n; ++c)
      if (a[r * n + c] != 0.0f) {
        odd_part(a[r * n + c], e);
        low = std::min(low, e);
      }
    for (std::uint64_t c = 0; c < n; ++c) {
      std::int64_t v = odd_part(a[r * n + c], e) % p;
      for (int s = e - low; s > 0; --s) v = v * 2 % p;
      w[r * n + c] = (v + p) % p;
    }
  }
  auto inverse = [&](std::int64_t x) {
    std::int64_t result = 1;
    for (std::int64_t k = p - 2; k > 0; k >>= 1, x = x * x % p)
      if (k & 1) result = result * x % p;
    return result;
  };
  std::uint64_t rank = 0;
  for (std::uint64_t j = 0; j < n && rank < n; ++j) {
    std::uint64_t q = rank;
    while (q < n && w[q * n + j] == 0) ++q;
    if (q == n) continue;
    for (std::uint64_t c = 0; c < n; ++c) std::swap(w[q * n + c], w[rank * n + c]);
    const std::int64_t inv = inverse(w[rank * n + j]);
    for (std::uint64_t i = rank + 1; i < n; ++i) {
      const std::int64_t f = w[i * n + j] * inv % p;
      for (std::uint64_t c = j; c < n; ++c) w[i * n + c] = ((w[i * n + c] - f * w[rank * n + c]) % p + p) % p;
    }
    ++rank;
  }
  return rank;
}

// B·C of rank r (entries of B and C in −1 … 1), row i scaled by 2^shift(i).
std::vector<float> integer_product(std::uint64_t n, std::uint64_t r, std::uint32_t seed, int spread) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> unit(-1, 1), shift(-spread, spread);
  std::vector<int> b(n * r), c(r * n);
  for (int& v : b) v = unit(gen);
  for (int& v : c) v = unit(gen);
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const int s = shift(gen);
    for (std::uint64_t j = 0; j < n; ++j) {
      int sum = 0;
      for (std::uint64_t k = 0; k < r; ++k) sum += b[i * r + k] * c[k * n + j];
      a[i * n + j] = std::ldexp(static_cast<float>(sum), s);
    }
  }
  return a;
}

// The rank modulo a prime: small matrices whose rank is known, integer products of rank r
// across panels of the blocked elimination (rows scaled apart by up to 2^±100, so that the
// integers pass 2^51; or down among the subnormals, where a row mixes them with normal
// entries), beside the textbook elimination on the AVX2 and portable paths; and with
// `whole` false, whether a column without a pivot comes. At order 200 a column without a
// pivot lies past two panels, whose updates the columns after it take only then.
TEST(RankModuloPrime, KnownMatrices) {
  constexpr std::uint32_t p = 4194319;  // the least prime above 2^22
  struct Case {
    const char* name;
    std::vector<float> a;
    std::uint64_t n;
    std::uint64_t rank;
  };
  const std::vector<Case> cases{
      {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 3, 3},
      {"zero", {0, 0, 0, 0}, 2, 0},
      {"a zero column first", {0, 1, 0, 2}, 2, 1},
      {"third row the sum of the others", {1, 2, 3, 4, 5, 6, 5, 7, 9}, 3, 2},
      {"the middle column dependent", {1, 2, 3, 2, 4, 7, 3, 6, 10}, 3, 2},
      {"a multiple of p on the diagonal", {1, 0, 0, static_cast<float>(p)}, 2, 1},
      {"rows scaled by powers of two", {0x1p-140f, 0x1p-139f, 0x1p100f, 0x1p101f}, 2, 1},
      // Rows of integers past 2^51 (their residues by powers of two): 1 − 2^200 ≢ 0.
      {"rows spanning 100 bits, equal", {1, 0x1p100f, 3, 0x1p100f * 3}, 2, 1},
      {"rows spanning 100 bits, independent", {1, 0x1p100f, 0x1p100f, 1}, 2, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_modulo_prime(c.a, c.n, p, true), c.rank) << c.name;
  auto subnormal = [](std::vector<float> a, std::uint64_t n) {
    // Row i times 2^-(127 + i mod 23): entries of one row on both sides of 2^-126, or all below.
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t c = 0; c < n; ++c) a[i * n + c] = std::ldexp(a[i * n + c], -127 - static_cast<int>(i % 23));
    return a;
  };
  for (std::uint64_t n : {5u, 13u, 40u, 70u, 100u, 200u})
    for (std::uint64_t r : {n / 2, n - 1, n}) {
      std::vector<float> a = integer_product(n, r, static_cast<std::uint32_t>(n + r), n > 50 ? 100 : 0);
      if (n == 13 || n == 40) a = subnormal(std::move(a), n);
      const std::uint64_t want = reference_rank(a, n, p);
      for (simd_test::SimdPath path : {simd_test::SimdPath::avx2_fma, simd_test::SimdPath::portable}) {
        if (!simd_test::force_path(path)) continue;
        EXPECT_EQ(rank_modulo_prime(a, n, p, true), want) << n << " " << r;
        EXPECT_EQ(rank_modulo_prime(a, n, p, false) == n, want == n) << n << " " << r;
        platform::restore_cpu_features();
      }
    }
}

// A matrix of determinant p1·p2 (diag(p1, p2, 1, …) mixed by integer row operations of
// determinant 1): singular modulo p1 and p2, of rank n − 1 modulo each, and not singular
// modulo another prime.
TEST(RankModuloPrime, DeterminantAProductOfChosenPrimes) {
  constexpr std::uint32_t p1 = 1000003, p2 = 999983, p3 = 4194319;
  constexpr std::uint64_t n = 40;
  std::vector<double> a(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] = 1.0;
  a[0] = p1;
  a[(n - 1) * n + n - 1] = p2;
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::uint64_t> row(0, n - 1);
  std::uniform_int_distribution<int> sign(0, 1);
  for (int step = 0; step < 400; ++step) {
    const std::uint64_t i = row(gen), j = row(gen);
    const double f = sign(gen) ? 1.0 : -1.0;
    bool fits = i != j;
    for (std::uint64_t c = 0; c < n && fits; ++c) fits = std::fabs(a[i * n + c] + f * a[j * n + c]) < 0x1p24;
    if (fits)
      for (std::uint64_t c = 0; c < n; ++c) a[i * n + c] += f * a[j * n + c];
  }
  const std::vector<float> x(a.begin(), a.end());
  EXPECT_LT(rank_modulo_prime(x, n, p1, false), n);
  EXPECT_LT(rank_modulo_prime(x, n, p2, false), n);
  EXPECT_EQ(rank_modulo_prime(x, n, p1, true), n - 1);
  EXPECT_EQ(rank_modulo_prime(x, n, p2, true), n - 1);
  EXPECT_EQ(rank_modulo_prime(x, n, p3, false), n);
  EXPECT_EQ(reference_rank(x, n, p1), n - 1);
}

}  // namespace

namespace {

// Runs `body` with the calling thread allowed on one processor only (the eliminations
// modulo primes then run one after another on it), and restores its affinity after.
template <typename Body>
void on_one_processor(Body body) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  body();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

// The eliminations modulo primes share the processors there are, and for integer data they
// can start early (before the caller's own elimination, one after another on a thread that
// the caller joins where their answer is needed before it is done) or, where the caller
// suspects singularity, beside the double elimination. None of it changes an answer:
// integer products of ranks n − 1, n − 10, n/2 (singular, decided by the primes) and n
// (decided by the double elimination while the primes run), the rank n − 1 product with one
// entry raised by one (non-singular and ill-conditioned) and with its rows scaled apart, and
// float data (for which nothing starts), each started early (taken up at once, or after the
// thread has had time for every prime), suspected, and neither, on every processor the test
// may use and on one. An early start for another matrix is not taken for this one's, and
// one never asked for stops without an answer.
TEST(ExtendedDeterminant, OneAnswerHoweverThePrimesRun) {
  for (std::uint64_t n : {150u, 520u}) {
    struct Case {
      const char* name;
      std::vector<float> a;
      bool singular;
    };
    std::vector<Case> cases{{"rank n - 1", integer_product(n, n - 1, 11, 0), true},
                            {"rank n - 10", integer_product(n, n - 10, 12, 0), true},
                            {"rank n/2", integer_product(n, n / 2, 13, 0), true},
                            {"rank n", integer_product(n, n, 14, 0), false},
                            {"rank n - 1, rows scaled apart", integer_product(n, n - 1, 15, 40), true}};
    std::vector<float> raised = integer_product(n, n - 1, 11, 0);
    raised[0] += 1.0f;
    cases.push_back({"rank n - 1, one entry raised", raised, false});
    std::vector<float> floats = integer_product(n, n - 1, 16, 0);
    for (std::uint64_t i = 0; i < n * n; ++i) floats[i] *= 1.0f + 0x1p-20f * static_cast<float>(i % 7);
    cases.push_back({"float data", floats, false});
    for (const Case& c : cases) {
      const std::optional<float> want = extended_determinant(c.a, n);
      ASSERT_TRUE(want.has_value()) << n << " " << c.name;
      if (c.singular) {
        EXPECT_EQ(simd_test::bits(*want), simd_test::bits(0.0f)) << n << " " << c.name;
      }
      auto early = [&](bool wait) {
        SingularityProof proof(c.a, n);
        if (wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return extended_determinant(c.a, n, &proof);
      };
      for (bool wait : {false, true}) {
        const std::optional<float> started = early(wait);
        ASSERT_TRUE(started.has_value()) << n << " " << c.name;
        EXPECT_EQ(simd_test::bits(*started), simd_test::bits(*want)) << n << " " << c.name << " " << wait;
      }
      const std::optional<float> suspected = extended_determinant(c.a, n, nullptr, true);
      ASSERT_TRUE(suspected.has_value()) << n << " " << c.name;
      EXPECT_EQ(simd_test::bits(*suspected), simd_test::bits(*want)) << n << " " << c.name;
      {
        const SingularityProof unused(c.a, n);
        const std::vector<float> other = c.a;
        SingularityProof elsewhere(other, n);
        const std::optional<float> mismatched = extended_determinant(c.a, n, &elsewhere);
        ASSERT_TRUE(mismatched.has_value()) << n << " " << c.name;
        EXPECT_EQ(simd_test::bits(*mismatched), simd_test::bits(*want)) << n << " " << c.name;
      }
      on_one_processor([&] {
        for (int way = 0; way < 3; ++way) {
          const std::optional<float> alone = way == 0   ? extended_determinant(c.a, n)
                                             : way == 1 ? early(false)
                                                        : extended_determinant(c.a, n, nullptr, true);
          ASSERT_TRUE(alone.has_value()) << n << " " << c.name;
          EXPECT_EQ(simd_test::bits(*alone), simd_test::bits(*want)) << n << " " << c.name << " " << way;
        }
      });
    }
  }
}

}  // namespace
