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

// Largest of x[0 … len) (no NaN) and its first position.
PAVIK_TARGET_AVX512 FirstMax first_max_avx512(const float* x, std::uint64_t len) {
  __m512 best = _mm512_set1_ps(-1.0f);
  for (std::uint64_t j = 0; j < len; j += 16) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    best = _mm512_mask_max_ps(best, m, _mm512_maskz_loadu_ps(m, x + j), best);
  }
  const float value = pavik_simd_core::hmax_avx512(best);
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
  const float value = pavik_simd_core::hmax_avx512(best);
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
  const float value = pavik_simd_core::hmax_avx2(best);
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

// One rotation's plane and angle: W[p][q] (p < q) is annihilated.
struct Plane {
  std::uint64_t p;
  std::uint64_t q;
  float c;
  float s;
};

// The rotation process on the symmetric W, held as its upper triangle alone: rows
// `ld` apart, W[i][k] for k ≥ i (the entries left of the diagonal are never read or
// written). Every entry has one copy, so a rotation's updates are final where they
// land and no second copy waits a whole row apart; and only half the matrix is ever
// in cache. Of the rotated lines, row p right of p, column q above q and row q right
// of q lie along rows (or down a column with one entry per row), which the vector
// forms gather and scatter sixteen rows at a time.
//
// Beside it, for each row the significant entry of largest magnitude right of the
// diagonal (−1 when there is none) and its first column. Significance of W[i][k]
// depends on the entry and the diagonal entries i and k only, so a rotation in the
// plane (p, q) changes it for entries in rows or columns p and q alone, and the rows
// are kept current from those as they are rotated. The largest of the row maxima,
// first among equals, is then the walk's pivot: the significant entry of largest
// magnitude, first in row-major order.
class UpperJacobi {
 public:
  UpperJacobi(std::span<const float> w, std::uint64_t n, float tol, float floor)
      : n_(n), ld_(working_stride(n)), data_(spread_rows(w, n, ld_, false)), tol_(tol), floor_(floor), max_(n, -1.0f),
        arg_(n, 0), root_(n),
        vector_(n * ld_ < (std::uint64_t{1} << 31) &&
                pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) {
    for (std::uint64_t i = 0; i < n; ++i) root_[i] = diagonal_root(data_, ld_, i);
    for (std::uint64_t i = 0; i < n; ++i) rescan(i);
  }

  std::uint64_t ld() const { return ld_; }

  JacobiPivot next() {
    const FirstMax top = first_max(max_.data(), n_);
    if (!(top.value > 0.0f)) return {};
    return {true, top.at, arg_[top.at], top.value};
  }

  // Annihilates W[p][q] (p < q) and returns the plane for the rotation of V.
  Plane rotate(std::uint64_t p, std::uint64_t q) {
    float* rp = row(p);
    float* rq = row(q);
    const float app = rp[p];
    const float aqq = rq[q];
    const float apq = rp[q];
    const float theta = 0.5f * std::atan2(apq + apq, aqq - app);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float c2 = c * c;
    const float s2 = s * s;
    const float t = apq * ((c * s) * 2.0f);
    // The new diagonal first: the column pass judges significance against it.
    rp[p] = aqq * s2 + (app * c2 - t);
    rq[q] = c2 * aqq + (s2 * app + t);
    rp[q] = 0.0f;
    root_[p] = diagonal_root(data_, ld_, p);
    root_[q] = diagonal_root(data_, ld_, q);
    stale_.clear();
    if (vector_) {
      rotate_avx512(p, q, c, s);
    } else {
      rotate_columns(p, q, c, s);
      rotate_row_pair(rp, rq, q + 1, n_, c, s);
      rescan(p);
      rescan(q);
    }
    for (const std::uint32_t j : stale_) rescan(j);
    return {p, q, c, s};
  }

  // W, both triangles, into `w` (n × n, row-major).
  void store(std::span<float> w) const {
    for (std::uint64_t i = 0; i < n_; ++i)
      for (std::uint64_t k = i; k < n_; ++k) w[i * n_ + k] = w[k * n_ + i] = data_[i * ld_ + k];
  }

