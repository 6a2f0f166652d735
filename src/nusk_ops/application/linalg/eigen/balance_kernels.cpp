/*
 * Squares f32 entries in f64 and weighs, sums or counts them along one row at a time, with a
 * variant of each vectorised loop per instruction set. The functions outside the unnamed namespace
 * are the entry points: those with several variants ask `simd_path()` on each call and pass their
 * arguments on unchanged. The two kernels that return a weighted sum share one layout of sixteen
 * chains, which `combine16` folds at the end, while the others work entry by entry and need no
 * such layout. Nothing is kept between calls: running sums and counts live in the caller's arrays,
 * which must hold `len` entries and be set before the first row.
 */
#include "nusk_ops/application/linalg/eigen/balance_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {
namespace {

// The sixteen chains of a sum (chain l takes the entries j ≡ l mod 16), added l with
// l + 8, then l with l + 4, l + 2 and l + 1.
inline __attribute__((always_inline)) double combine16(const double* acc) {
  // Floating-point addition is not associative, so this order is part of the result and every path
  // must end here. Written out, s[0] ends as ((a0 + a8) + (a4 + a12)) + ((a2 + a10) + (a6 + a14)),
  // and s[1] is the same over the odd chains.
  double s[8];
  for (int l = 0; l < 8; ++l) s[l] = acc[l] + acc[l + 8];
  for (int l = 0; l < 4; ++l) s[l] = s[l] + s[l + 4];
  for (int l = 0; l < 2; ++l) s[l] = s[l] + s[l + 2];
  return s[0] + s[1];
}

// x², exact in f64 (a product of two 24-bit significands), never out of its range.
inline double square(float x) {
  // Widening comes before the product: in f32, 1e20 squared would overflow to infinity and 1e-30
  // squared would vanish to zero.
  const double v = x;
  return v * v;
}

// Σ x[j]²·w[j] over j < len in sixteen chains, each a rounded product then a rounded
// sum, the tail padded with zeros: the same bits on every path.
double dot_portable(const float* x, const double* w, std::uint64_t len) {
  double acc[16] = {};
  // The bound is tested before x or w is read, so nothing past `len` is touched. With len = 18 the
  // second block adds entries 16 and 17 to chains 0 and 1, and 0.0 to the other fourteen. With len
  // = 0 the sum is 0.
  for (std::uint64_t j = 0; j < len; j += 16)
    for (std::uint64_t l = 0; l < 16; ++l) acc[l] += j + l < len ? square(x[j + l]) * w[j + l] : 0.0;
  return combine16(acc);
}

// The squares of eight floats, widened to doubles by the zero-masking conversion (the
// plain one goes through an "undefined" vector that g++ 12 reports as
// maybe-uninitialised).
PAVIK_TARGET_AVX512 inline __m512d widen(const float* xs) {
  const __m512d v = _mm512_maskz_cvtps_pd(__mmask8(0xFF), _mm256_loadu_ps(xs));
  return _mm512_mul_pd(v, v);
}

// The squares of the f32 lanes [8h, 8h + 8) of a sixteen-lane block, widened to
// doubles, those past `len` zero.
PAVIK_TARGET_AVX512 inline __m512d widen_masked(const float* xs, __mmask16 m, int h) {
  // Lanes whose mask bit is clear are not read from memory, so xs may have fewer than sixteen
  // floats left.
  const __m512 v = _mm512_maskz_loadu_ps(m, xs);
  const __m512d halves = _mm512_castps_pd(v);
  // The half is taken as four f64 lanes because that extraction is in AVX-512F, while the one for
  // eight f32 lanes needs AVX-512DQ. h is an immediate operand, so it must be a constant 0 or 1.
  const __m256 half = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), halves, h));
  const __m512d d = _mm512_maskz_cvtps_pd(__mmask8(0xFF), half);
  return _mm512_mul_pd(d, d);
}

// The squares of four floats, widened to doubles.
PAVIK_TARGET_AVX2_FMA inline __m256d widen4(const float* xs) {
  const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(xs));
  return _mm256_mul_pd(v, v);
}

