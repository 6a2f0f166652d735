#include "nusk_ops/application/linalg/eigen/jacobi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kEigenvalueOverflow = "Jacobi eigensolver: an eigenvalue exceeds the scalar range";

float diagonal_root(float wii) { return std::sqrt(std::fabs(wii)); }

bool significant(float magnitude, float root_i, float root_k, float tol, float floor) {
  return magnitude > tol * std::max(root_i * root_k, floor);
}

// The walk of the strict upper triangle behind `jacobi_select_pivot`.
JacobiPivot pivot_walk(std::span<const float> w, std::uint64_t n, float tol, float floor, std::span<float> scratch) {
  for (std::uint64_t i = 0; i < n; ++i) scratch[i] = diagonal_root(w[i * n + i]);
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

// Largest of x[0 … len) (no NaN) and its first position: four running maxima side by
// side, then the first block of 64 that holds the largest.
PAVIK_TARGET_AVX512 FirstMax first_max_avx512(const float* x, std::uint64_t len) {
  const __mmask16 all = 0xFFFF;
  __m512 best[4];
  for (__m512& b : best) b = _mm512_set1_ps(-1.0f);
  std::uint64_t j = 0;
  for (; j + 64 <= len; j += 64)
    for (unsigned u = 0; u < 4; ++u) best[u] = _mm512_maskz_max_ps(all, best[u], _mm512_loadu_ps(x + j + 16 * u));
  for (unsigned u = 0; j < len; j += 16, ++u) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    best[u] = _mm512_mask_max_ps(best[u], m, _mm512_maskz_loadu_ps(m, x + j), best[u]);
  }
  const float value = pavik_simd_core::hmax_avx512(
      _mm512_maskz_max_ps(all, _mm512_maskz_max_ps(all, best[0], best[1]), _mm512_maskz_max_ps(all, best[2], best[3])));
  if (!(value > -1.0f)) return {};
  const __m512 target = _mm512_set1_ps(value);
  for (j = 0;; j += 64) {
    std::uint64_t hits = 0;
    for (unsigned u = 0; u < 4 && j + 16 * u < len; ++u) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(len - j - 16 * u);
      hits |= std::uint64_t(_mm512_mask_cmp_ps_mask(m, _mm512_maskz_loadu_ps(m, x + j + 16 * u), target, _CMP_EQ_OQ))
              << (16 * u);
    }
    if (hits != 0) return {value, j + std::uint64_t(__builtin_ctzll(hits))};
  }
}

FirstMax first_max(const float* x, std::uint64_t len) {
  if (pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512) return first_max_avx512(x, len);
  FirstMax out;
  for (std::uint64_t k = 0; k < len; ++k)
    if (x[k] > out.value) out = {x[k], k};
  return out;
}

PAVIK_TARGET_AVX512 inline __m512 magnitude(__m512 v) {
  return _mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(v), _mm512_set1_epi32(0x7FFFFFFF)));
}

// tol·max(root_i·root_k, floor) lane by lane, with the scalar's roundings.
PAVIK_TARGET_AVX512 inline __m512 threshold(__m512 tol, __m512 root_i, __m512 root_k, __m512 floor) {
  return _mm512_mul_ps(tol, _mm512_maskz_max_ps(__mmask16(0xFFFF), _mm512_mul_ps(root_i, root_k), floor));
}

