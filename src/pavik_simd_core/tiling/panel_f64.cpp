/*
 * Two forms of one update: a plain scalar loop, and an AVX2 kernel that packs A into tiles of
 * eight rows and takes the columns of C four at a time. Both build an entry's sum from zero with
 * fused multiply-adds in order of t and subtract it from C once, so each entry goes through the
 * same roundings in either form.
 */
#include "pavik_simd_core/tiling/panel_f64.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace pavik_simd_core::tiling {

void panel_update_body(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                       std::uint64_t rows, std::uint64_t cols) {
  for (std::uint64_t j = 0; j < cols; ++j)
    for (std::uint64_t r = 0; r < rows; ++r) {
      double acc = 0.0;
      for (std::uint64_t t = 0; t < q; ++t) acc = std::fma(a[t * rows + r], b[j * q + t], acc);
      c[j * ldc + r] -= acc;
    }
}

// The buffer is reused by each block of rows and always suffices: a block has at most 256 / 8 = 32
// tiles, each taking 8·q doubles.
PAVIK_TARGET_AVX2_FMA void panel_update_avx2(double* c, std::uint64_t ldc, const double* a, const double* b,
                                             std::uint64_t q, std::uint64_t rows, std::uint64_t cols) {
  // Each block of rows of A packed eight rows by eight rows, t within them, so that a tile's
  // loads run contiguously (zeros past the last row).
  std::vector<double> packed(kPanelUpdateRows * q);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += kPanelUpdateRows) {
    const std::uint64_t r1 = std::min(rows, r0 + kPanelUpdateRows);
    // Rounds up so that a short last tile counts. With rows = 300 the second block holds rows 256
    // to 299, giving (44 + 7) / 8 = 6 tiles, the last with four real rows and four of zeros.
    const std::uint64_t tiles = (r1 - r0 + 7) / 8;
    for (std::uint64_t g = 0; g < tiles; ++g)
      for (std::uint64_t t = 0; t < q; ++t)
        for (std::uint64_t l = 0; l < 8; ++l) {
          const std::uint64_t r = r0 + g * 8 + l;
          packed[(g * q + t) * 8 + l] = r < r1 ? a[t * rows + r] : 0.0;
        }
    std::uint64_t j = 0;
    for (; j + 4 <= cols; j += 4) {
      const double* bj = b + j * q;
      for (std::uint64_t g = 0; g < tiles; ++g) {
        const double* ag = packed.data() + g * q * 8;
        // Eight accumulators named one by one, so that they stay in registers.
        __m256d c00 = _mm256_setzero_pd(), c01 = c00, c10 = c00, c11 = c00, c20 = c00, c21 = c00, c30 = c00,
                c31 = c00;
        const double* b0 = bj;
        const double* b1 = bj + q;
        const double* b2 = bj + 2 * q;
        const double* b3 = bj + 3 * q;
        for (std::uint64_t t = 0; t < q; ++t) {
          // The eight sums, these two loads and one broadcast make eleven live vectors, within
          // AVX2's sixteen registers.
          const __m256d a0 = _mm256_loadu_pd(ag + t * 8), a1 = _mm256_loadu_pd(ag + t * 8 + 4);
          __m256d bb = _mm256_broadcast_sd(b0 + t);
          c00 = _mm256_fmadd_pd(a0, bb, c00);
          c01 = _mm256_fmadd_pd(a1, bb, c01);
          bb = _mm256_broadcast_sd(b1 + t);
          c10 = _mm256_fmadd_pd(a0, bb, c10);
          c11 = _mm256_fmadd_pd(a1, bb, c11);
          bb = _mm256_broadcast_sd(b2 + t);
          c20 = _mm256_fmadd_pd(a0, bb, c20);
          c21 = _mm256_fmadd_pd(a1, bb, c21);
          bb = _mm256_broadcast_sd(b3 + t);
          c30 = _mm256_fmadd_pd(a0, bb, c30);
          c31 = _mm256_fmadd_pd(a1, bb, c31);
        }
        const __m256d acc[4][2] = {{c00, c01}, {c10, c11}, {c20, c21}, {c30, c31}};
        const std::uint64_t r = r0 + g * 8;
        if (r + 8 <= r1) {
          for (std::uint64_t l = 0; l < 4; ++l) {
            double* cj = c + (j + l) * ldc + r;
            _mm256_storeu_pd(cj, _mm256_sub_pd(_mm256_loadu_pd(cj), acc[l][0]));
            _mm256_storeu_pd(cj + 4, _mm256_sub_pd(_mm256_loadu_pd(cj + 4), acc[l][1]));
          }
        } else {
          // A short tile goes through a stack array, because a full vector store would write C
          // past row r1, into padding or the next column.
          for (std::uint64_t l = 0; l < 4; ++l) {
            alignas(32) std::array<double, 8> lanes;
            _mm256_store_pd(lanes.data(), acc[l][0]);
            _mm256_store_pd(lanes.data() + 4, acc[l][1]);
            for (std::uint64_t i = r; i < r1; ++i) c[(j + l) * ldc + i] -= lanes[i - r];
          }
        }
      }
    }
    // The last cols mod 4 columns read A directly, unpacked, but only for this block's rows.
    for (; j < cols; ++j)
      for (std::uint64_t r = r0; r < r1; ++r) {
        double acc = 0.0;
        for (std::uint64_t t = 0; t < q; ++t) acc = std::fma(a[t * rows + r], b[j * q + t], acc);
        c[j * ldc + r] -= acc;
      }
  }
}

}  // namespace pavik_simd_core::tiling