PAVIK_TARGET_AVX512 double dot_avx512(const float* x, const double* w, std::uint64_t len) {
  // lo carries chains 0 to 7 and hi chains 8 to 15. Product and sum stay two separately rounded
  // steps, since a fused multiply-add would round once and give other bits than the portable loop.
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) {
    lo = _mm512_add_pd(lo, _mm512_mul_pd(widen(x + j), _mm512_loadu_pd(w + j)));
    hi = _mm512_add_pd(hi, _mm512_mul_pd(widen(x + j + 8), _mm512_loadu_pd(w + j + 8)));
  }
  if (j < len) {
    // The tail in masked lanes, which add +0 as the padded sum of the other paths does.
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    // The low byte guards chains 0 to 7 and the high byte chains 8 to 15. With five entries left
    // mhi is 0, so hi gains only zeros and nothing is read at w + j + 8.
    const __mmask8 mlo = __mmask8(m & 0xFF), mhi = __mmask8(m >> 8);
    lo = _mm512_add_pd(lo, _mm512_mul_pd(widen_masked(x + j, m, 0), _mm512_maskz_loadu_pd(mlo, w + j)));
    hi = _mm512_add_pd(hi, _mm512_mul_pd(widen_masked(x + j, m, 1), _mm512_maskz_loadu_pd(mhi, w + j + 8)));
  }
  // Stored lo first, so that acc[l] is chain l, as `combine16` expects.
  double acc[16];
  _mm512_storeu_pd(acc, lo);
  _mm512_storeu_pd(acc + 8, hi);
  return combine16(acc);
}

// combine16 of the chains held in four AVX2 registers (chain l in register l / 4, lane l % 4).
PAVIK_TARGET_AVX2_FMA inline double combine16_avx2(__m256d c0, __m256d c1, __m256d c2, __m256d c3) {
  double chains[16];
  _mm256_storeu_pd(chains, c0);
  _mm256_storeu_pd(chains + 4, c1);
  _mm256_storeu_pd(chains + 8, c2);
  _mm256_storeu_pd(chains + 12, c3);
  return combine16(chains);
}

