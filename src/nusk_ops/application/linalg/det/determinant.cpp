#include "nusk_ops/application/linalg/det/determinant.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "pavik_simd_core/simd.hpp"
#include "platform/processor.hpp"

namespace nusk_ops::application::linalg::det {

namespace {

// Signs past the reach of double (κ₂ of about 10^14) rest on 64 significand bits.
static_assert(std::numeric_limits<long double>::digits >= 64, "extended_determinant needs an extended long double");

// The double elimination's answer is decided again in long double, from that pivot on or
// wholly, when a pivot falls below this fraction of its column's scale: the largest magnitude in its column of the
// row-equilibrated matrix or above it in U, the terms the pivot is formed from. Its
// rounding is at most about n·2^-53 of that scale times the growth, so above this a pivot
// keeps its sign by a wide margin at any order below 2^11; below it the cancellation may
// have taken the bits that decide the sign. Measured against the largest pivot of the
// matrix instead, a column that is merely small (columns graded by powers of two, one
// column 2^-30 below the rest) would count as cancellation and pay for the long double
// elimination, about nine double ones. Scaling columns by powers of two changes no
// multiplier and no pivot choice, so this is the test an elimination of the
// column-equilibrated matrix would make.
constexpr double kCancellation = 0x1p-36;

// The double elimination's sign is also put in doubt where the matrix itself is too near
// a singular one for it. Its rounding is the exact elimination of A + E, and det(A + t·E)
// keeps its sign for t in [0, 1] while ‖E‖·‖A⁻¹‖ < 1; ‖E‖ is at most about n·2^-53·‖A‖
// times the growth, and about √n·2^-53·‖A‖ in practice (the roundings of a sum add up as
// a random walk does). So the sign is doubted where κ₁·√n·2^-53 passes 2^-kConditionMargin,
// the margin covering the estimate of κ₁ (a lower bound, mostly within a factor of 3) and
// the growth. κ₁ is taken of the matrix with rows and columns equilibrated, whose rounding
// is what the elimination makes: graded columns alone give no doubt, and a float32 product
// of rank n − 1 (κ₁ near 2^41 at orders 300 … 2000, √n·κ₁ 2^45 … 2^46) none either.
// Ill-conditioning that no pivot shows does (dense integer products P·L·D·R of κ₂ 10^19
// whose smallest pivot lies only 2^-30 below its column).
constexpr int kConditionMargin = 4;

// Columns eliminated between two sweeps of the rows below.
constexpr std::uint64_t kPanel = 32;

// row[c] −= f·u[c] for c in [begin, end): each entry rounded as the scalar loop rounds it
// (a product, then a difference: no contraction), in SSE2 pairs for double.
template <typename Wide>
[[gnu::optimize("tree-vectorize")]] void subtract_multiple(Wide* __restrict row, const Wide* __restrict u, Wide f,
                                                           std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) row[c] -= f * u[c];
}

// row[c] −= l[0]·u[c], then −= l[1]·u[stride + c], … for the `count` rows of u, c in
// [begin, end), each a fused multiply-add (one rounding), so that every path gives the
// same bits. The vector path loads and stores each entry once and runs four vectors of
// columns side by side in registers.
void subtract_rows_portable(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                            const double* __restrict l, std::uint64_t count, std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) {
    double r = row[c];
    for (std::uint64_t j = 0; j < count; ++j) r = std::fma(-l[j], u[j * stride + c], r);
    row[c] = r;
  }
}

PAVIK_TARGET_AVX2_FMA void subtract_rows_avx2(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                                              const double* __restrict l, std::uint64_t count, std::uint64_t begin,
                                              std::uint64_t end) {
  std::uint64_t c = begin;
  for (; c + 16 <= end; c += 16) {
    __m256d r0 = _mm256_loadu_pd(row + c), r1 = _mm256_loadu_pd(row + c + 4), r2 = _mm256_loadu_pd(row + c + 8),
            r3 = _mm256_loadu_pd(row + c + 12);
    for (std::uint64_t j = 0; j < count; ++j) {
      const double* uj = u + j * stride + c;
      const __m256d f = _mm256_set1_pd(l[j]);
      r0 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(uj), r0);
      r1 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(uj + 4), r1);
      r2 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(uj + 8), r2);
      r3 = _mm256_fnmadd_pd(f, _mm256_loadu_pd(uj + 12), r3);
    }
    _mm256_storeu_pd(row + c, r0);
    _mm256_storeu_pd(row + c + 4, r1);
    _mm256_storeu_pd(row + c + 8, r2);
    _mm256_storeu_pd(row + c + 12, r3);
  }
  for (; c + 4 <= end; c += 4) {
    __m256d r = _mm256_loadu_pd(row + c);
    for (std::uint64_t j = 0; j < count; ++j) r = _mm256_fnmadd_pd(_mm256_set1_pd(l[j]), _mm256_loadu_pd(u + j * stride + c), r);
    _mm256_storeu_pd(row + c, r);
  }
  for (; c < end; ++c) {
    double r = row[c];
    for (std::uint64_t j = 0; j < count; ++j) r = std::fma(-l[j], u[j * stride + c], r);  // one instruction here
    row[c] = r;
  }
}

// Columns of the trailing update taken together: the panel's rows of U over them are
// copied into a contiguous block (64 × 256 doubles, 128 KB at most, in the second-level
// cache), which every row below then reads in order; read in place, they are 32 or 64
// streams a row's stride apart for the prefetchers, and 64 rows of 64 columns alone fill
// the first-level cache.
constexpr std::uint64_t kUpdateColumns = 256;
// The columns one block of the trailing update holds in registers: two vectors of four.
constexpr std::uint64_t kBlockColumns = 8;
static_assert(kBlockColumns == 8, "subtract_block_avx2 holds a block's row in two four-lane vectors");

// Primes below 2^23 leave every product of two residues of at most p/2 + 4 in magnitude
// below 2^44, so a panel's kModularPanel products and the entry they update add up exactly
// in double (below 2^51, where Modulus::reduce is exact): the trailing update is a plain
// double product, reduced once per panel. Twice the double elimination's panel: half the
// sweeps of the trailing rows, each reduced half as often.
constexpr std::uint64_t kModularPanel = 64;
constexpr std::uint32_t kPrimeLow = 1u << 22;
constexpr std::uint32_t kPrimeHigh = 1u << 23;
// The primes in [2^22, 2^23), counted by a sieve.
constexpr double kPrimeCount = 268216.0;
// A non-singular matrix is declared singular with a probability of at most this.
constexpr double kFalseSingular = 0x1p-24;
// Primes tried at most; where the bound needs more, the test declines.
constexpr int kMaxPrimes = 6;

// The residues of one prime, kept as doubles of magnitude at most p/2 + 4.
struct Modulus {
  double p;
  double inverse;  // 1/p rounded
  explicit Modulus(std::uint32_t prime) : p(prime), inverse(1.0 / prime) {}
  // x − p·round(x/p) for an integer |x| < 2^51: x·(1/p) is within 2^-22 of x/p, so the
  // quotient (rounded to an integer by adding and taking away 1.5·2^52) is off from the
  // nearest by at most one, only where x/p lies within that of a half-integer; q·p and the
  // difference are exact. The result lies within p/2 + 4, and is 0 exactly for a multiple
  // of p. Plain products and sums, so that the loops over rows run in the vector unit.
  double reduce(double x) const {
    constexpr double kRound = 0x1.8p52;
    const double q = (x * inverse + kRound) - kRound;
    return x - q * p;
  }
};

// Modulus::reduce on four lanes: q·p and the difference are exact, so one rounding or two
// give the same.
struct ModulusLanes {
  __m256d inverse, p, round;
};

PAVIK_TARGET_AVX2_FMA inline ModulusLanes lanes_of(const Modulus& mod) {
  return {_mm256_set1_pd(mod.inverse), _mm256_set1_pd(mod.p), _mm256_set1_pd(0x1.8p52)};
}

PAVIK_TARGET_AVX2_FMA inline __m256d reduce_lanes(__m256d x, const ModulusLanes& mod) {
  const __m256d q = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, mod.inverse), mod.round), mod.round);
  return _mm256_fnmadd_pd(q, mod.p, x);
}

// x[i] ← the residue of x[i]·factor for i in [0, len), each x[i]·factor an integer below
// 2^51 in magnitude (a residue times a residue, or an entry and its updates).
PAVIK_TARGET_AVX2_FMA void reduce_times_avx2(double* x, std::uint64_t len, double factor, const Modulus& mod) {
  const ModulusLanes m = lanes_of(mod);
  const __m256d f = _mm256_set1_pd(factor);
  std::uint64_t i = 0;
  for (; i + 4 <= len; i += 4) _mm256_storeu_pd(x + i, reduce_lanes(_mm256_mul_pd(_mm256_loadu_pd(x + i), f), m));
  for (; i < len; ++i) x[i] = mod.reduce(x[i] * factor);
}

void reduce_times(double* x, std::uint64_t len, double factor, const Modulus& mod) {
  if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
    reduce_times_avx2(x, len, factor, mod);
  else
    for (std::uint64_t i = 0; i < len; ++i) x[i] = mod.reduce(x[i] * factor);
}

// Rows of the trailing update taken together on the AVX2 path: each vector of U loaded
// serves six rows (twelve accumulators, two vectors of U and a multiplier fill fifteen of
// the sixteen registers), where one row at a time loads a vector of U for every product.
constexpr std::uint64_t kBlockRows = 6;

