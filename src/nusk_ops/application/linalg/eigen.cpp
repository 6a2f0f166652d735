#include "nusk_ops/application/linalg/eigen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg {
namespace {

constexpr const char* kEigenvalueOverflow = "Jacobi eigensolver: an eigenvalue exceeds the scalar range";

float diagonal_root(std::span<const float> w, std::uint64_t ld, std::uint64_t i) {
  return std::sqrt(std::fabs(w[i * ld + i]));
}

bool significant(float magnitude, float root_i, float root_k, float tol, float floor) {
  return magnitude > tol * std::max(root_i * root_k, floor);
}

// The walk of the strict upper triangle behind `jacobi_select_pivot`.
JacobiPivot pivot_walk(std::span<const float> w, std::uint64_t n, float tol, float floor, std::span<float> scratch) {
  for (std::uint64_t i = 0; i < n; ++i) scratch[i] = diagonal_root(w, n, i);
  JacobiPivot best;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = w.data() + i * n;
    for (std::uint64_t k = i + 1; k < n; ++k) {
      const float m = std::fabs(row[k]);
      if (best.magnitude >= m) continue;
      if (significant(m, scratch[i], scratch[k], tol, floor)) best = {true, i, k, m};
    }
  }
  return best;
}

// A largest value and its first position, as a strict-greater scan from −1 finds them:
// (−1, 0) when nothing beats −1. A maximum is exact in any order, so the vector forms
// find it lane by lane and then look for its first occurrence.
struct FirstMax {
  float value = -1.0f;
  std::uint64_t at = 0;
};

// The largest of eight lanes (none NaN).
PAVIK_TARGET_AVX2_FMA inline float max_lanes_avx(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

PAVIK_TARGET_AVX512 inline float max_lanes_avx512(__m512 v) {
  // The zero-masking extract forms, as in hsum_avx512.
  const __m512d d = _mm512_castps_pd(v);
  return max_lanes_avx(_mm256_max_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), d, 0)),
                                     _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), d, 1))));
}

// Largest of x[0 … len) (no NaN) and its first position.
PAVIK_TARGET_AVX512 FirstMax first_max_avx512(const float* x, std::uint64_t len) {
  __m512 best = _mm512_set1_ps(-1.0f);
  for (std::uint64_t j = 0; j < len; j += 16) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    best = _mm512_mask_max_ps(best, m, _mm512_maskz_loadu_ps(m, x + j), best);
  }
  const float value = max_lanes_avx512(best);
  if (!(value > -1.0f)) return {};
  const __m512 target = _mm512_set1_ps(value);
  for (std::uint64_t j = 0;; j += 16) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    const __mmask16 hit = _mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(m, x + j), target, _CMP_EQ_OQ);
    if (hit != 0) return {value, j + std::uint64_t(__builtin_ctz(hit))};
  }
}

FirstMax first_max(const float* x, std::uint64_t len) {
  if (pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) return first_max_avx512(x, len);
  FirstMax out;
  for (std::uint64_t k = 0; k < len; ++k)
    if (x[k] > out.value) out = {x[k], k};
  return out;
}

// The significant entry of largest magnitude among x[0 … len), entry k standing between
// diagonal roots root_i and roots[k], and its first position; (−1, 0) when none is
// significant. The vector forms make the threshold with the scalar's operations (a
// rounded product, the larger with the floor, a rounded product), so they judge every
// entry alike.
PAVIK_TARGET_AVX512 FirstMax significant_max_avx512(const float* x, const float* roots, std::uint64_t len,
                                                    float root_i, float tol, float floor) {
  const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512 ri = _mm512_set1_ps(root_i);
  const __m512 vt = _mm512_set1_ps(tol);
  const __m512 vf = _mm512_set1_ps(floor);
  auto passing = [&](std::uint64_t j, __mmask16 m, __m512& mag) PAVIK_TARGET_AVX512 {
    mag = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_maskz_loadu_ps(m, x + j)), abs_mask));
    const __m512 thr = _mm512_mul_ps(
        vt, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(ri, _mm512_maskz_loadu_ps(m, roots + j)), vf));
    return _mm512_mask_cmp_ps_mask(m, mag, thr, _CMP_GT_OQ);
  };
  __m512 best = _mm512_set1_ps(-1.0f);
  for (std::uint64_t j = 0; j < len; j += 16) {
    __m512 mag;
    const __mmask16 ok = passing(j, pavik_simd_core::lane_mask_16(len - j), mag);
    best = _mm512_mask_max_ps(best, ok, mag, best);
  }
  const float value = max_lanes_avx512(best);
  if (!(value > -1.0f)) return {};
  const __m512 target = _mm512_set1_ps(value);
  for (std::uint64_t j = 0;; j += 16) {
    __m512 mag;
    const __mmask16 ok = passing(j, pavik_simd_core::lane_mask_16(len - j), mag);
    const __mmask16 hit = _mm512_mask_cmp_ps_mask(ok, mag, target, _CMP_EQ_OQ);
    if (hit != 0) return {value, j + std::uint64_t(__builtin_ctz(hit))};
  }
}