PAVIK_TARGET_AVX2_FMA double dot_avx2(const float* x, const double* w, std::uint64_t len) {
  // Four registers of four lanes make up the sixteen chains: c0 holds 0 to 3, c1 4 to 7, c2 8 to
  // 11 and c3 12 to 15.
  __m256d c0 = _mm256_setzero_pd(), c1 = _mm256_setzero_pd(), c2 = _mm256_setzero_pd(), c3 = _mm256_setzero_pd();
  float xt[16];
  double wt[16];
  for (std::uint64_t j = 0; j < len; j += 16) {
    const float* xs = x + j;
    const double* ws = w + j;
    // The loads below take sixteen entries unconditionally, so a short last block is first copied
    // into zero-filled local arrays. With len = 20 the second block copies four entries and its
    // other twelve products are 0.
    if (j + 16 > len) {
      std::fill(xt, xt + 16, 0.0f);
      std::fill(wt, wt + 16, 0.0);
      std::copy(x + j, x + len, xt);
      std::copy(w + j, w + len, wt);
      xs = xt;
      ws = wt;
    }
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(widen4(xs), _mm256_loadu_pd(ws)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(widen4(xs + 4), _mm256_loadu_pd(ws + 4)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(widen4(xs + 8), _mm256_loadu_pd(ws + 8)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(widen4(xs + 12), _mm256_loadu_pd(ws + 12)));
  }
  return combine16_avx2(c0, c1, c2, c3);
}

// Σ x[j]²·w[j] as `dot` gives it, and at once acc[j] += x[j]²·a for every j (each acc[j]
// one chain over the rows, in their order): a row's share of both the row and the
// column sums of a pass, read once.
double dot_axpy_portable(const float* x, const double* w, double a, double* acc, std::uint64_t len) {
  double chains[16] = {};
  for (std::uint64_t j = 0; j < len; j += 16)
    for (std::uint64_t l = 0; l < 16; ++l)
      if (j + l < len) {
        // The square is formed once and serves both sums. The weight is read before acc is
        // written; the vector paths do so for a whole block, so acc must not overlap w at a
        // shifted place.
        const double v = square(x[j + l]);
        chains[l] += v * w[j + l];
        acc[j + l] += v * a;
      } else {
        chains[l] += 0.0;
      }
  return combine16(chains);
}

PAVIK_TARGET_AVX512 double dot_axpy_avx512(const float* x, const double* w, double a, double* acc,
                                           std::uint64_t len) {
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  const __m512d va = _mm512_set1_pd(a);
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) {
    // Both halves are kept in registers, since each is multiplied once by the weights for the
    // row's sum and once by a for the column sums.
    const __m512d x0 = widen(x + j);
    const __m512d x1 = widen(x + j + 8);
    lo = _mm512_add_pd(lo, _mm512_mul_pd(x0, _mm512_loadu_pd(w + j)));
    hi = _mm512_add_pd(hi, _mm512_mul_pd(x1, _mm512_loadu_pd(w + j + 8)));
    _mm512_storeu_pd(acc + j, _mm512_add_pd(_mm512_loadu_pd(acc + j), _mm512_mul_pd(x0, va)));
    _mm512_storeu_pd(acc + j + 8, _mm512_add_pd(_mm512_loadu_pd(acc + j + 8), _mm512_mul_pd(x1, va)));
  }
  if (j < len) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    const __mmask8 mlo = __mmask8(m & 0xFF), mhi = __mmask8(m >> 8);
    const __m512d x0 = widen_masked(x + j, m, 0);
    const __m512d x1 = widen_masked(x + j, m, 1);
    lo = _mm512_add_pd(lo, _mm512_mul_pd(x0, _mm512_maskz_loadu_pd(mlo, w + j)));
    hi = _mm512_add_pd(hi, _mm512_mul_pd(x1, _mm512_maskz_loadu_pd(mhi, w + j + 8)));
    // Unlike the chains, acc belongs to the caller, so the store is masked too: entries past `len`
    // keep their values.
    _mm512_mask_storeu_pd(acc + j, mlo, _mm512_add_pd(_mm512_maskz_loadu_pd(mlo, acc + j), _mm512_mul_pd(x0, va)));
    _mm512_mask_storeu_pd(acc + j + 8, mhi,
                          _mm512_add_pd(_mm512_maskz_loadu_pd(mhi, acc + j + 8), _mm512_mul_pd(x1, va)));
  }
  double chains[16];
  _mm512_storeu_pd(chains, lo);
  _mm512_storeu_pd(chains + 8, hi);
  return combine16(chains);
}

PAVIK_TARGET_AVX2_FMA double dot_axpy_avx2(const float* x, const double* w, double a, double* acc,
                                           std::uint64_t len) {
  __m256d c0 = _mm256_setzero_pd(), c1 = _mm256_setzero_pd(), c2 = _mm256_setzero_pd(), c3 = _mm256_setzero_pd();
  const __m256d va = _mm256_set1_pd(a);
  float xt[16];
  double wt[16], at[16];
  for (std::uint64_t j = 0; j < len; j += 16) {
    const float* xs = x + j;
    const double* ws = w + j;
    // Points at the caller's sums for a full block and at the local copy for the tail, so the
    // stores below are the same in both cases.
    double* as = acc + j;
    const bool tail = j + 16 > len;
    if (tail) {
      std::fill(xt, xt + 16, 0.0f);
      std::fill(wt, wt + 16, 0.0);
      std::fill(at, at + 16, 0.0);
      std::copy(x + j, x + len, xt);
      std::copy(w + j, w + len, wt);
      // The running sums must be brought in as well, since the block adds to them rather than
      // replacing them.
      std::copy(acc + j, acc + len, at);
      xs = xt;
      ws = wt;
      as = at;
    }
    const __m256d v0 = widen4(xs);
    const __m256d v1 = widen4(xs + 4);
    const __m256d v2 = widen4(xs + 8);
    const __m256d v3 = widen4(xs + 12);
    c0 = _mm256_add_pd(c0, _mm256_mul_pd(v0, _mm256_loadu_pd(ws)));
    c1 = _mm256_add_pd(c1, _mm256_mul_pd(v1, _mm256_loadu_pd(ws + 4)));
    c2 = _mm256_add_pd(c2, _mm256_mul_pd(v2, _mm256_loadu_pd(ws + 8)));
    c3 = _mm256_add_pd(c3, _mm256_mul_pd(v3, _mm256_loadu_pd(ws + 12)));
    _mm256_storeu_pd(as, _mm256_add_pd(_mm256_loadu_pd(as), _mm256_mul_pd(v0, va)));
    _mm256_storeu_pd(as + 4, _mm256_add_pd(_mm256_loadu_pd(as + 4), _mm256_mul_pd(v1, va)));
    _mm256_storeu_pd(as + 8, _mm256_add_pd(_mm256_loadu_pd(as + 8), _mm256_mul_pd(v2, va)));
    _mm256_storeu_pd(as + 12, _mm256_add_pd(_mm256_loadu_pd(as + 12), _mm256_mul_pd(v3, va)));
    // Only the real entries go back: with len = 20 the four sums from acc + 16 are written, and
    // the twelve padded ones are dropped.
    if (tail) std::copy(at, at + (len - j), acc + j);
  }
  return combine16_avx2(c0, c1, c2, c3);
}