// The six rows from `rows` on (row stride n) each take −= l[j]·u[j] over the
// kBlockColumns columns from `c`, for the `count` rows u[j] of the packed `u`
// (kBlockColumns doubles each, one after another), l[j] the row's own entry k0 + j: each
// entry the same fused multiply-adds in the same order as subtract_rows_avx2 gives it.
// Modulo a prime (`mod`), each entry is reduced before it is stored.
PAVIK_TARGET_AVX2_FMA void subtract_block_avx2(double* rows, std::uint64_t n, std::uint64_t c, const double* u,
                                               std::uint64_t k0, std::uint64_t count, const Modulus* mod) {
  __m256d r[kBlockRows][2];
#pragma GCC unroll 6
  for (std::uint64_t i = 0; i < kBlockRows; ++i) {
    r[i][0] = _mm256_loadu_pd(rows + i * n + c);
    r[i][1] = _mm256_loadu_pd(rows + i * n + c + 4);
  }
  for (std::uint64_t j = 0; j < count; ++j) {
    const __m256d u0 = _mm256_loadu_pd(u + j * kBlockColumns), u1 = _mm256_loadu_pd(u + j * kBlockColumns + 4);
#pragma GCC unroll 6
    for (std::uint64_t i = 0; i < kBlockRows; ++i) {
      const __m256d f = _mm256_broadcast_sd(rows + i * n + k0 + j);
      r[i][0] = _mm256_fnmadd_pd(f, u0, r[i][0]);
      r[i][1] = _mm256_fnmadd_pd(f, u1, r[i][1]);
    }
  }
  if (mod != nullptr) {
    const ModulusLanes m = lanes_of(*mod);
#pragma GCC unroll 6
    for (std::uint64_t i = 0; i < kBlockRows; ++i)
      for (__m256d& x : r[i]) x = reduce_lanes(x, m);
  }
#pragma GCC unroll 6
  for (std::uint64_t i = 0; i < kBlockRows; ++i) {
    _mm256_storeu_pd(rows + i * n + c, r[i][0]);
    _mm256_storeu_pd(rows + i * n + c + 4, r[i][1]);
  }
}

// The trailing update of one panel of an elimination: rows q > k0 of the row-major `w`
// (row stride n) take the panel's multipliers w[q, k0 … min(q, k1)) times the panel's rows
// of U, columns `from` … `to` − 1. Every path gives the same bits (each entry its products
// in the order of the panel's rows). Modulo a prime (`mod`), each row's residues are reduced
// as soon as its update is done: a row of U before a later row of the panel takes it,
// every other row before the next panel's products.
void update_panel(double* w, std::uint64_t n, std::uint64_t k0, std::uint64_t k1, std::uint64_t from,
                  std::uint64_t to, const Modulus* mod = nullptr) {
  const pavik_simd_core::SimdPath path = pavik_simd_core::simd_path();
  // A processor with AVX-512 has AVX2 and FMA too; their four lanes keep up with the
  // second-level cache here.
  const bool avx2 = path != pavik_simd_core::SimdPath::portable;
  const std::uint64_t count = k1 - k0;
  if (count == 0) return;
  const double* u = &w[k0 * n];
  auto one_row = [&](std::uint64_t r, std::uint64_t c0, std::uint64_t c1) {
    double* row = &w[r * n];
    const std::uint64_t taken = std::min(r, k1) - k0;
    if (avx2)
      subtract_rows_avx2(row, u, n, row + k0, taken, c0, c1);
    else
      subtract_rows_portable(row, u, n, row + k0, taken, c0, c1);
    if (mod != nullptr) reduce_times(row + c0, c1 - c0, 1.0, *mod);
  };
  std::vector<double> packed;
  for (std::uint64_t c0 = from; c0 < to; c0 += kUpdateColumns) {
    const std::uint64_t c1 = std::min(to, c0 + kUpdateColumns);
    // The panel's own rows first: each takes the rows of U above it, done just before.
    for (std::uint64_t r = k0 + 1; r < std::min(n, k1); ++r) one_row(r, c0, c1);
    // The rows below take its every row of U, six at a time over the packed blocks of
    // columns; the columns past the last whole block, the rows left over (and every row
    // on the portable path) one by one.
    std::uint64_t q = std::max(k0 + 1, k1);
    if (avx2 && q + kBlockRows <= n) {
      const std::uint64_t blocks = (c1 - c0) / kBlockColumns, tail = c0 + blocks * kBlockColumns;
      packed.resize(blocks * count * kBlockColumns);
      for (std::uint64_t b = 0; b < blocks; ++b)
        for (std::uint64_t j = 0; j < count; ++j)
          std::copy_n(u + j * n + c0 + b * kBlockColumns, kBlockColumns, &packed[(b * count + j) * kBlockColumns]);
      for (; q + kBlockRows <= n; q += kBlockRows) {
        for (std::uint64_t b = 0; b < blocks; ++b)
          subtract_block_avx2(&w[q * n], n, c0 + b * kBlockColumns, packed.data() + b * count * kBlockColumns, k0,
                              count, mod);
        if (tail < c1)
          for (std::uint64_t i = 0; i < kBlockRows; ++i) one_row(q + i, tail, c1);
      }
    }
    for (; q < n; ++q) one_row(q, c0, c1);
  }
}

// The rows of `a` in Wide, each scaled by a power of two to a largest magnitude in
// [1, 2) (exact, and it multiplies the determinant by 2^-k); the k of each row, or
// nothing for a zero row.
template <typename Wide>
std::optional<std::vector<int>> equilibrated_rows(std::span<const float> a, std::uint64_t n, std::vector<Wide>& w) {
  w.assign(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n * n));
  std::vector<int> exponents(n, 0);
  for (std::uint64_t r = 0; r < n; ++r) {
    Wide row_max = 0;
    for (std::uint64_t c = 0; c < n; ++c) row_max = std::max(row_max, std::fabs(w[r * n + c]));
    if (row_max == 0) return std::nullopt;
    // f32 rows: k lies in [-149, 127], and 2^-k times an entry is exact in Wide (a product
    // by a power of two, as ldexp's, without a call per entry).
    const int k = std::ilogb(row_max);
    const Wide unit = std::ldexp(Wide(1), -k);
    for (std::uint64_t c = 0; c < n; ++c) w[r * n + c] *= unit;
    exponents[r] = k;
  }
  return exponents;
}

// Σ row[k]·x[k] in four interleaved sums, for the triangular solves of an estimate or of a
// refinement's corrections (neither needs a fixed order): one chain of additions would wait
// on each addition's latency.
double dot(const double* row, const double* x, std::uint64_t len) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::uint64_t k = 0;
  for (; k + 4 <= len; k += 4) {
    s0 += row[k] * x[k];
    s1 += row[k + 1] * x[k + 1];
    s2 += row[k + 2] * x[k + 2];
    s3 += row[k + 3] * x[k + 3];
  }
  for (; k < len; ++k) s0 += row[k] * x[k];
  return (s0 + s1) + (s2 + s3);
}

// An estimate from below of ‖B⁻¹‖₁ for B = L·U·D of order `order`, L unit lower
// triangular and U upper triangular as the elimination leaves them in the leading block of
// the row-major `w` (row stride n; whole rows exchanged, which permutes B's rows and leaves
// the norm alone), D = diag(d). Hager's iteration: B⁻¹x with x = (1/order, …), then with
// x = e_j for the j that Bᵀ's solve with sign(B⁻¹x) points to, while that grows; and
// Higham's alternating vector beside it, which guards the iteration's blind spots. Five
// rounds at most; each costs four triangular solves.
double inverse_norm_estimate(const std::vector<double>& w, std::uint64_t n, std::uint64_t order,
                             const std::vector<double>& d) {
  auto at = [&](std::uint64_t r, std::uint64_t c) { return w[r * n + c]; };
  // x ← B⁻¹x: L·z = x, then U·D·y = z.
  std::vector<double> scaled(order);
  auto solve = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < order; ++i) x[i] -= dot(&w[i * n], x.data(), i);
    // D is a power of two: d[k]·x[k] is exact, as at(i, k)·d[k] was.
    for (std::uint64_t i = order; i-- > 0;) {
      x[i] = (x[i] - dot(&w[i * n + i + 1], &scaled[i + 1], order - i - 1)) / (at(i, i) * d[i]);
      scaled[i] = d[i] * x[i];
    }
  };
  // x ← B⁻ᵀx: (U·D)ᵀ·t = x, then Lᵀ·z = t, each by rows of `w`.
  auto solve_transposed = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < order; ++i) {
      x[i] /= at(i, i) * d[i];
      for (std::uint64_t k = i + 1; k < order; ++k) x[k] -= at(i, k) * d[k] * x[i];
    }
    for (std::uint64_t i = order; i-- > 0;)
      for (std::uint64_t k = 0; k < i; ++k) x[k] -= at(i, k) * x[i];
  };
  auto norm1 = [](const std::vector<double>& x) {
    double s = 0.0;
    for (double v : x) s += std::fabs(v);
    return s;
  };
  std::vector<double> x(order, 1.0 / static_cast<double>(order)), y;
  double estimate = 0.0;
  std::uint64_t last = order;
  for (int round = 0; round < 5; ++round) {
    y = x;
    solve(y);
    const double grown = norm1(y);
    if (!std::isfinite(grown)) return grown;
    if (round > 0 && grown <= estimate) break;
    estimate = grown;
    for (std::uint64_t i = 0; i < order; ++i) x[i] = y[i] < 0.0 ? -1.0 : 1.0;
    solve_transposed(x);
    std::uint64_t j = 0;
    for (std::uint64_t i = 1; i < order; ++i)
      if (std::fabs(x[i]) > std::fabs(x[j])) j = i;
    if (j == last) break;
    last = j;
    std::fill(x.begin(), x.end(), 0.0);
    x[j] = 1.0;
  }
  for (std::uint64_t i = 0; i < order; ++i)
    x[i] = (i % 2 ? -1.0 : 1.0) *
           (1.0 + static_cast<double>(i) / static_cast<double>(std::max<std::uint64_t>(order - 1, 1)));
  solve(x);
  return std::max(estimate, 2.0 * norm1(x) / (3.0 * static_cast<double>(order)));
}

// Whether κ₁ of a factored matrix of order `order` (the estimate of ‖B⁻¹‖₁ times `norm`,
// ‖B‖₁) is past what the double elimination decides a sign at: κ₁·√order·2^-53 beyond
// 2^-kConditionMargin.
bool beyond_double(double norm, const std::vector<double>& w, std::uint64_t n, std::uint64_t order,
                   const std::vector<double>& d) {
  const double kappa = norm * inverse_norm_estimate(w, n, order, d);
  return !(kappa * std::sqrt(static_cast<double>(order)) <= std::ldexp(1.0, 53 - kConditionMargin));
}

