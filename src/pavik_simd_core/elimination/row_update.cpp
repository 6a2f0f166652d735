/*
 * Subtracts multiples of the rows of u from target rows, holding each target entry in a register
 * while all `count` products are taken from it. An entry depends only on its own column and the
 * multipliers, so columns can be split between vector steps and scalar tails without changing the
 * result. The block kernel does the same for six rows at once and can end with a reduction modulo
 * a prime.
 */
#include "pavik_simd_core/elimination/row_update.hpp"

#include <cmath>

namespace pavik_simd_core::elimination {

// `__restrict` promises that `row` overlaps neither u nor l; a caller that breaks this gets
// undefined behaviour.
void subtract_rows_portable(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                            const double* __restrict l, std::uint64_t count, std::uint64_t begin, std::uint64_t end) {
  for (std::uint64_t c = begin; c < end; ++c) {
    double r = row[c];
    // Negating l[j] inside the fma gives the single rounding of the vector fnmadd. The order of j
    // must stay, as rounding depends on it.
    for (std::uint64_t j = 0; j < count; ++j) r = std::fma(-l[j], u[j * stride + c], r);
    row[c] = r;
  }
}

PAVIK_TARGET_AVX2_FMA void subtract_rows_avx2(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                                              const double* __restrict l, std::uint64_t count, std::uint64_t begin,
                                              std::uint64_t end) {
  std::uint64_t c = begin;
  // Four independent chains of sums keep the multiply-add units busy, where a single chain would
  // wait for each result.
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

// Needs eight columns from `c` and six full rows, with no scalar tail. The multipliers come from
// the target rows themselves and nothing is stored until the end, so they must be final before the
// call and lie outside the eight columns.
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
  // Reduction happens once, after all the products, so an entry with its updates must stay an
  // integer below 2^51 in magnitude. For a prime near 2^23 residues reach about 2^22 and products
  // about 2^44, which leaves room for 127 rows of u.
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

}  // namespace pavik_simd_core::elimination