PAVIK_TARGET_AVX2_FMA FirstMax significant_max_avx2(const float* x, const float* roots, std::uint64_t len,
                                                    float root_i, float tol, float floor) {
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 ri = _mm256_set1_ps(root_i);
  const __m256 vt = _mm256_set1_ps(tol);
  const __m256 vf = _mm256_set1_ps(floor);
  const __m256 none = _mm256_set1_ps(-1.0f);
  auto passing = [&](std::uint64_t j, __m256& mag) PAVIK_TARGET_AVX2_FMA {
    const __m256i m = pavik_simd_core::lane_mask_8(len - j);
    mag = _mm256_and_ps(_mm256_maskload_ps(x + j, m), abs_mask);
    const __m256 thr = _mm256_mul_ps(vt, _mm256_max_ps(_mm256_mul_ps(ri, _mm256_maskload_ps(roots + j, m)), vf));
    return _mm256_and_ps(_mm256_cmp_ps(mag, thr, _CMP_GT_OQ), _mm256_castsi256_ps(m));
  };
  __m256 best = none;
  for (std::uint64_t j = 0; j < len; j += 8) {
    __m256 mag;
    const __m256 ok = passing(j, mag);
    best = _mm256_blendv_ps(best, _mm256_max_ps(mag, best), ok);
  }
  const float value = max_lanes_avx(best);
  if (!(value > -1.0f)) return {};
  const __m256 target = _mm256_set1_ps(value);
  for (std::uint64_t j = 0;; j += 8) {
    __m256 mag;
    const __m256 ok = passing(j, mag);
    const int hit = _mm256_movemask_ps(_mm256_and_ps(ok, _mm256_cmp_ps(mag, target, _CMP_EQ_OQ)));
    if (hit != 0) return {value, j + std::uint64_t(__builtin_ctz(unsigned(hit)))};
  }
}

FirstMax significant_max(const float* x, const float* roots, std::uint64_t len, float root_i, float tol,
                         float floor) {
  if (len == 0) return {};
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return significant_max_avx512(x, roots, len, root_i, tol, floor);
    case pavik_simd_core::SimdPath::avx2_fma: return significant_max_avx2(x, roots, len, root_i, tol, floor);
    case pavik_simd_core::SimdPath::portable: break;
  }
  FirstMax out;
  for (std::uint64_t k = 0; k < len; ++k) {
    const float m = std::fabs(x[k]);
    if (m > out.value && significant(m, root_i, roots[k], tol, floor)) out = {m, k};
  }
  return out;
}

// Rows of the working copies lie this far apart: n rounded up to whole cache lines,
// one line more when that makes the distance a multiple of 1 KiB, so that a column's
// entries do not all fall into the same few cache sets.
std::uint64_t working_stride(std::uint64_t n) {
  std::uint64_t ld = (n + 15) / 16 * 16;
  if (ld % 256 == 0) ld += 16;
  return ld;
}

// The n × n matrix `a` into rows `ld` apart, transposed when asked; and back.
std::vector<float> spread_rows(std::span<const float> a, std::uint64_t n, std::uint64_t ld, bool transpose) {
  std::vector<float> out(n * ld, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) out[i * ld + j] = transpose ? a[j * n + i] : a[i * n + j];
  return out;
}

void gather_rows(std::span<const float> spread, std::span<float> a, std::uint64_t n, std::uint64_t ld,
                 bool transpose) {
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) (transpose ? a[j * n + i] : a[i * n + j]) = spread[i * ld + j];
}