// A product of factors carried as mantissa · 2^exponent, |mantissa| in [0.5, 1), so that no
// partial product leaves the range.
template <typename Wide>
struct Scaled {
  Wide mantissa = 1;
  std::int64_t exponent = 0;

  void times(Wide x) {
    int e = 0;
    mantissa = std::frexp(mantissa * x, &e);
    exponent += e;
  }
  // Rounded once into f32: mantissa · 2^exponent is exact in Wide for any exponent that
  // can round to a non-zero finite f32 (a double holds the subnormal range of f32 too).
  float rounded(bool negative) const {
    const int e = static_cast<int>(std::clamp<std::int64_t>(exponent, -400, 400));
    const float value = static_cast<float>(std::ldexp(mantissa, e));
    return negative ? -value : value;
  }
};

// Gaussian elimination with row pivoting in `Wide` on the rows of `a` scaled by powers of
// two to a largest magnitude in [1, 2): L (unit, below the diagonal) and U in place, whole
// rows exchanged, and what the sign's decisions rest on.
template <typename Wide>
struct Factors {
  std::vector<Wide> w;
  std::vector<std::uint64_t> origin;  // the row of `a` each row of w holds
  std::vector<int> row_exponent;      // row r of `a` was scaled by 2^-row_exponent[r]
  bool negative = false;              // an odd number of row exchanges
  std::vector<double> d;              // the column equilibration, powers of two
  double norm = 0.0;                  // ‖A·D‖₁ of the row-equilibrated A
  std::vector<Wide> pivot_scale;      // the scale each pivot's cancellation is measured against
  std::uint64_t factored = 0;         // the columns eliminated so far: n once complete
  std::uint64_t updated = 0;          // columns before it have the updates of every panel eliminated
};

template <typename Wide>
bool eliminate_panels(Factors<Wide>& f, std::uint64_t n, bool until_doubt);

// Nothing for a zero row or an exactly zero pivot. With `until_doubt`, the elimination
// stops after the panel that holds the first doubtful pivot (`factored` tells how far it
// went): the pivots, multipliers and row order up to there are those of the whole
// elimination, which eliminate_panels completes where an answer needs the rest.
template <typename Wide>
std::optional<Factors<Wide>> factor(std::span<const float> a, std::uint64_t n, bool until_doubt = false) {
  Factors<Wide> f;
  std::optional<std::vector<int>> row_exponent = equilibrated_rows(a, n, f.w);
  if (!row_exponent) return std::nullopt;
  f.row_exponent = std::move(*row_exponent);
  f.origin.resize(n);
  for (std::uint64_t r = 0; r < n; ++r) f.origin[r] = r;
  std::vector<Wide>& w = f.w;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // Each column's largest magnitude, the scale its pivot is judged against.
  std::vector<Wide>& column_scale = f.pivot_scale;
  column_scale.assign(n, Wide(0));
  std::vector<Wide> column_sum(n, Wide(0));
  for (std::uint64_t r = 0; r < n; ++r)
    for (std::uint64_t c = 0; c < n; ++c) {
      column_scale[c] = std::max(column_scale[c], std::fabs(at(r, c)));
      column_sum[c] += std::fabs(at(r, c));
    }
  // The column equilibration D: each column's largest magnitude to [1, 2) by a power of
  // two, and ‖A·D‖₁ of the row-equilibrated A.
  f.d.resize(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    f.d[c] = std::ldexp(1.0, -std::ilogb(static_cast<double>(column_scale[c])));
    f.norm = std::max(f.norm, static_cast<double>(column_sum[c]) * f.d[c]);
  }
  if (!eliminate_panels(f, n, until_doubt)) return std::nullopt;
  return f;
}

template <typename Wide>
std::uint64_t first_cancelled(const Factors<Wide>& f, std::uint64_t n, std::uint64_t from = 0);

// The elimination of f.w from column f.factored on, in panels of kPanel columns: each entry
// still takes its updates a − f·u one by one in the order of the columns, as the
// elimination column by column does, but the trailing rows are swept once per panel rather
// than once per column (a matrix of 1000 rows costs what its arithmetic does, not what
// streaming it through memory does). In double a panel updates the columns to its right
// only up to the end of its stretch of kUpdateColumns; the next stretch takes the earlier
// panels' updates when the elimination reaches it, in panel order: each entry the same
// products in the same order as updating every column at once gives it, so that an
// elimination stopped at a panel and taken up again later gives the same bits as one run
// through, while each update still sweeps a stretch of hundreds of columns (where a panel's
// columns alone, updated only when reached, would be swept by every earlier panel in turn
// at a third of the arithmetic per entry moved). False at an exactly zero pivot.
template <typename Wide>
bool eliminate_panels(Factors<Wide>& f, std::uint64_t n, bool until_doubt) {
  std::vector<Wide>& w = f.w;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return w[r * n + c]; };
  // The panel's columns from its first row down, column by column (contiguous), while the
  // panel is factored: its pivot searches and updates run down columns rather than across
  // a thousand rows' cache lines.
  std::vector<Wide> panel;
  for (std::uint64_t k0 = f.factored; k0 < n; k0 += kPanel) {
    const std::uint64_t k1 = std::min(n, k0 + kPanel);
    const std::uint64_t rows = n - k0;
    if constexpr (std::is_same_v<Wide, double>)
      if (k0 == f.updated) {
        f.updated = std::min(n, k0 + kUpdateColumns);
        for (std::uint64_t s0 = 0; s0 < k0; s0 += kPanel) update_panel(w.data(), n, s0, s0 + kPanel, k0, f.updated);
      }
    panel.resize(rows * (k1 - k0));
    auto pc = [&](std::uint64_t r, std::uint64_t c) -> Wide& { return panel[(c - k0) * rows + (r - k0)]; };
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) pc(q, c) = at(q, c);
    for (std::uint64_t j = k0; j < k1; ++j) {
      std::uint64_t p = j;
      for (std::uint64_t q = j + 1; q < n; ++q)
        if (std::fabs(pc(q, j)) > std::fabs(pc(p, j))) p = q;
      if (pc(p, j) == 0) return false;
      if (p != j) {
        // Whole rows: the multipliers stored left of the pivot go with their row.
        for (std::uint64_t c = 0; c < n; ++c)
          std::swap(c >= k0 && c < k1 ? pc(p, c) : at(p, c), c >= k0 && c < k1 ? pc(j, c) : at(j, c));
        std::swap(f.origin[p], f.origin[j]);
        f.negative = !f.negative;
      }
      const Wide pivot = pc(j, j);
      for (std::uint64_t q = j + 1; q < n; ++q) pc(q, j) /= pivot;
      // Each entry a − m·u, a product and a difference, as the row by row loop took them.
      for (std::uint64_t c = j + 1; c < k1; ++c) subtract_multiple(&pc(k0, c), &pc(k0, j), pc(j, c), j + 1 - k0, rows);
    }
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) at(q, c) = pc(q, c);
    // The panel's rows right of it, then every row below it, with the panel's multipliers:
    // in double up to the end of the stretch, in long double at once.
    if constexpr (std::is_same_v<Wide, double>)
      update_panel(w.data(), n, k0, k1, k1, f.updated);
    else
      for (std::uint64_t q = k0 + 1; q < n; ++q)
        for (std::uint64_t j = k0; j < std::min(q, k1); ++j) subtract_multiple(&at(q, 0), &at(j, 0), at(q, j), k1, n);
    // The terms each pivot was formed from are its column's entries and the entries of U
    // above it (no later exchange moves a row above the panel's last): the larger of the two
    // is the scale its cancellation is measured against.
    for (std::uint64_t k = 0; k + 1 < k1; ++k)
      for (std::uint64_t c = std::max(k0, k + 1); c < k1; ++c)
        f.pivot_scale[c] = std::max(f.pivot_scale[c], std::fabs(at(k, c)));
    f.factored = k1;
    if (until_doubt && first_cancelled(f, n, k0) < k1) return true;
  }
  return true;
}

// The first pivot from `from` on that cancellation may have taken the sign of, among those
// eliminated so far, or n.
template <typename Wide>
std::uint64_t first_cancelled(const Factors<Wide>& f, std::uint64_t n, std::uint64_t from) {
  for (std::uint64_t j = from; j < f.factored; ++j)
    if (std::fabs(f.w[j * n + j]) < static_cast<Wide>(kCancellation) * f.pivot_scale[j]) return j;
  return n;
}

// 2^(sum of the row exponents) times the product of pivots `begin` … `end` − 1, in order.
template <typename Wide>
Scaled<Wide> pivot_product(const Factors<Wide>& f, std::uint64_t n, std::uint64_t begin, std::uint64_t end) {
  Scaled<Wide> product;
  for (int k : f.row_exponent) product.exponent += k;
  for (std::uint64_t j = begin; j < end; ++j) product.times(f.w[j * n + j]);
  return product;
}

// The determinant by the whole elimination in long double, whose answer stands whatever it
// is; nothing where it meets an exactly zero pivot.
std::optional<float> long_double_determinant(std::span<const float> a, std::uint64_t n) {
  const std::optional<Factors<long double>> f = factor<long double>(a, n);
  if (!f) return std::nullopt;
  return pivot_product(*f, n, 0, n).rounded(f->negative);
}

// The trailing block is this small a part of the order, or smaller, for the Schur
// complement to be formed rather than the whole elimination done again.
constexpr std::uint64_t kSchurShare = 16;
// Rounds of refinement before the Schur complement is given up for the whole elimination.
constexpr int kRefinements = 8;
// The refinement of X is done when a correction is below 2^-kConverged of X, or when the
// corrections stop shrinking below 2^-kStagnated of it: long double residuals of the rows
// of A₁₁ leave X a floor near κ(A₁₁)·2^-64, which S then carries as the whole long double
// elimination carries its own rounding (its Schur complement's error has a term
// |A₂₁·A₁₁⁻¹|·|A₁₁|·|X|·2^-64 too).
constexpr int kConverged = 62;
constexpr int kStagnated = 40;