// acc[j] += x[j]²·a for j < len, each acc[j] one rounded product and one rounded sum.
void axpy_portable(const float* x, double a, double* acc, std::uint64_t len) {
  // Entries do not depend on each other, so the vector width cannot change the result, and the
  // vector versions can hand their remainders to this loop. A len of 0 does nothing, which
  // `dense_sweep` relies on at the last column of a strip.
  for (std::uint64_t j = 0; j < len; ++j) acc[j] += square(x[j]) * a;
}

PAVIK_TARGET_AVX512 void axpy_avx512(const float* x, double a, double* acc, std::uint64_t len) {
  const __m512d va = _mm512_set1_pd(a);
  std::uint64_t j = 0;
  // Whole groups of eight only: with len = 21 two steps cover entries 0 to 15 and the portable
  // loop takes the last five.
  for (; j + 8 <= len; j += 8)
    _mm512_storeu_pd(acc + j, _mm512_add_pd(_mm512_loadu_pd(acc + j), _mm512_mul_pd(widen(x + j), va)));
  axpy_portable(x + j, a, acc + j, len - j);
}

PAVIK_TARGET_AVX2_FMA void axpy_avx2(const float* x, double a, double* acc, std::uint64_t len) {
  const __m256d va = _mm256_set1_pd(a);
  std::uint64_t j = 0;
  // The same scheme in groups of four: with len = 7, one vector step and three entries left over.
  for (; j + 4 <= len; j += 4)
    _mm256_storeu_pd(acc + j,
                     _mm256_add_pd(_mm256_loadu_pd(acc + j), _mm256_mul_pd(widen4(x + j), va)));
  axpy_portable(x + j, a, acc + j, len - j);
}

// out[j] = |x[j]| and count[j] += (x[j] ≠ 0) for j < len; the number of non-zeros.
std::uint32_t magnitudes_portable(const float* x, float* out, std::uint32_t* count, std::uint64_t len) {
  std::uint32_t total = 0;
  for (std::uint64_t j = 0; j < len; ++j) {
    out[j] = std::fabs(x[j]);
    // A negative zero compares equal to zero and is not counted; a NaN compares unequal and is.
    const std::uint32_t nz = x[j] != 0.0f ? 1u : 0u;
    count[j] += nz;
    total += nz;
  }
  return total;
}

PAVIK_TARGET_AVX512 std::uint32_t magnitudes_avx512(const float* x, float* out, std::uint32_t* count,
                                                    std::uint64_t len) {
  // Every bit but the sign, so the AND below yields |x|.
  const __m512i sign = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i one = _mm512_set1_epi32(1);
  std::uint32_t total = 0;
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) {
    const __m512i v = _mm512_and_si512(_mm512_loadu_si512(x + j), sign);
    _mm512_storeu_si512(out + j, v);
    // An integer test of the remaining bits agrees with the portable comparison: -0.0 has none
    // left and is not counted, while a NaN has some and is.
    const __mmask16 nz = _mm512_test_epi32_mask(v, v);
    // Only the lanes flagged in nz gain one; the others are written back as they were.
    _mm512_storeu_si512(count + j, _mm512_mask_add_epi32(_mm512_loadu_si512(count + j), nz, _mm512_loadu_si512(count + j), one));
    total += static_cast<std::uint32_t>(__builtin_popcount(nz));
  }
  return total + magnitudes_portable(x + j, out + j, count + j, len - j);
}