 private:
  float* row(std::uint64_t x) { return data_.data() + x * ld_; }

  void rescan(std::uint64_t i) {
    if (vector_) return set_max(i, rescan_avx512(i));
    FirstMax top = significant_max(row(i) + i + 1, root_.data() + i + 1, n_ - i - 1, root_[i], tol_, floor_);
    top.at += i + 1;
    set_max(i, top);
  }

  void set_max(std::uint64_t i, FirstMax top) {
    max_[i] = top.value;
    arg_[i] = top.value > -1.0f ? std::uint32_t(top.at) : 0;
  }

  void offer(std::uint64_t j, std::uint64_t col, float value) {
    const float m = std::fabs(value);
    if (!(m > max_[j] || (m == max_[j] && col < arg_[j]))) return;
    if (!significant(m, root_[j], root_[col], tol_, floor_)) return;
    max_[j] = m;
    arg_[j] = std::uint32_t(col);
  }

  // The entries of the rotated lines in rows j < q other than p: W[j][p] (j < p) or
  // W[p][j] (p < j), and W[j][q]; each row's maximum follows its new entries in
  // columns p (for j < p) and q in that order, and a row whose maximum sat in one of
  // them is scanned again unless a new entry matches or beats it first.
  void rotate_columns(std::uint64_t p, std::uint64_t q, float c, float s) {
    float* rp = row(p);
    for (std::uint64_t j = 0; j < q; ++j) {
      if (j == p) continue;
      float* rj = row(j);
      float& x = j < p ? rj[p] : rp[j];
      const float a = x;
      const float b = rj[q];
      x = c * a - s * b;
      rj[q] = c * b + s * a;
      const bool stale = arg_[j] == q || (j < p && arg_[j] == p);
      if (!stale) {
        if (j < p) offer(j, p, x);
        offer(j, q, rj[q]);
        continue;
      }
      const float old_max = max_[j];
      const std::uint32_t old_arg = arg_[j];
      max_[j] = -1.0f;
      arg_[j] = 0;
      if (j < p) offer(j, p, x);
      offer(j, q, rj[q]);
      if (!(max_[j] > old_max || (max_[j] == old_max && arg_[j] <= old_arg))) stale_.push_back(std::uint32_t(j));
    }
  }