// Σ a[k]·x[k] in long double, in four interleaved sums (which keep the x87 unit busy
// rather than waiting on one chain of additions) added at the end.
long double long_dot(const float* a, const long double* x, std::uint64_t len) {
  long double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::uint64_t k = 0;
  for (; k + 4 <= len; k += 4) {
    s0 += static_cast<long double>(a[k]) * x[k];
    s1 += static_cast<long double>(a[k + 1]) * x[k + 1];
    s2 += static_cast<long double>(a[k + 2]) * x[k + 2];
    s3 += static_cast<long double>(a[k + 3]) * x[k + 3];
  }
  for (; k < len; ++k) s0 += static_cast<long double>(a[k]) * x[k];
  return (s0 + s1) + (s2 + s3);
}

// Where the double elimination's first doubtful pivot is j0 and the rows before it form a
// matrix A₁₁ whose sign double decides (κ₁ within the same rule as the whole matrix's), the
// determinant is det(A₁₁)·det(S), S = A₂₂ − A₂₁·A₁₁⁻¹·A₁₂ the Schur complement of the rows
// and columns from j0 on, in the double elimination's row order. det(A₁₁) is the product of
// its double pivots; only S carries the cancellation, and it is formed in long double:
// X = A₁₁⁻¹·A₁₂ by iterative refinement (residuals A₁₂ − A₁₁·X of the row-equilibrated
// entries in long double, corrections from the double factors, each round gaining the bits
// κ(A₁₁)·2^-53 leaves), then S from X in long double, and det(S) by long double
// elimination. For a trailing block of m ≪ n columns that costs O(n²·m) beside the
// elimination's n³/3: a matrix of rank n − 1 pays for one column, not for the long
// double elimination of the whole. Before S, one product S·v shows whether S holds more
// than rounding; where it does not, the double answer stands. Nothing where S must be
// formed and the block is too large, A₁₁ too ill-conditioned or the refinement does not
// converge; a zero pivot of S gives `undecided` (the f32 answer stands, as for the whole
// long double elimination).
struct SchurAnswer {
  bool undecided = false;
  float value = 0.0f;
};

std::optional<SchurAnswer> schur_determinant(std::span<const float> a, std::uint64_t n, const Factors<double>& f,
                                             std::uint64_t j0) {
  using Long = long double;
  const std::uint64_t m = n - j0;
  if (j0 == 0) return std::nullopt;
  // Row i of the double elimination's order is row origin[i] of `a` times scale[i], a power
  // of two: exact in double and long double.
  std::vector<double> scale(n);
  for (std::uint64_t i = 0; i < n; ++i) scale[i] = std::ldexp(1.0, -f.row_exponent[f.origin[i]]);
  auto row = [&](std::uint64_t i) { return a.data() + f.origin[i] * n; };
  // ‖A₁₁·D₁₁‖₁ from the row-equilibrated entries, then the rule the whole matrix is held to.
  std::vector<double> column_sum(j0, 0.0);
  for (std::uint64_t i = 0; i < j0; ++i)
    for (std::uint64_t c = 0; c < j0; ++c) column_sum[c] += std::fabs(static_cast<double>(row(i)[c]) * scale[i]);
  double norm = 0.0;
  for (std::uint64_t c = 0; c < j0; ++c) norm = std::max(norm, column_sum[c] * f.d[c]);
  if (beyond_double(norm, f.w, n, j0, f.d)) return std::nullopt;

  // x ← A₁₁⁻¹·x for one column of j0 values, with the double factors.
  auto solve = [&](std::vector<double>& x) {
    for (std::uint64_t i = 0; i < j0; ++i) x[i] -= dot(&f.w[i * n], x.data(), i);
    for (std::uint64_t i = j0; i-- > 0;)
      x[i] = (x[i] - dot(&f.w[i * n + i + 1], &x[i + 1], j0 - i - 1)) / f.w[i * n + i];
  };
  // x = A₁₁⁻¹·b refined from zero (the first round is the double solve), b(i) the right
  // side of row i in the units of `a`; the last correction's size, or nothing where the
  // refinement does not converge.
  std::vector<double> r(j0);
  auto refine = [&](std::vector<Long>& x, auto b) -> std::optional<double> {
    double previous = std::numeric_limits<double>::infinity();
    for (int round = 0;; ++round) {
      if (round == kRefinements) return std::nullopt;
      // r = b − A₁₁·x, each row summed in long double on the f32 entries and scaled by its
      // power of two, rounded once into double.
      for (std::uint64_t i = 0; i < j0; ++i) {
        const Long t = round == 0 ? b(i) : b(i) - long_dot(row(i), x.data(), j0);
        r[i] = static_cast<double>(t * static_cast<Long>(scale[i]));
      }
      solve(r);
      double change = 0.0, size = 0.0;
      for (std::uint64_t i = 0; i < j0; ++i) {
        x[i] += r[i];
        change = std::max(change, std::fabs(r[i]));
        size = std::max(size, std::fabs(static_cast<double>(x[i])));
      }
      if (!std::isfinite(change) || !std::isfinite(size)) return std::nullopt;
      // Done when a correction no longer moves x at long double's precision, or when the
      // corrections stop shrinking at a level the residuals' own rounding explains (x is
      // then as good as long double residuals make it); given up when they stop shrinking
      // above that (κ(A₁₁) too large for the double factors to refine).
      if (change <= std::ldexp(size, -kConverged)) return change;
      if (round > 1 && !(change <= 0.5 * previous)) {
        if (change <= std::ldexp(size, -kStagnated)) return change;
        return std::nullopt;
      }
      previous = change;
    }
  };
  {
    // First S·v, for one vector v of signs (fixed, so that an answer never varies), which
    // tells whether S is more than rounding at O(n²): an exactly singular matrix of rank j0
    // has S = 0. Where each entry of S·v = A₂₂·v − A₂₁·x lies within √n·2^-60 of its
    // terms' magnitudes (the rounding a long double elimination leaves on S, whose entries
    // are formed from the same terms), long double would meet pivots of rounding only, and
    // the double answer stands; forming S (O(n²·m) in long double) or the whole long
    // double elimination (n³/3) would decide nothing more. (x is refined to long double's
    // precision; an error in it would show in S·v as A₂₁·δx, which no rounding makes
    // cancel S·v row by row.)
    std::vector<Long> v(m), x(j0, Long(0));
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (Long& value : v) {
      state = state * 6364136223846793005u + 1442695040888963407u;
      value = (state >> 63) != 0 ? Long(1) : Long(-1);
    }
    if (!refine(x, [&](std::uint64_t i) { return long_dot(row(i) + j0, v.data(), m); })) return std::nullopt;
    const double reach = std::sqrt(static_cast<double>(n)) * 0x1p-60;
    bool negligible = true;
    for (std::uint64_t i = j0; i < n && negligible; ++i) {
      const float* ri = row(i);
      const Long sv = long_dot(ri + j0, v.data(), m) - long_dot(ri, x.data(), j0);
      double terms = 0.0;
      for (std::uint64_t c = 0; c < m; ++c) terms += std::fabs(ri[j0 + c]);
      for (std::uint64_t k = 0; k < j0; ++k) terms += std::fabs(ri[k] * static_cast<double>(x[k]));
      negligible = std::fabs(static_cast<double>(sv)) <= reach * terms;
    }
    if (negligible) return SchurAnswer{false, pivot_product(f, n, 0, n).rounded(f.negative)};
  }
  if (m * kSchurShare > n) return std::nullopt;
  // X column by column (x[c] holds column j0 + c).
  std::vector<std::vector<Long>> x(m, std::vector<Long>(j0, Long(0)));
  for (std::uint64_t c = 0; c < m; ++c)
    if (!refine(x[c], [&](std::uint64_t i) { return Long(row(i)[j0 + c]); })) return std::nullopt;
  // S = A₂₂ − A₂₁·X, then its long double elimination with row pivoting.
  std::vector<Long> s(m * m);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t c = 0; c < m; ++c) {
      const float* ri = row(j0 + i);
      s[i * m + c] = (ri[j0 + c] - long_dot(ri, x[c].data(), j0)) * static_cast<Long>(scale[j0 + i]);
    }
  Scaled<Long> product;
  const Scaled<double> leading = pivot_product(f, n, 0, j0);
  product.mantissa = leading.mantissa;
  product.exponent = leading.exponent;
  bool negative = f.negative;
  for (std::uint64_t j = 0; j < m; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < m; ++q)
      if (std::fabs(s[q * m + j]) > std::fabs(s[p * m + j])) p = q;
    if (s[p * m + j] == 0) return SchurAnswer{true, 0.0f};
    if (p != j) {
      for (std::uint64_t c = 0; c < m; ++c) std::swap(s[p * m + c], s[j * m + c]);
      negative = !negative;
    }
    const Long pivot = s[j * m + j];
    product.times(pivot);
    for (std::uint64_t q = j + 1; q < m; ++q) {
      const Long mult = s[q * m + j] / pivot;
      for (std::uint64_t c = j + 1; c < m; ++c) s[q * m + c] -= mult * s[j * m + c];
    }
  }
  return SchurAnswer{false, product.rounded(negative)};
}

// Whether x can stand as a result whose rounding error the checks below see exactly:
// zero, or far enough above the underflow threshold that the error of the product or
// quotient that formed it is itself representable. An infinity fails the checks (its
// residuals are NaN).
bool checkable(double x) { return x == 0.0 || std::fabs(x) >= 0x1p-900; }

// Whether v is zero or lies in [2^-450, 2^450], where Veltkamp's split of it neither
// overflows nor leaves the normal range, so that Dekker's product of two such values
// gives its rounding error exactly. Outside it the checks below give up (an infinity or
// a NaN is outside too).
bool in_window(double v) {
  const double a = std::fabs(v);
  return a == 0.0 || (a >= 0x1p-450 && a <= 0x1p450);
}

