// The rotation process of the symmetric Jacobi solver: the pivot walk, the upper triangle
// rotated in place with its row maxima kept current, and the rotations of V.
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "pavik_simd_core/rotation/plane_rotation.hpp"
#include "pavik_simd_core/rotation/row_max.hpp"
#include "pavik_simd_core/rotation/tiled_triangle.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

using namespace pavik_simd_core::rotation;

float diagonal_root(float wii) { return std::sqrt(std::fabs(wii)); }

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

// One rotation's plane and angle: W[p][q] (p < q) is annihilated.
struct Plane {
  std::uint64_t p;
  std::uint64_t q;
  float c;
  float s;
};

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

}  // namespace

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

}  // namespace nusk_ops::application::linalg::eigen