  // `rotate_columns`, the rotation of rows p and q right of q and their new maxima,
  // sixteen entries at a time with the same operations per entry. The maxima of rows p
  // and q are found as the rows are written: per lane, the first of its largest
  // significant entries, in ascending columns.
  PAVIK_TARGET_AVX512 void rotate_avx512(std::uint64_t p, std::uint64_t q, float c, float s) {
    const __m512i abs_mask = _mm512_set1_epi32(0x7FFFFFFF);
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i step = _mm512_mullo_epi32(lane, _mm512_set1_epi32(int(ld_)));
    const __m512i vp = _mm512_set1_epi32(int(p));
    const __m512i vq = _mm512_set1_epi32(int(q));
    const __m512 vc = _mm512_set1_ps(c);
    const __m512 vs = _mm512_set1_ps(s);
    const __m512 tol = _mm512_set1_ps(tol_);
    const __m512 floor = _mm512_set1_ps(floor_);
    const __m512 root_p = _mm512_set1_ps(root_[p]);
    const __m512 root_q = _mm512_set1_ps(root_[q]);
    const __m512 none = _mm512_set1_ps(-1.0f);
    float* base = data_.data();
    float* rp = row(p);
    float* rq = row(q);
    RowMax top_p;
    RowMax top_q;
    for (std::uint32_t j0 = 0; j0 < q; j0 += 16) {
      const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(int(j0)), lane);
      const __mmask16 in = _mm512_mask_cmpneq_epu32_mask(pavik_simd_core::lane_mask_16(q - j0), j, vp);
      const __mmask16 below_p = _mm512_mask_cmplt_epu32_mask(in, j, vp);
      const __mmask16 above_p = in & ~below_p;
      const __m512i at = _mm512_add_epi32(step, _mm512_set1_epi32(int(j0 * ld_)));
      const __m512i at_p = _mm512_add_epi32(at, vp);
      const __m512i at_q = _mm512_add_epi32(at, vq);
      __m512 a = _mm512_maskz_loadu_ps(above_p, rp + j0);
      if (below_p != 0) a = _mm512_mask_i32gather_ps(a, below_p, at_p, base, 4);
      const __m512 b = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), in, at_q, base, 4);
      const __m512 x = _mm512_sub_ps(_mm512_mul_ps(vc, a), _mm512_mul_ps(vs, b));
      const __m512 y = _mm512_add_ps(_mm512_mul_ps(vc, b), _mm512_mul_ps(vs, a));
      _mm512_mask_storeu_ps(rp + j0, above_p, x);
      if (below_p != 0) _mm512_mask_i32scatter_ps(base, below_p, at_p, x, 4);
      _mm512_mask_i32scatter_ps(base, in, at_q, y, 4);

      // The row maxima. Stale rows start from nothing and keep what the new entries
      // give them when it matches or beats their old maximum.
      const __m512i old_arg = _mm512_maskz_loadu_epi32(in, arg_.data() + j0);
      const __m512 old_max = _mm512_maskz_loadu_ps(in, max_.data() + j0);
      const __mmask16 stale =
          _mm512_mask_cmpeq_epu32_mask(in, old_arg, vq) | _mm512_mask_cmpeq_epu32_mask(below_p, old_arg, vp);
      __m512 mx = _mm512_mask_mov_ps(old_max, stale, none);
      __m512i arg = _mm512_maskz_mov_epi32(__mmask16(~stale), old_arg);
      const __m512 rj = _mm512_maskz_loadu_ps(in, root_.data() + j0);
      const auto take = [&](__mmask16 lanes, __m512 value, __m512i col, __m512 root_col) PAVIK_TARGET_AVX512 {
        const __m512 m = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(value), abs_mask));
        const __mmask16 better = _mm512_mask_cmp_ps_mask(lanes, m, mx, _CMP_GT_OQ) |
                                 (_mm512_mask_cmp_ps_mask(lanes, m, mx, _CMP_EQ_OQ) &
                                  _mm512_mask_cmplt_epu32_mask(lanes, col, arg));
        const __m512 thr =
            _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(rj, root_col), floor));
        const __mmask16 ok = _mm512_mask_cmp_ps_mask(better, m, thr, _CMP_GT_OQ);
        mx = _mm512_mask_mov_ps(mx, ok, m);
        arg = _mm512_mask_mov_epi32(arg, ok, col);
      };
      take(below_p, x, vp, root_p);
      take(in, y, vq, root_q);
      if (above_p != 0) top_p.add(above_p, x, _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(rj, root_p), floor)), j);
      const __mmask16 kept = _mm512_mask_cmp_ps_mask(stale, mx, old_max, _CMP_GT_OQ) |
                             (_mm512_mask_cmp_ps_mask(stale, mx, old_max, _CMP_EQ_OQ) &
                              _mm512_mask_cmple_epu32_mask(stale, arg, old_arg));
      for (std::uint32_t bits = stale & ~kept; bits != 0; bits &= bits - 1)
        stale_.push_back(j0 + __builtin_ctz(bits));
      _mm512_mask_storeu_ps(max_.data() + j0, in, mx);
      _mm512_mask_storeu_epi32(arg_.data() + j0, in, arg);
    }
    for (std::uint64_t k = q + 1; k < n_; k += 16) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(n_ - k);
      const __m512 a = _mm512_maskz_loadu_ps(m, rp + k);
      const __m512 b = _mm512_maskz_loadu_ps(m, rq + k);
      const __m512 x = _mm512_sub_ps(_mm512_mul_ps(vc, a), _mm512_mul_ps(vs, b));
      const __m512 y = _mm512_add_ps(_mm512_mul_ps(vc, b), _mm512_mul_ps(vs, a));
      _mm512_mask_storeu_ps(rp + k, m, x);
      _mm512_mask_storeu_ps(rq + k, m, y);
      const __m512 rk = _mm512_maskz_loadu_ps(m, root_.data() + k);
      const __m512i col = _mm512_add_epi32(_mm512_set1_epi32(int(k)), lane);
      top_p.add(m, x, _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(root_p, rk), floor)), col);
      top_q.add(m, y, _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(root_q, rk), floor)), col);
    }
    set_max(p, top_p.first());
    set_max(q, top_q.first());
  }

  // A row's largest significant entry, sixteen lanes wide: each lane keeps the first
  // of its largest entries (fed in ascending columns), and the first position holding
  // the overall largest wins.
  struct RowMax {
    __m512 best;
    __m512i at;

    PAVIK_TARGET_AVX512 RowMax() : best(_mm512_set1_ps(-1.0f)), at(_mm512_setzero_si512()) {}

    PAVIK_TARGET_AVX512 void add(__mmask16 m, __m512 value, __m512 threshold, __m512i col) {
      const __m512 mag = _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(value), _mm512_set1_epi32(0x7FFFFFFF)));
      const __mmask16 ok =
          _mm512_mask_cmp_ps_mask(_mm512_mask_cmp_ps_mask(m, mag, threshold, _CMP_GT_OQ), mag, best, _CMP_GT_OQ);
      best = _mm512_mask_mov_ps(best, ok, mag);
      at = _mm512_mask_mov_epi32(at, ok, col);
    }

    PAVIK_TARGET_AVX512 FirstMax first() const {
      const float value = pavik_simd_core::hmax_avx512(best);
      if (!(value > -1.0f)) return {};
      alignas(64) std::uint32_t where[16];
      _mm512_store_si512(where, at);
      std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
      for (std::uint32_t bits = _mm512_cmp_ps_mask(best, _mm512_set1_ps(value), _CMP_EQ_OQ); bits != 0;
           bits &= bits - 1)
        lowest = std::min(lowest, where[__builtin_ctz(bits)]);
      return {value, lowest};
    }
  };

  // `significant_max` of row i right of its diagonal, in one pass.
  PAVIK_TARGET_AVX512 FirstMax rescan_avx512(std::uint64_t i) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 ri = _mm512_set1_ps(root_[i]);
    const __m512 tol = _mm512_set1_ps(tol_);
    const __m512 floor = _mm512_set1_ps(floor_);
    const float* ri_row = row(i);
    RowMax top;
    for (std::uint64_t k = i + 1; k < n_; k += 16) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(n_ - k);
      const __m512 rk = _mm512_maskz_loadu_ps(m, root_.data() + k);
      top.add(m, _mm512_maskz_loadu_ps(m, ri_row + k),
              _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(ri, rk), floor)),
              _mm512_add_epi32(_mm512_set1_epi32(int(k)), lane));
    }
    return top.first();
  }

  std::uint64_t n_;
  std::uint64_t ld_;
  std::vector<float> data_;
  float tol_;
  float floor_;
  std::vector<float> max_;
  std::vector<std::uint32_t> arg_;  // an order beyond 2^32 cannot be stored
  std::vector<float> root_;
  std::vector<std::uint32_t> stale_;
  bool vector_;  // the gathers take 32-bit offsets
};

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
  UpperJacobi search(w, n, tol, tol * norm);
  const std::uint64_t ld = search.ld();
  std::vector<float> vt = spread_rows(v, n, ld, true);
  nusk::Result<void> outcome;
  for (std::uint64_t count = 0;; ++count) {
    const JacobiPivot pivot = search.next();
    if (!pivot.found) break;
    if (count >= budget) {
      outcome = nusk::fail(nusk::ConvergenceError{budget, static_cast<double>(pivot.magnitude / norm),
                                                  static_cast<double>(tol)});
      break;
    }
    // V's columns p and q, held transposed (rows p and q of vt).
    const Plane g = search.rotate(pivot.p, pivot.q);
    rotate_row_pair(vt.data() + g.p * ld, vt.data() + g.q * ld, 0, n, g.c, g.s);
  }
  search.store(w);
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