// v = high + low, high holding the upper 26 bits of v's significand (Veltkamp).
struct Split {
  double high;
  double low;
};
Split split(double v) {
  const double t = 134217729.0 * v;  // 2^27 + 1
  const double high = t - (t - v);
  return {high, v - high};
}

// x·y − p exactly, for p the rounded product of x and y (Dekker): plain products and sums,
// so that a row's checks run in the vector unit rather than a call per entry.
double product_error(Split x, Split y, double p) {
  return ((x.high * y.high - p) + x.high * y.low + x.low * y.high) + x.low * y.low;
}

// (x − y) − d exactly, for d the rounded difference (Knuth's two-sum).
double difference_error(double x, double y, double d) {
  const double back = d - x;
  return (x - (d - back)) + (-y - back);
}

// Whether an elimination in double with row pivoting meets a column of exact zeros on
// and below the diagonal while no step before it rounded: the residual of every
// multiplier, product and difference, formed exactly by Dekker's product or a two-sum, is
// zero. The rows eliminated are then exactly those of the matrix after exact row
// operations, and a zero column there makes the matrix singular. Stops at the first row
// that rounds. Row q takes a_q − (a_qj / pivot)·a_j on the matrix as given: exact where
// the multipliers are (pivots that divide their columns, powers of two, rows that are
// multiples of others whatever their entries).
bool exactly_singular(std::span<const float> a, std::uint64_t n) {
  for (std::uint64_t r = 0; r < n; ++r)
    if (std::all_of(&a[r * n], &a[r * n] + n, [](float v) { return v == 0.0f; })) return true;
  // Row r is row origin[r] of `a` until a step writes it, and only then taken into double:
  // on data that are not exact the check ends within a row or two, and a whole copy of the
  // matrix would cost more than the rest.
  std::vector<std::vector<double>> rows(n);
  std::vector<std::uint64_t> origin(n);
  for (std::uint64_t r = 0; r < n; ++r) origin[r] = r;
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double {
    return rows[r].empty() ? static_cast<double>(a[origin[r] * n + c]) : rows[r][c];
  };
  auto written = [&](std::uint64_t r) -> double* {
    if (rows[r].empty()) rows[r].assign(&a[origin[r] * n], &a[origin[r] * n] + n);
    return rows[r].data();
  };
  for (std::uint64_t j = 0; j < n; ++j) {
    std::uint64_t p = j;
    for (std::uint64_t q = j + 1; q < n; ++q)
      if (std::fabs(at(q, j)) > std::fabs(at(p, j))) p = q;
    if (at(p, j) == 0.0) return true;
    if (p != j) {
      std::swap(rows[p], rows[j]);
      std::swap(origin[p], origin[j]);
    }
    const double pivot = at(j, j);
    if (!in_window(pivot)) return false;
    const double* uj = written(j);
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const double head = at(q, j);
      if (head == 0.0) continue;
      double* row = written(q);
      const double f = head / pivot;
      const double back = f * pivot;
      if (!in_window(f) || back != head || product_error(split(f), split(pivot), back) != 0.0) return false;
      const Split fs = split(f);
      // Every check of the row is made and their failures or-ed, then looked at once.
      int rounded = 0;
      for (std::uint64_t c = j + 1; c < n; ++c) {
        const double x = row[c], y = f * uj[c], d = x - y;
        rounded |= static_cast<int>(!in_window(uj[c])) | static_cast<int>(!checkable(y)) |
                   static_cast<int>(product_error(fs, split(uj[c]), y) != 0.0) | static_cast<int>(!checkable(d)) |
                   static_cast<int>(difference_error(x, y, d) != 0.0);
        row[c] = d;
      }
      if (rounded != 0) return false;
    }
  }
  return false;
}

// The exact determinant as ±magnitude · 2^exponent (magnitude 0 for a singular matrix).
struct ExactDeterminant {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  std::int64_t exponent = 0;

  // 0.0 for a singular matrix. One rounding into long double (64 bits), then one into f32:
  // the second can differ from a single rounding only on a tie of the first, never in
  // sign or binade.
  float rounded() const {
    if (magnitude == 0) return 0.0f;
    const auto m = static_cast<long double>(magnitude);
    const std::int64_t e = std::clamp<std::int64_t>(exponent, -1000, 1000);
    const auto value = static_cast<float>(std::ldexp(m, static_cast<int>(e)));
    return negative ? -value : value;
  }
};

// Integers below this take part in the fraction-free elimination: the product of two
// stays below 2^124 and the difference of two products below 2^125, exact in 128 bits.
constexpr unsigned __int128 kExactLimit = static_cast<unsigned __int128>(1) << 62;

// Row_bits' two exponents of the entries `begin` … `end` − 1 folded into `low` and `high`,
// from the bit fields (frexp's and ldexp's calls would cost more than the rest of a pass).
void fold_row_bits(const float* row, std::uint64_t begin, std::uint64_t end, int& low, int& high) {
  for (std::uint64_t c = begin; c < end; ++c) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(row[c]) & 0x7FFFFFFFu;
    if (bits == 0) continue;
    const int field = static_cast<int>(bits >> 23);
    const std::uint32_t significand = field == 0 ? bits : (bits & 0x7FFFFFu) | 0x800000u;
    const int unit = field == 0 ? -149 : field - 150;  // the exponent of the significand's last bit
    low = std::min(low, unit + std::countr_zero(significand));
    high = std::max(high, unit + static_cast<int>(std::bit_width(significand)));
  }
}

// The same, eight entries at a time: a significand's trailing zeros and its bit width are
// read off the exponent fields of its lowest set bit and of itself, converted to f32 (both
// below 2^24, so exactly).
PAVIK_TARGET_AVX2_FMA void fold_row_bits_avx2(const float* row, std::uint64_t n, int& low, int& high) {
  const __m256i magnitude = _mm256_set1_epi32(0x7FFFFFFF), fraction = _mm256_set1_epi32(0x7FFFFF),
                hidden = _mm256_set1_epi32(0x800000), zero = _mm256_setzero_si256(), one = _mm256_set1_epi32(1);
  __m256i lows = _mm256_set1_epi32(std::numeric_limits<int>::max());
  __m256i highs = _mm256_set1_epi32(std::numeric_limits<int>::min());
  std::uint64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    const __m256i bits =
        _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c)), magnitude);
    const __m256i field = _mm256_srli_epi32(bits, 23);
    const __m256i subnormal = _mm256_cmpeq_epi32(field, zero);
    const __m256i significand =
        _mm256_blendv_epi8(_mm256_or_si256(_mm256_and_si256(bits, fraction), hidden), bits, subnormal);
    const __m256i unit = _mm256_sub_epi32(_mm256_max_epi32(field, one), _mm256_set1_epi32(150));
    const __m256i lowest = _mm256_and_si256(significand, _mm256_sub_epi32(zero, significand));
    const __m256i trailing = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23), _mm256_set1_epi32(127));
    const __m256i width = _mm256_sub_epi32(
        _mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(significand)), 23), _mm256_set1_epi32(126));
    const __m256i absent = _mm256_cmpeq_epi32(bits, zero);
    lows = _mm256_min_epi32(
        lows, _mm256_blendv_epi8(_mm256_add_epi32(unit, trailing), _mm256_set1_epi32(std::numeric_limits<int>::max()),
                                 absent));
    highs = _mm256_max_epi32(
        highs, _mm256_blendv_epi8(_mm256_add_epi32(unit, width), _mm256_set1_epi32(std::numeric_limits<int>::min()),
                                  absent));
  }
  alignas(32) int l[8], h[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), lows);
  _mm256_store_si256(reinterpret_cast<__m256i*>(h), highs);
  for (int i = 0; i < 8; ++i) {
    low = std::min(low, l[i]);
    high = std::max(high, h[i]);
  }
  fold_row_bits(row, c, n, low, high);
}

// The exponent of the least significant bit of the row's non-zero entries, and that of
// its largest magnitude's leading bit plus one (frexp's); nothing for a zero row.
std::optional<std::pair<int, int>> row_bits(const float* row, std::uint64_t n) {
  int low = std::numeric_limits<int>::max(), high = std::numeric_limits<int>::min();
  if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
    fold_row_bits_avx2(row, n, low, high);
  else
    fold_row_bits(row, 0, n, low, high);
  if (high == std::numeric_limits<int>::min()) return std::nullopt;
  return std::pair{low, high};
}

// x / d for a d that divides x exactly: (x / 2^z) times the inverse of d's odd part
// modulo 2^128 (Newton's iteration doubles the bits it is right to, from 3), a few
// multiplications where a 128-bit division would be a call of dozens of cycles.
struct ExactDivisor {
  int shift = 0;
  unsigned __int128 inverse = 1;

  explicit ExactDivisor(__int128 d) {
    // The arithmetic shift keeps a negative d's odd part negative (mod 2^128).
    while (((d >> shift) & 1) == 0) ++shift;
    const auto u = static_cast<unsigned __int128>(d >> shift);
    inverse = u;
    for (int i = 0; i < 6; ++i) inverse *= 2 - u * inverse;
  }
  __int128 divide(__int128 x) const { return static_cast<__int128>(static_cast<unsigned __int128>(x >> shift) * inverse); }
};