// w[v] = r[v]²·p[v] + c[v]²·q[v]: a link's weight in both directions, for Prim's rows.
void pair_row_portable(const float* r, const float* c, const double* p, const double* q, double* w,
                       std::uint64_t len) {
  // Both products are rounded before they are added. With r = 3, p = 0.5, c = 4 and q = 2 the
  // weight is 4.5 + 32 = 36.5.
  for (std::uint64_t v = 0; v < len; ++v)
    w[v] = square(r[v]) * p[v] + square(c[v]) * q[v];
}

PAVIK_TARGET_AVX512 void pair_row_avx512(const float* r, const float* c, const double* p, const double* q,
                                         double* w, std::uint64_t len) {
  std::uint64_t v = 0;
  // Entries are independent here too, so the remainder of fewer than eight can go to the portable
  // loop.
  for (; v + 8 <= len; v += 8)
    _mm512_storeu_pd(w + v, _mm512_add_pd(_mm512_mul_pd(widen(r + v), _mm512_loadu_pd(p + v)),
                                          _mm512_mul_pd(widen(c + v), _mm512_loadu_pd(q + v))));
  pair_row_portable(r + v, c + v, p + v, q + v, w + v, len - v);
}

}  // namespace

// `__restrict` promises that x and count do not overlap, which leaves the compiler free to
// vectorise the loop. Called row after row with the same count, it gathers column counts there
// while returning each row's own.
std::uint32_t count_nonzeros(const float* __restrict x, std::uint32_t* __restrict count, std::uint64_t len) {
  std::uint32_t total = 0;
  for (std::uint64_t j = 0; j < len; ++j) {
    const std::uint32_t nz = x[j] != 0.0f ? 1u : 0u;
    count[j] += nz;
    total += nz;
  }
  return total;
}

double dot(const float* x, const double* w, std::uint64_t len) {
  // The portable case leaves the switch instead of returning, so the call after it also serves as
  // the fallback for any other value.
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return dot_avx512(x, w, len);
    case pavik_simd_core::SimdPath::avx2_fma: return dot_avx2(x, w, len);
    case pavik_simd_core::SimdPath::portable: break;
  }
  return dot_portable(x, w, len);
}

double dot_axpy(const float* x, const double* w, double a, double* acc, std::uint64_t len) {
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return dot_axpy_avx512(x, w, a, acc, len);
    case pavik_simd_core::SimdPath::avx2_fma: return dot_axpy_avx2(x, w, a, acc, len);
    case pavik_simd_core::SimdPath::portable: break;
  }
  return dot_axpy_portable(x, w, a, acc, len);
}

void axpy(const float* x, double a, double* acc, std::uint64_t len) {
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return axpy_avx512(x, a, acc, len);
    case pavik_simd_core::SimdPath::avx2_fma: return axpy_avx2(x, a, acc, len);
    case pavik_simd_core::SimdPath::portable: break;
  }
  axpy_portable(x, a, acc, len);
}

std::uint32_t magnitudes(const float* x, float* out, std::uint32_t* count, std::uint64_t len) {
  // There is no AVX2 variant, so that path takes the portable loop, with the same values and
  // counts.
  if (pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) return magnitudes_avx512(x, out, count, len);
  return magnitudes_portable(x, out, count, len);
}

void pair_row(const float* r, const float* c, const double* p, const double* q, double* w, std::uint64_t len) {
  if (pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) return pair_row_avx512(r, c, p, q, w, len);
  pair_row_portable(r, c, p, q, w, len);
}

}  // namespace nusk_ops::application::linalg::eigen::balancing