// The working copy of the symmetric W, rows `ld` apart. A rotation rewrites rows p and
// q alone; of the two copies of an entry {x, y}, the one in the row rotated later (by
// stamp) is current. The other rows' entries in columns p and q are brought up to date
// when such a row is next read, from the few rows rotated since, or for all rows
// together once enough rows wait, sixteen rows at a time while they sit in cache. That
// replaces two stores a whole row apart per row and rotation.
class MirroredRows {
 public:
  MirroredRows(std::span<const float> w, std::uint64_t n)
      : n_(n), ld_(working_stride(n)), data_(spread_rows(w, n, ld_, false)), stamp_(n, 0), waiting_(n, 0),
        limit_(std::max<std::uint64_t>(16, n / 16)) {}

  std::uint64_t ld() const { return ld_; }
  std::span<float> data() { return data_; }
  float* row(std::uint64_t x) { return data_.data() + x * ld_; }

  // Row x current in every column.
  void refresh(std::uint64_t x) {
    float* dst = row(x);
    const std::uint64_t sx = stamp_[x];
    for (const std::uint64_t c : pending_)
      if (stamp_[c] > sx) dst[c] = data_[c * ld_ + x];
  }

  // Rows p and q were rewritten whole, from current rows.
  void rotated(std::uint64_t p, std::uint64_t q) {
    ++clock_;
    for (const std::uint64_t x : {p, q}) {
      stamp_[x] = clock_;
      if (!waiting_[x]) {
        waiting_[x] = 1;
        pending_.push_back(x);
      }
    }
    if (pending_.size() >= limit_) settle();
  }

  // Every row current in every column: W exactly symmetric again. An entry is written
  // only from a row stamped later than its own row, and such a row is never written
  // here, so the order of the copies does not matter.
  void settle() {
    // The scatter takes 32-bit offsets.
    if (n_ * ld_ < (std::uint64_t{1} << 31) && pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) {
      settle_avx512();
    } else {
      for (std::uint64_t j0 = 0; j0 < n_; j0 += 16) {
        const std::uint64_t j1 = std::min(n_, j0 + 16);
        for (const std::uint64_t c : pending_) {
          const float* src = row(c);
          const std::uint64_t sc = stamp_[c];
          for (std::uint64_t j = j0; j < j1; ++j)
            if (sc > stamp_[j]) data_[j * ld_ + c] = src[j];
        }
      }
    }
    for (const std::uint64_t c : pending_) waiting_[c] = 0;
    pending_.clear();
  }

 private:
  PAVIK_TARGET_AVX512 void settle_avx512() {
    // Columns in ascending order walk each row of the block forward.
    std::sort(pending_.begin(), pending_.end());
    const __m512i step = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                            _mm512_set1_epi32(int(ld_)));
    for (std::uint64_t j0 = 0; j0 < n_; j0 += 16) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(n_ - j0);
      const __m512i at = _mm512_add_epi32(step, _mm512_set1_epi32(int(j0 * ld_)));
      const __m512i lo = _mm512_maskz_loadu_epi64(__mmask8(m), stamp_.data() + j0);
      const __m512i hi = _mm512_maskz_loadu_epi64(__mmask8(m >> 8), stamp_.data() + j0 + 8);
      for (const std::uint64_t c : pending_) {
        const __m512i sc = _mm512_set1_epi64(std::int64_t(stamp_[c]));
        const __mmask16 older = __mmask16(_mm512_cmplt_epu64_mask(lo, sc) | (_mm512_cmplt_epu64_mask(hi, sc) << 8));
        const __mmask16 take = m & older;
        _mm512_mask_i32scatter_ps(data_.data() + c, take, at, _mm512_maskz_loadu_ps(take, row(c) + j0), 4);
      }
    }
  }

  std::uint64_t n_;
  std::uint64_t ld_;
  std::vector<float> data_;
  std::vector<std::uint64_t> stamp_;
  std::vector<std::uint8_t> waiting_;
  std::vector<std::uint64_t> pending_;
  std::uint64_t clock_ = 0;
  std::uint64_t limit_;
};