// The determinant of the f32 matrix `a`, exactly, by a fraction-free elimination
// (Bareiss): each row scaled by a power of two to integers, each column's common power of
// two taken out, and then a_qc ← (p·a_qc − a_qj·a_jc) / p_previous, a division that is
// exact because every entry after step k is a minor of order k + 1 (Sylvester's
// identity). Entries are minors rather than products of ever more pivots (which double
// their bits at every step), so an integer matrix stays exact while its minors fit in 62
// bits. Rows are taken in the order `order` (the double elimination's, whose pivots keep
// the minors near their least; `odd` its parity), another row taken only where a pivot is
// exactly zero; a zero column from the diagonal down proves the matrix singular. Nothing
// where a row's entries span more than 62 bits, or a minor short of the last reaches 2^62.
std::optional<ExactDeterminant> exact_determinant(std::span<const float> a, std::uint64_t n,
                                                  std::span<const std::uint64_t> order, bool odd) {
  ExactDeterminant det;
  det.negative = odd;
  std::vector<__int128> w(n * n);
  auto at = [&](std::uint64_t r, std::uint64_t c) -> __int128& { return w[r * n + c]; };
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* row = a.data() + order[r] * n;
    const std::optional<std::pair<int, int>> bits = row_bits(row, n);
    if (!bits) return det;  // a zero row
    const auto [low, high] = *bits;
    if (high - low > 62) return std::nullopt;
    for (std::uint64_t c = 0; c < n; ++c)
      at(r, c) = static_cast<std::int64_t>(std::ldexp(static_cast<double>(row[c]), -low));
    det.exponent += low;
  }
  for (std::uint64_t c = 0; c < n; ++c) {
    unsigned __int128 bits = 0;
    for (std::uint64_t r = 0; r < n; ++r) bits |= static_cast<unsigned __int128>(at(r, c));
    if (bits == 0) return det;  // a zero column
    int k = 0;
    while (((bits >> k) & 1u) == 0) ++k;
    for (std::uint64_t r = 0; r < n; ++r) at(r, c) >>= k;
    det.exponent += k;
  }
  auto magnitude = [](__int128 v) { return static_cast<unsigned __int128>(v < 0 ? -v : v); };
  ExactDivisor previous(1);
  for (std::uint64_t j = 0; j + 1 < n; ++j) {
    if (at(j, j) == 0) {
      std::uint64_t p = j + 1;
      while (p < n && at(p, j) == 0) ++p;
      if (p == n) {
        det.magnitude = 0;
        return det;
      }
      for (std::uint64_t c = j; c < n; ++c) std::swap(at(p, c), at(j, c));
      det.negative = !det.negative;
    }
    const __int128 pivot = at(j, j);
    // Entries below the limit (the rows' from the start, the minors of each step as they
    // are formed) keep every product of the next step exact.
    unsigned __int128 seen = 0;
    for (std::uint64_t q = j + 1; q < n; ++q) {
      const __int128 head = at(q, j);
      __int128* row = &at(q, 0);
      const __int128* u = &at(j, 0);
      for (std::uint64_t c = j + 1; c < n; ++c) {
        row[c] = previous.divide(pivot * row[c] - head * u[c]);
        seen |= magnitude(row[c]);
      }
    }
    if (j + 2 < n && seen >= kExactLimit) return std::nullopt;
    previous = ExactDivisor(pivot);
  }
  const __int128 last = at(n - 1, n - 1);
  if (last < 0) det.negative = !det.negative;
  det.magnitude = magnitude(last);
  return det;
}

// Whether the fraction-free elimination can be hoped to reach the pivot `j0` where the
// double elimination's doubt begins: the minor of order j0 (the leading one in the
// double's row order, near the product of its pivots once each row is scaled to integers)
// below the 62 bits it keeps exact. Its minors grow with the order of the leading block,
// so a dense integer matrix whose doubt lies hundreds of pivots in is not tried at all
// (each step of the trial costs a pass over the matrix).
bool exact_reach(std::span<const float> a, std::uint64_t n, const Factors<double>& f, std::uint64_t j0) {
  double bits = 0.0;
  for (std::uint64_t i = 0; i < j0; ++i) {
    const std::optional<std::pair<int, int>> row = row_bits(a.data() + f.origin[i] * n, n);
    if (!row) return true;
    bits += std::log2(std::fabs(f.w[i * n + i])) + f.row_exponent[f.origin[i]] - row->first;
    if (bits > 62.0) return false;
  }
  return true;
}

// ---- Elimination modulo primes: a proof of non-singularity, or a probabilistic one of
// singularity, for any f32 matrix. Each row scaled by its own power of two to integers
// (exact, and it multiplies the determinant by a power of two) is an integer matrix A;
// over ℚ it is singular exactly when det A = 0, and then det A ≡ 0 modulo every prime;
// det A ≢ 0 modulo one prime proves it non-singular.

// The rows of `a` as integers: each row times unit[r] = 2^-low, low the exponent of its least
// significant non-zero bit, holds integers (exact in double, f32 rows spanning at most 277
// bits), whose determinant is a power of two times A's; span[r] is the bit count of the
// row's largest integer (0 for a zero row, which stays zero).
struct IntegerRows {
  std::vector<double> unit;
  std::vector<int> span;
};

IntegerRows integer_rows(std::span<const float> a, std::uint64_t n) {
  IntegerRows rows{std::vector<double>(n, 1.0), std::vector<int>(n, 0)};
  for (std::uint64_t r = 0; r < n; ++r)
    if (const std::optional<std::pair<int, int>> bits = row_bits(a.data() + r * n, n)) {
      rows.unit[r] = std::ldexp(1.0, -bits->first);
      rows.span[r] = bits->second - bits->first;
    }
  return rows;
}

// The integer `v` modulo the prime: below 2^51 directly, larger ones as a 24-bit integer
// times 2^s (s ≥ 28), whose residue comes by squaring.
double residue(double v, const Modulus& mod) {
  if (std::fabs(v) < 0x1p51) return mod.reduce(v);
  const int s = std::ilogb(v) - 23;
  double power = 1.0, base = 2.0;
  for (int k = s; k > 0; k >>= 1) {
    if (k & 1) power = mod.reduce(power * base);
    base = mod.reduce(base * base);
  }
  return mod.reduce(mod.reduce(std::ldexp(v, -s)) * power);
}

// The inverse of a non-zero residue x modulo p (extended Euclid).
double inverse_modulo(double x, std::uint32_t prime) {
  std::int64_t a = static_cast<std::int64_t>(x) % prime, b = prime, s = 1, t = 0;
  if (a < 0) a += prime;
  while (b != 0) {
    const std::int64_t q = a / b;
    std::swap(a, b);
    b -= q * a;
    std::swap(s, t);
    t -= q * s;
  }
  return static_cast<double>(s);
}

// The rank of the trailing block [from, n)² of the row-major `w` (its residues up to date
// but not reduced), by an elimination column by column that passes over columns without
// a pivot.
std::uint64_t echelon_rank(double* w, std::uint64_t n, std::uint64_t from, const Modulus& mod,
                           std::uint32_t prime) {
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double& { return w[r * n + c]; };
  for (std::uint64_t r = from; r < n; ++r)
    for (std::uint64_t c = from; c < n; ++c) at(r, c) = mod.reduce(at(r, c));
  std::uint64_t rank = from;
  for (std::uint64_t j = from; j < n && rank < n; ++j) {
    std::uint64_t p = rank;
    while (p < n && at(p, j) == 0.0) ++p;
    if (p == n) continue;
    for (std::uint64_t c = j; c < n; ++c) std::swap(at(p, c), at(rank, c));
    const double inv = inverse_modulo(at(rank, j), prime);
    for (std::uint64_t q = rank + 1; q < n; ++q) {
      const double l = mod.reduce(at(q, j) * inv);
      for (std::uint64_t c = j + 1; c < n; ++c) at(q, c) = mod.reduce(at(q, c) - l * at(rank, c));
      at(q, j) = 0.0;
    }
    ++rank;
  }
  return rank;
}

// out[c] ← the residue of in[c]·unit for c in [0, len), each product an integer below 2^51 in
// magnitude.
PAVIK_TARGET_AVX2_FMA void residues_avx2(double* out, const float* in, std::uint64_t len, double unit,
                                         const Modulus& mod) {
  const ModulusLanes m = lanes_of(mod);
  const __m256d u = _mm256_set1_pd(unit);
  std::uint64_t c = 0;
  for (; c + 4 <= len; c += 4)
    _mm256_storeu_pd(out + c, reduce_lanes(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + c)), u), m));
  for (; c < len; ++c) out[c] = mod.reduce(in[c] * unit);
}

// The n² doubles of an elimination modulo a prime, left as they come: every entry is
// written before it is read, and zeroing them would cost a pass over the matrix. One serves
// every prime a thread eliminates in turn (each fresh matrix costs its pages' faults again).
using Scratch = std::unique_ptr<double[]>;

Scratch modular_scratch(std::uint64_t n) { return std::make_unique_for_overwrite<double[]>(n * n); }

