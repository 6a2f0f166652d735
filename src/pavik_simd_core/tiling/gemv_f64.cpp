/*
 * Computes y += P*x and y += P^T*x in double, each in a portable and an AVX2 form. The plain
 * products reduce each row to one sum and add it to one entry of y; the transposed ones add scaled
 * rows onto the whole of y, in row order. Lengths are not checked here: the caller must supply
 * pointers that cover rows, cols and stride, and y must not overlap the inputs.
 */
#include "pavik_simd_core/tiling/gemv_f64.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace pavik_simd_core::tiling {

// Column c goes to chain c mod 8 while whole groups of eight last, and the remainder goes to chain
// 0. With cols = 19, columns 16, 17 and 18 all land in acc[0].
void gemv_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                   std::uint64_t stride) {
  for (std::uint64_t j = 0; j < rows; ++j) {
    const double* row = p + j * stride;
    std::array<double, 8> acc{};
    std::uint64_t c = 0;
    for (; c + 8 <= cols; c += 8)
      for (std::uint64_t l = 0; l < 8; ++l) acc[l] += row[c + l] * x[c + l];
    for (; c < cols; ++c) acc[0] += row[c] * x[c];
    y[j] += ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  }
}

// Here x has one value per row and y one per column. Rows whose x is zero are multiplied out like
// the others.
void gemv_transpose_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t stride) {
  for (std::uint64_t j = 0; j < rows; ++j) {
    const double* row = p + j * stride;
    const double xj = x[j];
    for (std::uint64_t i = 0; i < cols; ++i) y[i] += row[i] * xj;
  }
}

PAVIK_TARGET_AVX2_FMA void gemv_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                         std::uint64_t cols, std::uint64_t stride) {
  constexpr std::uint64_t kRows = 4;
  for (std::uint64_t j0 = 0; j0 < rows; j0 += kRows) {
    const std::uint64_t nr = std::min(kRows, rows - j0);
    // With rows = 6, the second pass has nr = 2 and points at rows 4, 5, 5, 5, so the loop below
    // needs no special case and stays inside P.
    std::array<const double*, kRows> row{};
    // Past the last row the last is read again, its sums left unused.
    for (std::uint64_t l = 0; l < kRows; ++l) row[l] = p + (j0 + std::min(l, nr - 1)) * stride;
    // The accumulators named one by one, so that they stay in registers.
    __m256d p0 = _mm256_setzero_pd(), q0 = p0, p1 = p0, q1 = p0, p2 = p0, q2 = p0, p3 = p0, q3 = p0;
    std::uint64_t c = 0;
    for (; c + 8 <= cols; c += 8) {
      const __m256d x0 = _mm256_loadu_pd(x + c), x1 = _mm256_loadu_pd(x + c + 4);
      p0 = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + c), x0, p0);
      q0 = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + c + 4), x1, q0);
      p1 = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + c), x0, p1);
      q1 = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + c + 4), x1, q1);
      p2 = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + c), x0, p2);
      q2 = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + c + 4), x1, q2);
      p3 = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + c), x0, p3);
      q3 = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + c + 4), x1, q3);
    }
    const __m256d acc0[kRows] = {p0, p1, p2, p3}, acc1[kRows] = {q0, q1, q2, q3};
    // Stops at nr, so y is not written past its last row.
    for (std::uint64_t l = 0; l < nr; ++l) {
      // The aligned store needs a 32-byte boundary. The two stores fill all eight lanes before any
      // is read.
      alignas(32) std::array<double, 8> lanes;
      _mm256_store_pd(lanes.data(), acc0[l]);
      _mm256_store_pd(lanes.data() + 4, acc1[l]);
      for (std::uint64_t t = c; t < cols; ++t) lanes[0] = std::fma(row[l][t], x[t], lanes[0]);
      y[j0 + l] += ((lanes[0] + lanes[4]) + (lanes[1] + lanes[5])) + ((lanes[2] + lanes[6]) + (lanes[3] + lanes[7]));
    }
  }
}

PAVIK_TARGET_AVX2_FMA void gemv_transpose_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                                   std::uint64_t cols, std::uint64_t stride) {
  std::uint64_t j = 0;
  while (j < rows) {
    std::array<const double*, 4> row{};
    std::array<double, 4> xs{};
    std::uint64_t count = 0;
    // Gathers the next four rows with a nonzero x, adjacent or not. For x = {2, 0, 3, 0, 5, 7, 1}
    // the first group is rows 0, 2, 4, 5 and the second is row 6 alone. A NaN compares unequal to
    // zero, so its row is kept.
    for (; j < rows && count < 4; ++j)
      if (x[j] != 0.0) {
        row[count] = p + j * stride;
        xs[count++] = x[j];
      }
    if (count == 4) {
      const __m256d x0 = _mm256_set1_pd(xs[0]), x1 = _mm256_set1_pd(xs[1]), x2 = _mm256_set1_pd(xs[2]),
                    x3 = _mm256_set1_pd(xs[3]);
      std::uint64_t i = 0;
      for (; i + 4 <= cols; i += 4) {
        __m256d acc = _mm256_loadu_pd(y + i);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[0] + i), x0, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[1] + i), x1, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[2] + i), x2, acc);
        acc = _mm256_fmadd_pd(_mm256_loadu_pd(row[3] + i), x3, acc);
        _mm256_storeu_pd(y + i, acc);
      }
      for (; i < cols; ++i)
        for (std::uint64_t l = 0; l < 4; ++l) y[i] = std::fma(row[l][i], xs[l], y[i]);
      continue;
    }
    // Reached when the rows ran out with fewer than four gathered, so at most once per call. If
    // count is 0, y is left alone.
    for (std::uint64_t l = 0; l < count; ++l) {
      const __m256d xl = _mm256_set1_pd(xs[l]);
      std::uint64_t i = 0;
      for (; i + 4 <= cols; i += 4)
        _mm256_storeu_pd(y + i, _mm256_fmadd_pd(_mm256_loadu_pd(row[l] + i), xl, _mm256_loadu_pd(y + i)));
      for (; i < cols; ++i) y[i] = std::fma(row[l][i], xs[l], y[i]);
    }
  }
}

}  // namespace pavik_simd_core::tiling