// For each row, the significant entry of largest magnitude in its strict upper part
// (−1 when there is none) and its first column. Significance of W[i][k] depends on
// the entry and the diagonal entries i and k only, so a rotation in the plane (p, q)
// changes it for entries in rows or columns p and q alone, and the rows are kept
// current from those. The largest of the row maxima, first among equals, is then the
// walk's pivot: the significant entry of largest magnitude, first in row-major order.
class PivotSearch {
 public:
  PivotSearch(MirroredRows& w, std::uint64_t n, float tol, float floor)
      : w_(w), n_(n), tol_(tol), floor_(floor), max_(n, -1.0f), arg_(n, 0), root_(n) {
    for (std::uint64_t i = 0; i < n; ++i) root_[i] = diagonal_root(w.data(), w.ld(), i);
    for (std::uint64_t i = 0; i < n; ++i) rescan(i);
  }

  JacobiPivot next() {
    const FirstMax top = first_max(max_.data(), n_);
    if (!(top.value > 0.0f)) return {};
    return {true, top.at, arg_[top.at], top.value};
  }

  // After a rotation in the plane (p, q), p < q: rows p and q and both diagonal entries
  // changed, and every other row j < q changed in column q (and in column p when j < p).
  void rotated(std::uint64_t p, std::uint64_t q) {
    root_[p] = diagonal_root(w_.data(), w_.ld(), p);
    root_[q] = diagonal_root(w_.data(), w_.ld(), q);
    rescan(p);
    rescan(q);
    const float* rp = w_.row(p);
    const float* rq = w_.row(q);
    if (pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) {
      stale_.clear();
      offer_rows_avx512(rp, rq, std::uint32_t(p), std::uint32_t(q));
      for (const std::uint32_t j : stale_) rescan(j);
      return;
    }
    for (std::uint64_t j = 0; j < q; ++j) {
      if (j == p) continue;
      if (arg_[j] == q || (j < p && arg_[j] == p)) {
        rescan(j);
        continue;
      }
      // W[j][c] = W[c][j]: read along rows p and q.
      if (j < p) offer(j, p, rp[j]);
      offer(j, q, rq[j]);
    }
  }

 private:
  void rescan(std::uint64_t i) {
    w_.refresh(i);
    const FirstMax top = significant_max(w_.row(i) + i + 1, root_.data() + i + 1, n_ - i - 1, root_[i], tol_, floor_);
    max_[i] = top.value;
    arg_[i] = top.value > -1.0f ? std::uint32_t(i + 1 + top.at) : 0;
  }

  void offer(std::uint64_t j, std::uint64_t col, float value) {
    const float m = std::fabs(value);
    if (!(m > max_[j] || (m == max_[j] && col < arg_[j]))) return;
    if (!significant(m, root_[j], root_[col], tol_, floor_)) return;
    max_[j] = m;
    arg_[j] = std::uint32_t(col);
  }