// rank_modulo_prime of the integer rows `integers` of `a`, in the scratch `w` (n² doubles).
// Nothing once `stop` is set, which is looked at before every panel's update by each
// earlier one.
std::optional<std::uint64_t> rank_of_integers_modulo(std::span<const float> a, const IntegerRows& integers,
                                                     std::uint64_t n, std::uint32_t prime, bool whole, double* w,
                                                     const std::atomic<bool>* stop = nullptr) {
  const Modulus mod(prime);
  const bool avx2 = pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable;
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* in = a.data() + r * n;
    double* out = &w[r * n];
    const double unit = integers.unit[r];
    if (avx2 && integers.span[r] <= 51)
      residues_avx2(out, in, n, unit, mod);
    else
      for (std::uint64_t c = 0; c < n; ++c) out[c] = residue(in[c] * unit, mod);
  }
  auto at = [&](std::uint64_t r, std::uint64_t c) -> double& { return w[r * n + c]; };
  // Left-looking across panels too: a panel's columns take the earlier panels' updates
  // only when it is reached, so that an elimination stopping at a column without a pivot
  // has paid for the columns before it alone (for rank n/2, about a third of the whole
  // elimination's work, where updating every column at every panel costs seven eighths).
  auto stopped = [&] { return stop != nullptr && stop->load(std::memory_order_relaxed); };
  // False once `stop` is set, looked at before each earlier panel's update (a panel's whole
  // catching up costs up to a twentieth of the elimination at order 1000).
  auto bring_up_to_date = [&](std::uint64_t before, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s0 = 0; s0 < before; s0 += kModularPanel) {
      if (stopped()) return false;
      update_panel(w, n, s0, s0 + kModularPanel, from, to, &mod);
    }
    return true;
  };
  std::vector<double> panel;
  for (std::uint64_t k0 = 0; k0 < n; k0 += kModularPanel) {
    const std::uint64_t k1 = std::min(n, k0 + kModularPanel);
    const std::uint64_t rows = n - k0;
    if (!bring_up_to_date(k0, k0, k1) || stopped()) return std::nullopt;
    panel.resize(rows * (k1 - k0));
    auto pc = [&](std::uint64_t r, std::uint64_t c) -> double& { return panel[(c - k0) * rows + (r - k0)]; };
    for (std::uint64_t q = k0; q < n; ++q)
      for (std::uint64_t c = k0; c < k1; ++c) pc(q, c) = at(q, c);
    auto store = [&] {
      for (std::uint64_t q = k0; q < n; ++q)
        for (std::uint64_t c = k0; c < k1; ++c) at(q, c) = pc(q, c);
    };
    // Column by column, each taking the panel's earlier columns' updates when it is reached
    // (left-looking): its rows of U by the panel's unit lower triangle, then the rows below
    // at once.
    for (std::uint64_t j = k0; j < k1; ++j) {
      double* column = &pc(k0, j);
      const std::uint64_t m = j - k0;
      for (std::uint64_t t = 0; t < m; ++t) {
        column[t] = mod.reduce(column[t]);
        const double* l = &pc(k0, k0 + t);
        for (std::uint64_t r = t + 1; r < m; ++r) column[r] -= l[r] * column[t];
      }
      // The rows below take every earlier column's update at once, in registers (the
      // row kernel on the panel's columns, the roles of l and u exchanged); every product
      // and sum is an integer below 2^51, exact fused or not.
      if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
        subtract_rows_avx2(column + m, &pc(k0, k0) + m, rows, column, m, 0, rows - m);
      else
        subtract_rows_portable(column + m, &pc(k0, k0) + m, rows, column, m, 0, rows - m);
      reduce_times(column + m, rows - m, 1.0, mod);
      std::uint64_t p = j;
      while (p < n && pc(p, j) == 0.0) ++p;
      if (p == n) {
        // No pivot: singular modulo p. The rank goes on from the trailing block, brought
        // up to date with the panel's pivots so far.
        if (!whole) return j;
        store();
        if (!bring_up_to_date(k0, k1, n)) return std::nullopt;
        update_panel(w, n, k0, j, j + 1, n, &mod);
        return echelon_rank(w, n, j, mod, prime);
      }
      if (p != j)
        for (std::uint64_t c = 0; c < n; ++c)
          std::swap(c >= k0 && c < k1 ? pc(p, c) : at(p, c), c >= k0 && c < k1 ? pc(j, c) : at(j, c));
      const double inv = inverse_modulo(pc(j, j), prime);
      reduce_times(column + m + 1, rows - m - 1, inv, mod);
    }
    store();
  }
  return n;
}