// The significant entry of largest magnitude among x[0 … len), entry k standing between
// diagonal roots root_i and roots[k], and its first position; (−1, 0) when none is
// significant. The vector forms make the threshold with the scalar's operations (a
// rounded product, the larger with the floor, a rounded product), so they judge every
// entry alike.
PAVIK_TARGET_AVX512 FirstMax significant_max_avx512(const float* x, const float* roots, std::uint64_t len,
                                                    float root_i, float tol, float floor) {
  const __m512 ri = _mm512_set1_ps(root_i);
  const __m512 vt = _mm512_set1_ps(tol);
  const __m512 vf = _mm512_set1_ps(floor);
  auto passing = [&](std::uint64_t j, __mmask16 m, __m512& mag) PAVIK_TARGET_AVX512 {
    mag = magnitude(_mm512_maskz_loadu_ps(m, x + j));
    return _mm512_mask_cmp_ps_mask(m, mag, threshold(vt, ri, _mm512_maskz_loadu_ps(m, roots + j), vf), _CMP_GT_OQ);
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

// (c·a − s·b, c·b + s·a) lane by lane.
struct Rotated {
  __m512 x;
  __m512 y;
};

PAVIK_TARGET_AVX512 inline Rotated rotated(__m512 vc, __m512 vs, __m512 a, __m512 b) {
  return {_mm512_sub_ps(_mm512_mul_ps(vc, a), _mm512_mul_ps(vs, b)),
          _mm512_add_ps(_mm512_mul_ps(vc, b), _mm512_mul_ps(vs, a))};
}

// x′ = c·x − s·y and y′ = c·y + s·x over `len` entries of two rows: rounded products,
// then one rounded sum, on every path; the lanes only decide how many entries one
// instruction covers.
PAVIK_TARGET_AVX512 void rotate_row_pair_avx512(float* x, float* y, std::uint64_t len, float c, float s) {
  const __m512 vc = _mm512_set1_ps(c);
  const __m512 vs = _mm512_set1_ps(s);
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) {
    const Rotated r = rotated(vc, vs, _mm512_loadu_ps(x + j), _mm512_loadu_ps(y + j));
    _mm512_storeu_ps(x + j, r.x);
    _mm512_storeu_ps(y + j, r.y);
  }
  if (j < len) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    const Rotated r = rotated(vc, vs, _mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, y + j));
    _mm512_mask_storeu_ps(x + j, m, r.x);
    _mm512_mask_storeu_ps(y + j, m, r.y);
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

// The AVX-512 path holds W's upper triangle in 4 × 4 tiles, one cache line each: tile
// (I, K), K ≥ I, holds rows 4I … 4I+3 and columns 4K … 4K+3, tiles (I, 0 …) `ld` lines
// apart. Sixteen rows of a column, or sixteen columns of a row, from a multiple of 16
// then lie in four whole lines, a quarter of which they use, where the plain rows
// spread a column over sixteen lines. Inside tile (I, K), entry (i, k) sits at
// 4·((i + K) mod 4) + (k + I) mod 4: a row's four entries share one 16-byte quarter,
// turned by the tile's place, so that the four tiles along a column (or along a row)
// keep its entries in four different positions each. Two two-source permutes and a
// blend then put a block's four lines in order along the strip, and one permute and
// four masked stores put it back.
std::uint64_t tile_stride(std::uint64_t n) {
  // Whole groups of four tiles (a row's blocks of sixteen columns read four), and one
  // tile more, so that a column's tiles do not all fall into the same few cache sets.
  return ((n + 3) / 4 + 3) / 4 * 4 + 1;
}

std::uint64_t tiled_offset(std::uint64_t ld, std::uint64_t i, std::uint64_t k) {
  const std::uint64_t ti = i / 4;
  const std::uint64_t tk = k / 4;
  return (ti * ld + tk) * 16 + 4 * ((i + tk) % 4) + (k + ti) % 4;
}

// Sixteen entries of row or column x from a multiple of 16 in the tiled layout: the
// positions of tile t's entries in its line, the permutations from the lines to
// ascending order along the strip (lanes 0–7 from tiles 0 and 1, lanes 8–15 from
// tiles 2 and 3) and back, and the distance between its tiles.
//
// A block reads and writes its four lines whole, also where the strip leaves the
// triangle (lanes past the diagonal or past n): those lines lie in the allocation, the
// ones left of the diagonal only within the diagonal's group of four tiles, and every
// entry that is not rotated is stored back as it was read.
struct Strip {
  __m512i to_order;
  __m512i to_lines;
  __mmask16 part[4];
  std::uint64_t step;
};

// The permutations and parts of a strip depend on x mod 16 alone: one table of them
// for columns and one for rows.
struct StripShape {
  std::int32_t to_order[16];
  std::int32_t to_lines[16];
  std::uint16_t part[4];
};

constexpr StripShape strip_shape(unsigned x, bool column) {
  StripShape shape{};
  const unsigned g = (x / 4) % 4;
  const unsigned e = x % 4;
  for (unsigned l = 0; l < 16; ++l) {
    const unsigned hi = l / 4;
    const unsigned lo = l % 4;
    // Row 4t + r of a column's block lies in quarter (r + g) mod 4 of tile t, at place
    // (e + t) mod 4; column 4u + c of a row's block in quarter (e + u) mod 4 of tile u,
    // at place (c + g) mod 4. Lanes 0–7 read tiles 0 and 1, lanes 8–15 tiles 2 and 3.
    const unsigned line = column ? 4 * ((lo + g) % 4) + (hi + e) % 4 : 4 * ((hi + e) % 4) + (lo + g) % 4;
    shape.to_order[l] = std::int32_t(16 * (hi % 2) + line);
    shape.to_lines[line] = std::int32_t(l);
  }
  for (unsigned t = 0; t < 4; ++t)
    shape.part[t] = std::uint16_t(column ? 0x1111u << ((e + t) % 4) : 0xFu << (4 * ((e + t) % 4)));
  return shape;
}

constexpr auto kStripShapes = [] {
  std::array<std::array<StripShape, 16>, 2> shapes{};
  for (unsigned x = 0; x < 16; ++x) {
    shapes[0][x] = strip_shape(x, false);
    shapes[1][x] = strip_shape(x, true);
  }
  return shapes;
}();

PAVIK_TARGET_AVX512 Strip make_strip(std::uint64_t x, bool column, std::uint64_t ld) {
  const StripShape& shape = kStripShapes[column][x % 16];
  Strip s;
  s.to_order = _mm512_loadu_si512(shape.to_order);
  s.to_lines = _mm512_loadu_si512(shape.to_lines);
  for (unsigned t = 0; t < 4; ++t) s.part[t] = __mmask16(shape.part[t]);
  s.step = column ? ld * 16 : 16;
  return s;
}

// A block of a strip in ascending order.
PAVIK_TARGET_AVX512 inline __m512 load_strip(const Strip& s, const float* first) {
  const __m512 t01 = _mm512_permutex2var_ps(_mm512_load_ps(first), s.to_order, _mm512_load_ps(first + s.step));
  const __m512 t23 =
      _mm512_permutex2var_ps(_mm512_load_ps(first + 2 * s.step), s.to_order, _mm512_load_ps(first + 3 * s.step));
  return _mm512_mask_blend_ps(__mmask16(0xFF00), t01, t23);
}

PAVIK_TARGET_AVX512 inline void store_strip(const Strip& s, float* first, __m512 v) {
  const __m512 lines = _mm512_maskz_permutexvar_ps(__mmask16(0xFFFF), s.to_lines, v);
  for (unsigned t = 0; t < 4; ++t) _mm512_mask_store_ps(first + t * s.step, s.part[t], lines);
}

// The rotation process on the symmetric W, held as its upper triangle alone, W[i][k]
// for k ≥ i (the entries left of the diagonal are never read as data): in rows `ld`
// apart on the plain and AVX2 paths, in 4 × 4 tiles on the AVX-512 path. Every entry
// has one copy, so a rotation's updates are final where they land and no second copy
// waits a whole row apart; and only half the matrix is ever in cache. Of the rotated
// lines, row p right of p, column q above q and row q right of q lie along rows (or
// down a column with one entry per row).
//
// Beside it, for each row the significant entry of largest magnitude right of the
// diagonal (−1 when there is none) and its first column. Significance of W[i][k]
// depends on the entry and the diagonal entries i and k only, so a rotation in the
// plane (p, q) changes it for entries in rows or columns p and q alone, and the rows
// are kept current from those as they are rotated; a row whose maximum a rotation
// lowers or ties keeps a bound instead, and is scanned only when the bound comes
// first. The largest of the row maxima, first among equals, is then the walk's pivot:
// the significant entry of largest magnitude, first in row-major order.
class UpperJacobi {
  // In place of a row's first column: its maximum is not known, and the value kept
  // for it is a bound that the maximum does not exceed.
  static constexpr std::uint32_t kBounded = 0xFFFFFFFF;

 public:
  UpperJacobi(std::span<const float> w, std::uint64_t n, float tol, float floor)
      : n_(n),
        tiled_(n < (std::uint64_t{1} << 30) && pavik_simd_core::simd_path() == pavik_simd_core::SimdPath::avx512),
        ld_(tiled_ ? tile_stride(n) : working_stride(n)), tol_(tol), floor_(floor), max_(n, -1.0f), arg_(n, 0),
        root_(n) {
    if (tiled_) {
      // Whole groups of four tile rows, as a column's blocks read four; 64-byte lines.
      storage_.assign((n + 15) / 16 * 4 * ld_ * 16 + 16, 0.0f);
      base_ = storage_.data() + (16 - (reinterpret_cast<std::uintptr_t>(storage_.data()) / 4) % 16) % 16;
      for (std::uint64_t i = 0; i < n; ++i)
        for (std::uint64_t k = i; k < n; ++k) base_[at(i, k)] = w[i * n + k];
    } else {
      storage_ = spread_rows(w, n, ld_, false);
      base_ = storage_.data();
    }
    for (std::uint64_t i = 0; i < n; ++i) root_[i] = diagonal_root(base_[at(i, i)]);
    for (std::uint64_t i = 0; i < n; ++i) rescan(i);
  }

  // A row whose maximum is only bounded is scanned when the bound comes first: its
  // maximum cannot exceed the bound, so any row it then yields to is the walk's pivot.
  JacobiPivot next() {
    for (;;) {
      const FirstMax top = lead_known_ ? lead_ : first_max(max_.data(), n_);
      lead_known_ = false;
      if (!(top.value > 0.0f)) return {};
      if (arg_[top.at] != kBounded) return {true, top.at, arg_[top.at], top.value};
      rescan(top.at);
    }
  }

  // Annihilates W[p][q] (p < q) and returns the plane for the rotation of V.
  Plane rotate(std::uint64_t p, std::uint64_t q) {
    float& wpp = base_[at(p, p)];
    float& wqq = base_[at(q, q)];
    float& wpq = base_[at(p, q)];
    const float app = wpp;
    const float aqq = wqq;
    const float apq = wpq;
    const float theta = 0.5f * std::atan2(apq + apq, aqq - app);
    const float c = std::cos(theta);
    const float s = std::sin(theta);
    const float c2 = c * c;
    const float s2 = s * s;
    const float t = apq * ((c * s) * 2.0f);
    // The new diagonal first: the column pass judges significance against it.
    wpp = aqq * s2 + (app * c2 - t);
    wqq = c2 * aqq + (s2 * app + t);
    wpq = 0.0f;
    root_[p] = diagonal_root(wpp);
    root_[q] = diagonal_root(wqq);
    if (tiled_) {
      rotate_tiled(p, q, c, s);
    } else {
      rotate_columns(p, q, c, s);
      rotate_row_pair(row(p), row(q), q + 1, n_, c, s);
      rescan(p);
      rescan(q);
    }
    return {p, q, c, s};
  }

  // W, both triangles, into `w` (n × n, row-major).
  void store(std::span<float> w) const {
    for (std::uint64_t i = 0; i < n_; ++i)
      for (std::uint64_t k = i; k < n_; ++k) w[i * n_ + k] = w[k * n_ + i] = base_[at(i, k)];
  }

 private:
  // Where W[i][k], k ≥ i, lies.
  std::uint64_t at(std::uint64_t i, std::uint64_t k) const { return tiled_ ? tiled_offset(ld_, i, k) : i * ld_ + k; }

  float* row(std::uint64_t x) { return base_ + x * ld_; }

  // The first tiles of column x's block of rows from j0, and of row x's block of
  // columns from k0 (both multiples of 16).
  float* column_lines(std::uint64_t x, std::uint64_t j0) { return base_ + ((j0 / 4) * ld_ + x / 4) * 16; }
  float* row_lines(std::uint64_t x, std::uint64_t k0) { return base_ + ((x / 4) * ld_ + k0 / 4) * 16; }

  void rescan(std::uint64_t i) {
    if (tiled_) return set_max(i, rescan_tiled(i));
    FirstMax top = significant_max(row(i) + i + 1, root_.data() + i + 1, n_ - i - 1, root_[i], tol_, floor_);
    top.at += i + 1;
    set_max(i, top);
  }

  void set_max(std::uint64_t i, FirstMax top) {
    max_[i] = top.value;
    arg_[i] = top.value > -1.0f ? std::uint32_t(top.at) : 0;
  }

  // The entries of the rotated lines in rows j < q other than p: W[j][p] (j < p) or
  // W[p][j] (p < j), and W[j][q]. Each row's maximum takes the larger significant new
  // entry (column p on a tie) when it beats the maximum; when it only equals it, or
  // when the maximum sat in a rotated column and is not beaten, the row keeps its
  // value as a bound (equal magnitudes are rare, and a bound costs one scan of the row
  // when it comes first).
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
      // An entry below the row's value changes nothing, significant or not.
      float best = -1.0f;
      std::uint32_t col = std::uint32_t(q);
      if (const float m = std::fabs(rj[q]); m >= max_[j] && significant(m, root_[j], root_[q], tol_, floor_)) best = m;
      if (const float m = std::fabs(x);
          j < p && m >= max_[j] && m >= best && significant(m, root_[j], root_[p], tol_, floor_)) {
        best = m;
        col = std::uint32_t(p);
      }
      const bool hit = arg_[j] == q || (j < p && arg_[j] == p);
      if (best > max_[j]) {
        max_[j] = best;
        arg_[j] = col;
      } else if (best == max_[j] || hit) {
        arg_[j] = kBounded;
      }
    }
  }

  // `rotate_columns`, the rotation of rows p and q right of q and their new maxima on
  // the tiles, sixteen entries at a time with the same operations per entry. Entries
  // of a block that lie outside the rotated lines (the diagonal, W[p][q], the unused
  // places of the tiles) are stored back as they were read. The maxima of rows p and
  // q are found as the rows are written: per lane, the first of its largest
  // significant entries, in ascending columns.
  PAVIK_TARGET_AVX512 void rotate_tiled(std::uint64_t p, std::uint64_t q, float c, float s) {
    const __mmask16 all = 0xFFFF;
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i vp = _mm512_set1_epi32(int(p));
    const __m512i vq = _mm512_set1_epi32(int(q));
    const __m512 vc = _mm512_set1_ps(c);
    const __m512 vs = _mm512_set1_ps(s);
    const __m512 tol = _mm512_set1_ps(tol_);
    const __m512 floor = _mm512_set1_ps(floor_);
    const __m512 root_p = _mm512_set1_ps(root_[p]);
    const __m512 root_q = _mm512_set1_ps(root_[q]);
    const __m512 none = _mm512_set1_ps(-1.0f);
    const __m512i unknown = _mm512_set1_epi32(int(kBounded));
    // Locals, as the vector stores may alias any member.
    float* const max = max_.data();
    std::uint32_t* const arg = arg_.data();
    const float* const root = root_.data();
    const std::uint64_t n = n_;
    const Strip col_p = make_strip(p, true, ld_);
    const Strip row_p = make_strip(p, false, ld_);
    const Strip col_q = make_strip(q, true, ld_);
    const Strip row_q = make_strip(q, false, ld_);
    float* lines_cp = column_lines(p, 0);
    float* lines_rp = row_lines(p, 0);
    float* lines_cq = column_lines(q, 0);
    const std::uint64_t block_step = 4 * col_q.step;
    RowMax top_p;
    RowMax top_q;
    // The largest row maximum, followed through the blocks (all rows below q but p)
    // and the rows from q on.
    RowMax lead;
    // One block of rows j0 … j0+15: column p above p (`with_cp`), row p between p and q
    // (`with_rp`), column q above q. Rows `in` are rotated, those `below_p` from column
    // p and the others from row p; `full` blocks rotate all sixteen from one of them.
    const auto block = [&](auto with_cp, auto with_rp, auto full, std::uint64_t j0, __mmask16 in,
                           __mmask16 below_p) PAVIK_TARGET_AVX512 {
      const __mmask16 above_p = in & ~below_p;
      __m512 was_cp = _mm512_setzero_ps();
      __m512 was_rp = _mm512_setzero_ps();
      if constexpr (with_cp) was_cp = load_strip(col_p, lines_cp);
      if constexpr (with_rp) was_rp = load_strip(row_p, lines_rp);
      __m512 a = with_cp ? was_cp : was_rp;
      if constexpr (with_cp && with_rp) a = _mm512_mask_mov_ps(was_rp, below_p, was_cp);
      const __m512 b = load_strip(col_q, lines_cq);
      const auto [x, y] = rotated(vc, vs, a, b);
      if constexpr (full) {
        if constexpr (with_cp) store_strip(col_p, lines_cp, x);
        if constexpr (with_rp) store_strip(row_p, lines_rp, x);
        store_strip(col_q, lines_cq, y);
      } else {
        if constexpr (with_cp) store_strip(col_p, lines_cp, _mm512_mask_mov_ps(was_cp, below_p, x));
        if constexpr (with_rp) store_strip(row_p, lines_rp, _mm512_mask_mov_ps(was_rp, above_p, x));
        store_strip(col_q, lines_cq, _mm512_mask_mov_ps(b, in, y));
      }

      // The row maxima, as `rotate_columns` keeps them. A block where no new entry
      // reaches its row's value and no row's maximum sat in a rotated column changes
      // none of them.
      const auto roots = [&] PAVIK_TARGET_AVX512 { return _mm512_maskz_loadu_ps(in, root + j0); };
      const __m512i j = _mm512_add_epi32(_mm512_set1_epi32(int(j0)), lane);
      if constexpr (with_rp) top_p.add(above_p, x, threshold(tol, roots(), root_p, floor), j);
      const __m512i old_arg = _mm512_maskz_loadu_epi32(in, arg + j0);
      const __m512 old_max = _mm512_maskz_loadu_ps(in, max + j0);
      const __m512 my = magnitude(y);
      __mmask16 hit = _mm512_mask_cmpeq_epu32_mask(in, old_arg, vq);
      __mmask16 reach = _mm512_mask_cmp_ps_mask(in, my, old_max, _CMP_GE_OQ);
      if constexpr (with_cp) {
        hit |= _mm512_mask_cmpeq_epu32_mask(below_p, old_arg, vp);
        reach |= _mm512_mask_cmp_ps_mask(below_p, magnitude(x), old_max, _CMP_GE_OQ);
      }
      if ((hit | reach) == 0) return lead.follow(in, old_max, j);
      const __m512 rj = roots();
      // Each new entry where significant, −1 elsewhere.
      __m512 best = _mm512_mask_mov_ps(
          none, _mm512_mask_cmp_ps_mask(in, my, threshold(tol, rj, root_q, floor), _CMP_GT_OQ), my);
      __m512i col = vq;
      if constexpr (with_cp) {
        const __m512 mx = magnitude(x);
        const __m512 vx = _mm512_mask_mov_ps(
            none, _mm512_mask_cmp_ps_mask(below_p, mx, threshold(tol, rj, root_p, floor), _CMP_GT_OQ), mx);
        col = _mm512_mask_mov_epi32(col, _mm512_cmp_ps_mask(vx, best, _CMP_GE_OQ), vp);
        best = _mm512_maskz_max_ps(all, vx, best);
      }
      const __mmask16 beaten = _mm512_mask_cmp_ps_mask(in, best, old_max, _CMP_GT_OQ);
      const __mmask16 unsettled =
          (_mm512_mask_cmp_ps_mask(in, best, old_max, _CMP_EQ_OQ) | hit) & __mmask16(~beaten);
      _mm512_mask_storeu_ps(max + j0, beaten, best);
      _mm512_mask_storeu_epi32(arg + j0, beaten, col);
      _mm512_mask_storeu_epi32(arg + j0, unsettled, unknown);
      lead.follow(in, _mm512_mask_mov_ps(old_max, beaten, best), j);
    };
    constexpr std::true_type yes;
    constexpr std::false_type no;
    const auto advance = [&] {
      lines_cp += block_step;
      lines_rp += 64;
      lines_cq += block_step;
    };
    std::uint64_t j0 = 0;
    for (; j0 + 16 <= p; j0 += 16, advance()) block(yes, no, yes, j0, all, all);
    // The block that holds row p.
    const __mmask16 in = pavik_simd_core::lane_mask_16(q - j0) & __mmask16(~(1u << (p - j0)));
    block(yes, yes, no, j0, in, __mmask16(pavik_simd_core::lane_mask_16(p - j0) & in));
    for (j0 += 16, advance(); j0 + 16 <= q; j0 += 16, advance()) block(no, yes, yes, j0, all, __mmask16(0));
    if (j0 < q) block(no, yes, no, j0, pavik_simd_core::lane_mask_16(q - j0), __mmask16(0));

    // Rows p and q right of q, columns `m` of the block from k0.
    std::uint64_t k0 = (q + 1) / 16 * 16;
    float* lines_p = row_lines(p, k0);
    float* lines_q = row_lines(q, k0);
    const auto row_block = [&](auto full, __mmask16 m) PAVIK_TARGET_AVX512 {
      const __m512 a = load_strip(row_p, lines_p);
      const __m512 b = load_strip(row_q, lines_q);
      const auto [x, y] = rotated(vc, vs, a, b);
      store_strip(row_p, lines_p, full ? x : _mm512_mask_mov_ps(a, m, x));
      store_strip(row_q, lines_q, full ? y : _mm512_mask_mov_ps(b, m, y));
      const __m512 rk = full ? _mm512_loadu_ps(root + k0) : _mm512_maskz_loadu_ps(m, root + k0);
      const __m512i col = _mm512_add_epi32(_mm512_set1_epi32(int(k0)), lane);
      top_p.add(m, x, threshold(tol, root_p, rk, floor), col);
      top_q.add(m, y, threshold(tol, root_q, rk, floor), col);
      k0 += 16;
      lines_p += 64;
      lines_q += 64;
    };
    if (k0 < n)
      row_block(no, pavik_simd_core::lane_mask_16(n - k0) & __mmask16(~pavik_simd_core::lane_mask_16(q + 1 - k0)));
    while (k0 + 16 <= n) row_block(yes, all);
    if (k0 < n) row_block(no, pavik_simd_core::lane_mask_16(n - k0));
    set_max(p, top_p.first());
    set_max(q, top_q.first());
    for (std::uint64_t i0 = q / 16 * 16; i0 < n; i0 += 16) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(n - i0) &
                          __mmask16(~pavik_simd_core::lane_mask_16(i0 < q ? q - i0 : 0));
      lead.follow(m, _mm512_maskz_loadu_ps(m, max + i0), _mm512_add_epi32(_mm512_set1_epi32(int(i0)), lane));
    }
    lead_ = lead.first();
    if (max[p] > lead_.value || (max[p] == lead_.value && p < lead_.at)) lead_ = {max[p], p};
    lead_known_ = true;
  }

  // A row's largest significant entry, sixteen lanes wide: each lane keeps the first
  // of its largest entries (fed in ascending columns), and the first position holding
  // the overall largest wins.
  struct RowMax {
    __m512 best;
    __m512i at;

    PAVIK_TARGET_AVX512 RowMax() : best(_mm512_set1_ps(-1.0f)), at(_mm512_setzero_si512()) {}

    PAVIK_TARGET_AVX512 void add(__mmask16 m, __m512 value, __m512 threshold, __m512i col) {
      const __m512 mag = magnitude(value);
      follow(_mm512_mask_cmp_ps_mask(m, mag, threshold, _CMP_GT_OQ), mag, col);
    }

    // Lanes m of `value` at positions `col`, with no test of significance.
    PAVIK_TARGET_AVX512 void follow(__mmask16 m, __m512 value, __m512i col) {
      const __mmask16 ok = _mm512_mask_cmp_ps_mask(m, value, best, _CMP_GT_OQ);
      best = _mm512_mask_mov_ps(best, ok, value);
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

  // `significant_max` of row i right of its diagonal, in one pass over its tiles.
  PAVIK_TARGET_AVX512 FirstMax rescan_tiled(std::uint64_t i) {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 ri = _mm512_set1_ps(root_[i]);
    const __m512 tol = _mm512_set1_ps(tol_);
    const __m512 floor = _mm512_set1_ps(floor_);
    const Strip row_i = make_strip(i, false, ld_);
    RowMax top;
    for (std::uint64_t k0 = (i + 1) / 16 * 16; k0 < n_; k0 += 16) {
      const __mmask16 m = pavik_simd_core::lane_mask_16(n_ - k0) &
                          __mmask16(~pavik_simd_core::lane_mask_16(k0 < i + 1 ? i + 1 - k0 : 0));
      const __m512 rk = _mm512_maskz_loadu_ps(m, root_.data() + k0);
      top.add(m, load_strip(row_i, row_lines(i, k0)),
              threshold(tol, ri, rk, floor),
              _mm512_add_epi32(_mm512_set1_epi32(int(k0)), lane));
    }
    return top.first();
  }

  std::uint64_t n_;
  bool tiled_;  // the AVX-512 path; the orders it indexes in 32 bits are far below 2^30
  std::uint64_t ld_;
  std::vector<float> storage_;
  float* base_ = nullptr;
  float tol_;
  float floor_;
  std::vector<float> max_;
  std::vector<std::uint32_t> arg_;  // an order beyond 2^32 − 1 cannot be stored
  std::vector<float> root_;
  // The first largest row maximum, when the last rotation found it.
  FirstMax lead_;
  bool lead_known_ = false;
};

nusk::NuskError invalid(std::string text) { return nusk::InvalidInput{std::move(text)}; }

}  // namespace

float jacobi_frobenius_norm(std::span<const float> w) {
  float mu = 0.0f;
  for (float x : w) mu = std::max(mu, std::fabs(x));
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
  if (auto pair = first_asymmetric_pair(w, n))
    return nusk::fail(invalid(
        fmt::format("symmetric eigensolver input is not symmetric at ({0}, {1})", pair->i, pair->k)));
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
  const std::uint64_t ld = working_stride(n);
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

}  // namespace nusk_ops::application::linalg::eigen