  // The loop of `rotated` over rows j < q, sixteen rows at a time with the same tests
  // per row: the offers of columns p and q in that order, and the rows whose maximum
  // sat in column p or q listed in `stale_` for a rescan (rows are independent).
  PAVIK_TARGET_AVX512 void offer_rows_avx512(const float* rp, const float* rq, std::uint32_t p, std::uint32_t q) {
    const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i vp = _mm512_set1_epi32(int(p));
    const __m512i vq = _mm512_set1_epi32(int(q));
    const __m512 tol = _mm512_set1_ps(tol_);
    const __m512 floor = _mm512_set1_ps(floor_);
    const __m512 root_p = _mm512_set1_ps(root_[p]);
    const __m512 root_q = _mm512_set1_ps(root_[q]);
    for (std::uint32_t j0 = 0; j0 < q; j0 += 16) {
      const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(int(j0)), lane);
      const __mmask16 in = _mm512_mask_cmpneq_epu32_mask(pavik_simd_core::lane_mask_16(q - j0), j, vp);
      const __mmask16 below_p = _mm512_mask_cmplt_epu32_mask(in, j, vp);
      __m512i arg = _mm512_maskz_loadu_epi32(in, arg_.data() + j0);
      const __mmask16 stale =
          _mm512_mask_cmpeq_epu32_mask(in, arg, vq) | _mm512_mask_cmpeq_epu32_mask(below_p, arg, vp);
      for (std::uint32_t bits = stale; bits != 0; bits &= bits - 1) stale_.push_back(j0 + __builtin_ctz(bits));
      const __mmask16 live = in & ~stale;
      __m512 mx = _mm512_maskz_loadu_ps(live, max_.data() + j0);
      const __m512 rj = _mm512_maskz_loadu_ps(live, root_.data() + j0);
      const auto take = [&](__mmask16 lanes, const float* row, __m512i col, __m512 root_col) PAVIK_TARGET_AVX512 {
        const __m512 m =
            _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_maskz_loadu_ps(lanes, row + j0)), abs_mask));
        const __mmask16 better = _mm512_mask_cmp_ps_mask(lanes, m, mx, _CMP_GT_OQ) |
                                 (_mm512_mask_cmp_ps_mask(lanes, m, mx, _CMP_EQ_OQ) &
                                  _mm512_mask_cmplt_epu32_mask(lanes, col, arg));
        const __m512 thr =
            _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(rj, root_col), floor));
        const __mmask16 ok = _mm512_mask_cmp_ps_mask(better, m, thr, _CMP_GT_OQ);
        mx = _mm512_mask_mov_ps(mx, ok, m);
        arg = _mm512_mask_mov_epi32(arg, ok, col);
      };
      take(live & below_p, rp, vp, root_p);
      take(live, rq, vq, root_q);
      _mm512_mask_storeu_ps(max_.data() + j0, live, mx);
      _mm512_mask_storeu_epi32(arg_.data() + j0, live, arg);
    }
  }

  MirroredRows& w_;
  std::uint64_t n_;
  float tol_;
  float floor_;
  std::vector<float> max_;
  std::vector<std::uint32_t> arg_;  // an order beyond 2^32 cannot be stored
  std::vector<float> root_;
  std::vector<std::uint32_t> stale_;
};

// x′ = c·x − s·y and y′ = c·y + s·x over `len` entries of two rows: rounded products,
// then one rounded sum, on every path; the lanes only decide how many entries one
// instruction covers.
PAVIK_TARGET_AVX512 void rotate_row_pair_avx512(float* x, float* y, std::uint64_t len, float c, float s) {
  const __m512 vc = _mm512_set1_ps(c);
  const __m512 vs = _mm512_set1_ps(s);
  for (std::uint64_t j = 0; j < len; j += 16) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    const __m512 a = _mm512_maskz_loadu_ps(m, x + j);
    const __m512 b = _mm512_maskz_loadu_ps(m, y + j);
    _mm512_mask_storeu_ps(x + j, m, _mm512_sub_ps(_mm512_mul_ps(vc, a), _mm512_mul_ps(vs, b)));
    _mm512_mask_storeu_ps(y + j, m, _mm512_add_ps(_mm512_mul_ps(vc, b), _mm512_mul_ps(vs, a)));
  }
}

PAVIK_TARGET_AVX2_FMA void rotate_row_pair_avx2(float* x, float* y, std::uint64_t len, float c, float s) {
  const __m256 vc = _mm256_set1_ps(c);
  const __m256 vs = _mm256_set1_ps(s);
  std::uint64_t j = 0;
  for (; j + 8 <= len; j += 8) {
    const __m256 a = _mm256_loadu_ps(x + j);
    const __m256 b = _mm256_loadu_ps(y + j);
    _mm256_storeu_ps(x + j, _mm256_sub_ps(_mm256_mul_ps(vc, a), _mm256_mul_ps(vs, b)));
    _mm256_storeu_ps(y + j, _mm256_add_ps(_mm256_mul_ps(vc, b), _mm256_mul_ps(vs, a)));
  }
  if (j < len) {
    const __m256i m = pavik_simd_core::lane_mask_8(len - j);
    const __m256 a = _mm256_maskload_ps(x + j, m);
    const __m256 b = _mm256_maskload_ps(y + j, m);
    _mm256_maskstore_ps(x + j, m, _mm256_sub_ps(_mm256_mul_ps(vc, a), _mm256_mul_ps(vs, b)));
    _mm256_maskstore_ps(y + j, m, _mm256_add_ps(_mm256_mul_ps(vc, b), _mm256_mul_ps(vs, a)));
  }
}