// Whether n is prime, by trial division (n below 2^23: odd divisors up to 2896).
bool is_prime(std::uint32_t n) {
  if (n < 2 || n % 2 == 0) return n == 2;
  for (std::uint32_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

// A seed from the matrix's bits, so that the primes, and the answer, are a function of the
// matrix alone (four interleaved multiply–xor chains: one would wait on each product).
std::uint64_t matrix_seed(std::span<const float> a) {
  std::uint64_t h[4] = {0x243F6A8885A308D3u, 0x13198A2E03707344u, 0xA4093822299F31D0u, 0x082EFA98EC4E6C89u};
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  auto mix = [](std::uint64_t& lane, float v) {
    lane = (lane ^ std::bit_cast<std::uint32_t>(v)) * kMultiplier;
    lane ^= lane >> 29;
  };
  // Entry i goes to lane i mod 4; four at a time, so that the lanes stay in registers.
  std::uint64_t i = 0;
  for (; i + 4 <= a.size(); i += 4) {
    mix(h[0], a[i]);
    mix(h[1], a[i + 1]);
    mix(h[2], a[i + 2]);
    mix(h[3], a[i + 3]);
  }
  for (; i < a.size(); ++i) mix(h[i % 4], a[i]);
  return ((h[0] * kMultiplier ^ h[1]) * kMultiplier ^ h[2]) * kMultiplier ^ h[3];
}

// The primes a matrix's singularity is decided by, drawn uniformly from [2^22, 2^23) by a
// seed from its bits, and its rows as integers. A non-singular integer matrix is singular
// modulo p only for p dividing det A; |det A| ≤ 2^H by Hadamard's bound (H the sum of log2
// of the integer rows' Euclidean norms), so at most K = ⌊H/22⌋ of the P = 268,216 primes of
// the range divide it, and k distinct primes drawn uniformly all do with a probability of
// at most K/P · (K−1)/(P−1) ⋯ ≤ (K/P)^k. k is the least making that at most kFalseSingular
// (2^-24): three for the integer products of orders 1000 and 2000 (H about 10^4 and 2·10^4
// bits). Nothing where that needs more than kMaxPrimes (rows spanning hundreds of bits); no
// primes for a matrix with a zero row, singular as it stands.
struct PrimeDraw {
  IntegerRows integers;
  std::vector<std::uint32_t> primes;
  bool zero_row = false;
};

std::optional<PrimeDraw> draw_primes(std::span<const float> a, std::uint64_t n) {
  PrimeDraw draw{integer_rows(a, n), {}, false};
  double hadamard = 0.0;
  for (std::uint64_t r = 0; r < n; ++r) {
    const float* row = a.data() + r * n;
    if (draw.integers.span[r] == 0) {
      draw.zero_row = true;
      return draw;
    }
    // Scaled by a power of two near the largest integer, 2^(span − 1) … 2^span, so that no
    // square leaves the range.
    const int top = draw.integers.span[r] - 1;
    const double unit = draw.integers.unit[r] * std::ldexp(1.0, -top);
    double squares = 0.0;
    for (std::uint64_t c = 0; c < n; ++c) squares += (row[c] * unit) * (row[c] * unit);
    hadamard += top + 0.5 * std::log2(squares);
  }
  const double factors = std::floor(std::max(hadamard, 0.0) / 22.0);
  int primes = 0;
  for (double chance = 1.0; chance > kFalseSingular; ++primes) {
    if (primes == kMaxPrimes) return std::nullopt;
    chance *= std::max(factors - primes, 0.0) / (kPrimeCount - primes);
  }
  std::uint64_t state = matrix_seed(a);
  while (draw.primes.size() < static_cast<std::size_t>(primes)) {
    // splitmix64
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    const auto candidate = static_cast<std::uint32_t>(kPrimeLow + (z >> 42));  // 22 bits: [2^22, 2^23)
    if (is_prime(candidate) && std::find(draw.primes.begin(), draw.primes.end(), candidate) == draw.primes.end())
      draw.primes.push_back(candidate);
  }
  return draw;
}

// From this order on, the eliminations modulo primes may run on threads of their own: one
// of order 128 already takes some ten times what starting a thread does.
constexpr std::uint64_t kConcurrentOrder = 128;
// From this order on, the eliminations modulo primes may start before the caller's own f32
// elimination: that takes some 15 ms or more, so that starting their thread, and waiting for
// it to stop at an update where the f32 answer does not need them, costs it below 1 % (at
// order 128 it cost a third of its time). Their scratch is allocated for every integer
// matrix then, not only for one that needs the proof, so they start only where it stays
// within kConcurrentBytes (orders up to 5,792). Beside them the f32 elimination runs a few
// per cent longer at order 2000, where the two no longer fit the last-level cache together
// (48 MB against 32 MB here), and far less than the primes would add after it.
constexpr std::uint64_t kEarlyOrder = 512;
// The scratch matrices concurrent eliminations may hold at once (n² doubles each); past it
// they run one after another in one scratch, as on a single processor.
constexpr std::uint64_t kConcurrentBytes = std::uint64_t{256} << 20;

// Whether the rows are integer data: each row, scaled by a power of two to integers, below
// 2^24, as f32 holds integers exactly (a zero row too, which makes the matrix singular).
// Exact singularity is a property of exact data (integer matrices and their products); a
// row of measured or computed values spans far more bits (a Gaussian row of order 100,
// some 30), and the first such row ends the pass.
bool integer_data(std::span<const float> a, std::uint64_t n) {
  for (std::uint64_t r = 0; r < n; ++r)
    if (const std::optional<std::pair<int, int>> bits = row_bits(a.data() + r * n, n);
        bits && bits->second - bits->first > 24)
      return false;
  return true;
}

// Whether a matrix is singular, by its elimination modulo the drawn primes: false as soon
// as one prime leaves every pivot non-zero (a proof), true where every prime meets a column
// without one. The eliminations are independent and share the processors there are: the
// thread that asks takes one, and helpers of its own the others. For integer data they can
// also start before the answer is asked for, one after another on a thread of their own
// (`start_beside`), while the caller goes on with eliminations of its own; the caller and
// its helpers take the primes that thread has not reached when the answer is asked for.
// One that proves the matrix non-singular stops the others, and so does an answer found
// without them (the destructor). The answer is the one the primes give in turn.
class PrimeProof {
 public:
  PrimeProof(std::span<const float> a, std::uint64_t n) : a_(a), n_(n) {}
  PrimeProof(const PrimeProof&) = delete;
  PrimeProof& operator=(const PrimeProof&) = delete;
  ~PrimeProof() {
    stop_.store(true, std::memory_order_relaxed);
    if (beside_.joinable()) beside_.join();
  }

  // Draws the primes and runs their eliminations on a thread beside the caller, and on
  // `threads` − 1 helpers of its own (each taking the next prime none has taken), where the
  // rows are integer data of an order that pays for a thread and a processor is spare. One
  // thread, before an f32 elimination: a non-singular matrix costs it one prime, a singular
  // one each prime in turn. The scratch they hold stays within kConcurrentBytes.
  void start_beside(std::uint64_t threads) {
    if (n_ < kConcurrentOrder || platform::usable_processors() < 2 || !integer_data(a_, n_)) return;
    threads = std::min(threads, fitting());
    if (threads == 0) return;
    try {
      beside_threads_ = threads;
      beside_ = std::thread([this, threads] {
        prepare();
        if (!error_ && !ranks_.empty()) work(std::min<std::uint64_t>(threads, ranks_.size()), beside_error_);
      });
    } catch (const std::system_error&) {
      // The primes wait for the answer to be asked for.
      beside_threads_ = 0;
    }
  }

  // Whether the thread beside the caller was started.
  bool beside() const { return beside_.joinable(); }

  bool of(std::span<const float> a, std::uint64_t n) const {
    return a.data() == a_.data() && a.size() == a_.size() && n == n_;
  }

  // Whether the matrix is singular; nothing where the bound needs more than kMaxPrimes.
  std::optional<bool> singular() {
    const bool early = beside_.joinable();
    if (early)
      prepared_.wait(false, std::memory_order_acquire);
    else
      prepare();
    if (!error_ && !ranks_.empty()) join_in(early ? std::min<std::uint64_t>(beside_threads_, ranks_.size()) : 0);
    if (early) beside_.join();
    if (error_) std::rethrow_exception(error_);
    if (beside_error_) std::rethrow_exception(beside_error_);
    for (const std::exception_ptr& error : errors_)
      if (error) std::rethrow_exception(error);
    if (!draw_) return std::nullopt;
    if (draw_->zero_row) return true;
    return std::none_of(ranks_.begin(), ranks_.end(), [&](const auto& rank) { return rank == n_; });
  }

 private:
  // The primes drawn, and a place for each one's rank; on whichever thread comes first,
  // and told to the caller by `prepared_`.
  void prepare() {
    try {
      draw_ = draw_primes(a_, n_);
      if (draw_ && !draw_->zero_row) {
        ranks_.assign(draw_->primes.size(), std::nullopt);
        errors_.assign(draw_->primes.size(), nullptr);
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    prepared_.store(true, std::memory_order_release);
    prepared_.notify_all();
  }

  // The scratch matrices that fit kConcurrentBytes (at least one: a single elimination
  // needs one whatever its order).
  std::uint64_t fitting() const {
    return std::max<std::uint64_t>(1, kConcurrentBytes / (n_ * n_ * sizeof(double)));
  }

  // The primes no thread has taken yet, taken by this thread and `threads` − 1 helpers; an
  // exception of its own goes to `error` (each thread that calls this has its own).
  void work(std::uint64_t threads, std::exception_ptr& error) {
    try {
      std::vector<std::jthread> helpers;  // joined on the way out
      helpers.reserve(threads - 1);
      try {
        for (std::uint64_t t = 1; t < threads; ++t) helpers.emplace_back([this] { take(); });
      } catch (const std::system_error&) {
        // The threads that started, and this one, take every prime.
      }
      take();
    } catch (...) {
      error = std::current_exception();
      stop_.store(true, std::memory_order_relaxed);
    }
  }

  // The primes no thread has taken yet, taken by this thread and up to as many helpers as
  // the processors allow, `busy` of them at work beside already, one per prime at most; the
  // scratch they hold at once, those beside included, stays within kConcurrentBytes, and
  // where none is left for this thread it waits for those beside.
  void join_in(std::uint64_t busy) {
    const std::uint64_t count = ranks_.size();
    const std::uint64_t taken = std::min<std::uint64_t>(next_.load(std::memory_order_relaxed), count);
    const std::uint64_t processors = platform::usable_processors();
    const std::uint64_t fit = fitting();
    std::uint64_t threads = std::min<std::uint64_t>({count - taken, processors > busy ? processors - busy : 1,
                                                     fit > busy ? fit - busy : 0});
    if (n_ < kConcurrentOrder) threads = std::min<std::uint64_t>(threads, 1);
    if (busy == 0) threads = std::max<std::uint64_t>(threads, 1);
    if (threads > 0) work(threads, error_);
  }

  // The primes no thread has taken yet, one after another in a scratch of this thread's
  // own (each fresh matrix costs its pages' faults again), until none is left or one
  // proves the matrix non-singular.
  void take() {
    Scratch scratch;
    for (std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
         i < ranks_.size() && !stop_.load(std::memory_order_relaxed); i = next_.fetch_add(1, std::memory_order_relaxed))
      run(i, scratch);
  }

  // Prime i's rank, in the thread's scratch (allocated at its first prime); n, or an
  // exception, stops the others.
  void run(std::size_t i, Scratch& scratch) {
    try {
      if (!scratch) scratch = modular_scratch(n_);
      ranks_[i] = rank_of_integers_modulo(a_, draw_->integers, n_, draw_->primes[i], false, scratch.get(), &stop_);
      if (ranks_[i] == n_) stop_.store(true, std::memory_order_relaxed);
    } catch (...) {
      errors_[i] = std::current_exception();
      stop_.store(true, std::memory_order_relaxed);
    }
  }

  std::span<const float> a_;
  std::uint64_t n_;
  // Written by prepare, on the thread beside (read after `prepared_`) or the caller.
  std::optional<PrimeDraw> draw_;
  std::exception_ptr error_;
  std::exception_ptr beside_error_;  // the thread beside's own, read after it is joined
  std::vector<std::optional<std::uint64_t>> ranks_;  // each written by the thread of its prime only
  std::vector<std::exception_ptr> errors_;           // likewise
  std::uint64_t beside_threads_ = 0;  // the threads started beside (with its helpers)
  std::atomic<bool> prepared_{false};
  std::atomic<std::size_t> next_{0};  // the next prime a thread takes
  std::atomic<bool> stop_{false};
  std::thread beside_;
};

}  // namespace

class SingularityProof::State : public PrimeProof {
 public:
  using PrimeProof::PrimeProof;
};

// Every det of a square finite matrix makes one: the state is allocated only where the
// order and the memory allow an early start, and kept only where it started.
SingularityProof::SingularityProof(std::span<const float> a, std::uint64_t n) {
  if (n < kEarlyOrder || n * n * sizeof(double) > kConcurrentBytes) return;
  state_ = std::make_unique<State>(a, n);
  state_->start_beside(1);
  if (!state_->beside()) state_.reset();
}

SingularityProof::~SingularityProof() = default;

std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n, SingularityProof* early,
                                          bool suspect_singular) {
  // The double elimination stops after the panel of its first doubtful pivot: a singular
  // matrix of rank r proven so modulo primes then pays for the double elimination's first
  // r columns or so (a third of it for rank n/2), not for all of it. The steps that read
  // the factors past the doubt (the exact elimination in the double's row order, the Schur
  // complement) complete it first, with the bits a whole elimination gives; an exactly zero
  // pivot met on the way leaves no factors, as one met at once does.
  //
  // The eliminations modulo primes the caller started early (for integer data, beside its
  // own elimination) are taken over. Otherwise, for integer data the caller suspects of
  // singularity, which they are likely to decide, they start now on the processors there
  // are to spare, beside the double elimination, rather than after it.
  std::optional<PrimeProof> own;
  PrimeProof* started = early != nullptr && early->state_ && early->state_->of(a, n) ? early->state_.get() : nullptr;
  PrimeProof& primes = started != nullptr ? *started : own.emplace(a, n);
  if (suspect_singular && !primes.beside())
    if (const std::uint32_t processors = platform::usable_processors(); processors > 1)
      primes.start_beside(processors - 1);
  std::optional<Factors<double>> f = factor<double>(a, n, true);
  auto complete = [&] {
    if (f && f->factored < n && !eliminate_panels(*f, n, false)) f.reset();
  };
  std::uint64_t cancelled = n;
  if (f) {
    cancelled = first_cancelled(*f, n);
    if (cancelled == n && !beyond_double(f->norm, f->w, n, n, f->d))
      return pivot_product(*f, n, 0, n).rounded(f->negative);
  }
  // A pivot zero or cancelled may be singularity itself: an exactly zero pivot reached
  // without rounding is no accident of it, whatever the f32 elimination's rounded pivots
  // made of the matrix. The check stops at the first row that rounds, within its first
  // few steps on data that are not exact. Where the primes run beside, their answer stands
  // for this check (a matrix it proves singular is singular modulo every prime, and one a
  // prime proves non-singular passes it), which is then made only where they give none.
  const bool beside = primes.beside();
  if (!beside && exactly_singular(a, n)) return 0.0f;
  // Where the minors up to the doubt fit in 62 bits, the determinant is known exactly:
  // 0 for a singular matrix, otherwise its sign whatever the condition. Without factors
  // the rows are taken in their own order.
  bool exact_tried = false;
  auto exact = [&]() -> std::optional<ExactDeterminant> {
    complete();
    exact_tried = true;
    if (f) return exact_determinant(a, n, f->origin, f->negative);
    std::vector<std::uint64_t> identity(n);
    for (std::uint64_t r = 0; r < n; ++r) identity[r] = r;
    return exact_determinant(a, n, identity, false);
  };
  if (!f || exact_reach(a, n, *f, std::min(cancelled, n - 1)))
    if (const std::optional<ExactDeterminant> value = exact()) return value->rounded();
  // Beyond that, singularity is proven or disproven modulo primes (an integer matrix of
  // thousands of bits is singular modulo a few drawn primes only where it is singular,
  // short of a chance the bound keeps below 2^-24); a proven non-singular one goes on.
  const std::optional<bool> singular = primes.singular();
  if (singular.value_or(false) || (!singular && beside && exactly_singular(a, n))) return 0.0f;
  // Completing the elimination may meet an exactly zero pivot, which leaves no factors:
  // then the exact elimination is tried in the rows' own order, as it would have been first.
  complete();
  if (!f && !exact_tried)
    if (const std::optional<ExactDeterminant> value = exact()) return value->rounded();
  if (f && cancelled < n)
    if (const std::optional<SchurAnswer> schur = schur_determinant(a, n, *f, cancelled)) {
      if (schur->undecided) return std::nullopt;
      return schur->value;
    }
  return long_double_determinant(a, n);
}

std::uint64_t rank_modulo_prime(std::span<const float> a, std::uint64_t n, std::uint32_t prime, bool whole) {
  const Scratch scratch = modular_scratch(n);
  return *rank_of_integers_modulo(a, integer_rows(a, n), n, prime, whole, scratch.get());
}

}  // namespace nusk_ops::application::linalg::det