void rotate_row_pair(float* x, float* y, std::uint64_t from, std::uint64_t to, float c, float s) {
  if (to <= from) return;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return rotate_row_pair_avx512(x + from, y + from, to - from, c, s);
    case pavik_simd_core::SimdPath::avx2_fma: return rotate_row_pair_avx2(x + from, y + from, to - from, c, s);
    case pavik_simd_core::SimdPath::portable: break;
  }
  for (std::uint64_t j = from; j < to; ++j) {
    const float a = x[j];
    const float b = y[j];
    x[j] = c * a - s * b;
    y[j] = c * b + s * a;
  }
}

// Annihilates W[p][q] (p < q) of the symmetric W and rotates columns p and q of V, held
// transposed (rows p and q of vt) so that both updates run along rows. Column j of W
// equals row j, so rows p and q, made current first, are rotated whole; the other
// rows' copies in columns p and q follow later.
void jacobi_rotate(MirroredRows& w, std::span<float> vt, std::uint64_t n, std::uint64_t p, std::uint64_t q) {
  w.refresh(p);
  w.refresh(q);
  float* rp = w.row(p);
  float* rq = w.row(q);
  const float app = rp[p];
  const float aqq = rq[q];
  const float apq = rp[q];
  const float theta = 0.5f * std::atan2(apq + apq, aqq - app);
  const float c = std::cos(theta);
  const float s = std::sin(theta);
  rotate_row_pair(rp, rq, 0, p, c, s);
  rotate_row_pair(rp, rq, p + 1, q, c, s);
  rotate_row_pair(rp, rq, q + 1, n, c, s);
  const float c2 = c * c;
  const float s2 = s * s;
  const float t = apq * ((c * s) * 2.0f);
  rp[p] = aqq * s2 + (app * c2 - t);
  rq[q] = c2 * aqq + (s2 * app + t);
  rp[q] = 0.0f;
  rq[p] = 0.0f;
  w.rotated(p, q);
  const std::uint64_t ld = w.ld();
  rotate_row_pair(vt.data() + p * ld, vt.data() + q * ld, 0, n, c, s);
}

nusk::NuskError invalid(std::string text) { return nusk::InvalidInput{std::move(text)}; }

}  // namespace

namespace {

float largest_magnitude(std::span<const float> w) {
  float mu = 0.0f;
  for (float x : w) mu = std::max(mu, std::fabs(x));
  return mu;
}

// ‖w‖_F / mu for mu = max|w| > 0: the sum runs in units of mu, so it cannot overflow.
float frobenius_in_units_of(std::span<const float> w, float mu) {
  float s = 0.0f;
  for (float x : w) {
    const float r = x / mu;
    s = s + r * r;
  }
  return std::sqrt(s);
}

}  // namespace

float jacobi_frobenius_norm(std::span<const float> w) {
  const float mu = largest_magnitude(w);
  if (mu == 0.0f) return 0.0f;
  return mu * frobenius_in_units_of(w, mu);
}

std::uint64_t jacobi_rotation_budget(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sq = 0;
  std::uint64_t budget = 0;
  if (__builtin_mul_overflow(n, n, &sq) || __builtin_mul_overflow(sq, std::uint64_t{32}, &budget)) return kMax;
  return std::max<std::uint64_t>(budget, 1);
}

nusk::Result<void> validate_symmetric_input(std::span<const float> w, std::uint64_t n, float tol) {
  if (!std::isfinite(tol) || tol < 0.0f)
    return nusk::fail(invalid("eigensolver tolerance must be finite and non-negative"));
  for (std::uint64_t t = 0; t < n * n; ++t) {
    if (!std::isfinite(w[t]))
      return nusk::fail(invalid(fmt::format("symmetric eigensolver input has a non-finite entry at ({0}, {1})",
                                            t / n, t % n)));
  }
  // Compared in units of 2^e with 2^e ≤ max|w| < 2^(e+1): δ = (n+2)·2^-23·‖W‖_F overflows
  // to +inf for a large enough finite W (and would then pass any asymmetry), and so
  // could the difference of two entries. The power-of-two move keeps every
  // comparison of normal values exactly what it is unscaled.
  const std::span<const float> all = w.first(n * n);
  const float mu = largest_magnitude(all);
  if (mu == 0.0f) return {};
  const std::int32_t e = float_exponent(mu);
  const float delta = static_cast<float>(n + 2) * 0x1p-23f * (std::ldexp(mu, -e) * frobenius_in_units_of(all, mu));
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t k = i + 1; k < n; ++k)
      if (std::fabs(std::ldexp(w[i * n + k], -e) - std::ldexp(w[k * n + i], -e)) > delta)
        return nusk::fail(invalid(fmt::format("symmetric eigensolver input is not symmetric at ({0}, {1})", i, k)));
  return {};
}

JacobiPivot jacobi_select_pivot(std::span<const float> w, std::uint64_t n, float tol, float floor,
                                std::span<float> scratch) {
  return pivot_walk(w, n, tol, floor, scratch);
}

nusk::Result<void> jacobi_rotate_until_converged(std::span<float> w, std::uint64_t n, float tol,
                                                 std::uint64_t budget, std::span<float> v) {
  const float norm = jacobi_frobenius_norm(w.first(n * n));
  MirroredRows ws(w, n);
  const std::uint64_t ld = ws.ld();
  std::vector<float> vt = spread_rows(v, n, ld, true);
  PivotSearch search(ws, n, tol, tol * norm);
  nusk::Result<void> outcome;
  for (std::uint64_t count = 0;; ++count) {
    const JacobiPivot pivot = search.next();
    if (!pivot.found) break;
    if (count >= budget) {
      outcome = nusk::fail(nusk::ConvergenceError{budget, static_cast<double>(pivot.magnitude / norm),
                                                  static_cast<double>(tol)});
      break;
    }
    jacobi_rotate(ws, vt, n, pivot.p, pivot.q);
    search.rotated(pivot.p, pivot.q);
  }
  ws.settle();
  gather_rows(ws.data(), w, n, ld, false);
  gather_rows(vt, v, n, ld, true);
  return outcome;
}

std::vector<float> collect_diagonal(std::span<const float> w, std::uint64_t n) {
  std::vector<float> d(n);
  for (std::uint64_t i = 0; i < n; ++i) d[i] = w[i * n + i];
  return d;
}

void eigenpair_sort(std::span<std::uint64_t> indices, std::span<const float> w, std::uint64_t n) {
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::uint64_t i, std::uint64_t j) { return w[i * n + i] < w[j * n + j]; });
}

nusk::OwnedArray2 eigenvector_matrix(std::vector<float> storage, std::uint64_t n) {
  return wrap_row_major(std::move(storage), n, n, "eigenvector shape matches storage");
}

nusk::Result<SymmetricEigen> symmetric_eigen_jacobi(const nusk::ArrayView& a, float tol) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> w = row_major_copy(a);
  if (auto r = validate_symmetric_input(w, n, tol); !r) return nusk::fail(std::move(r.error()));
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j) w[j * n + i] = w[i * n + j];

  auto gated = scaling_gate_jacobi(w, 1);
  if (!gated) return nusk::fail(std::move(gated.error()));
  const std::int32_t k = gated->value_or(0);
  if (k != 0)
    for (float& x : w) x = std::ldexp(x, -k);

  std::vector<float> v(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  if (auto r = jacobi_rotate_until_converged(w, n, tol, jacobi_rotation_budget(n), v); !r)
    return nusk::fail(std::move(r.error()));

  std::vector<float> lambda = collect_diagonal(w, n);
  for (float& x : lambda) x = std::ldexp(x, k);
  if (!all_finite(lambda)) return nusk::fail(nusk::Overflow{kEigenvalueOverflow});
  for (std::uint64_t i = 0; i < n; ++i) w[i * n + i] = lambda[i];

  std::vector<std::uint64_t> indices(n);
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  eigenpair_sort(indices, w, n);
  std::vector<float> values(n);
  std::vector<float> vectors(n * n, 0.0f);
  for (std::uint64_t e = 0; e < n; ++e) {
    const std::uint64_t f = indices[e];
    values[e] = w[f * n + f];
    for (std::uint64_t r = 0; r < n; ++r) vectors[r * n + e] = v[r * n + f];
  }
  return SymmetricEigen{std::move(values), eigenvector_matrix(std::move(vectors), n)};
}

}  // namespace nusk_ops::application::linalg
