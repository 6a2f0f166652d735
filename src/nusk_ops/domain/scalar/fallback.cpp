/*
 * Adds small matrix products and rank-one updates in place to a block C whose rows start `ldc`
 * floats apart. Each of the two entry points asks `simd_path` once per call and forwards to one of
 * three kernels. A kernel first compares the slice lengths with the stated sizes through a shared
 * fit test and only then touches memory. The product kernels hold their own loops, while the
 * rank-one kernels hand each row to the axpy kernel of the same path. No state is kept between
 * calls.
 */
#include "nusk_ops/domain/scalar/fallback.hpp"

#include <cmath>

#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::domain::scalar {

using pavik_simd_core::lane_mask_16;
using pavik_simd_core::lane_mask_8;
using pavik_simd_core::SimdPath;

namespace {

// (m - 1) * ldc + n for m >= 1, or nothing on overflow.
bool strided_extent(std::uint64_t ldc, std::uint64_t m, std::uint64_t n, std::uint64_t& extent) {
  // The last row needs only n values, not a full stride: ldc = 10, m = 3, n = 4 gives 2 * 10 + 4 =
  // 24, not 30. With m = 0 the subtraction would wrap, so callers rule that out first.
  std::uint64_t rows_span = 0;
  if (__builtin_mul_overflow(m - 1, ldc, &rows_span)) return false;
  return !__builtin_add_overflow(rows_span, n, &extent);
}

}  // namespace

GemmOperandsFit scalar_gemm_operands_fit(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                         std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  // Emptiness is decided before any length is looked at, so an empty problem is never a misfit,
  // and `strided_extent` gets m >= 1.
  if (m == 0 || k == 0 || n == 0) return {.empty = true, .misfit = false};
  std::uint64_t mk = 0, kn = 0, c_need = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(k, n, &kn) || !strided_extent(ldc, m, n, c_need))
    return {.empty = false, .misfit = true};
  // `ldc >= n` keeps the rows of C from overlapping. Slices longer than needed are accepted; the
  // surplus is not touched.
  bool fits = a_len >= mk && b_len >= kn && ldc >= n && c_len >= c_need;
  return {.empty = false, .misfit = !fits};
}

bool rank1_operands_fit(std::uint64_t x_len, std::uint64_t y_len, std::uint64_t c_len, std::uint64_t ldc,
                        std::uint64_t m, std::uint64_t n) {
  std::uint64_t c_need = 0;
  // m = 0 is answered with false because m - 1 would wrap. The rank-one kernels therefore return
  // true for empty sizes before they ask here.
  if (m == 0 || !strided_extent(ldc, m, n, c_need)) return false;
  return x_len >= m && y_len >= n && ldc >= n && c_len >= c_need;
}

// ---- gemm_strided_fallback ---------------------------------------------------------
// Rows in order; per chunk of columns, C loaded once, the k panel columns applied in
// increasing p, stored once.

PAVIK_TARGET_AVX512 bool gemm_strided_avx512(std::span<const float> a, std::span<const float> b,
                                             std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                             std::uint64_t k, std::uint64_t n) {
  // After this test the raw pointer arithmetic below stays inside the three slices, as the kernel
  // has no further bounds checks.
  GemmOperandsFit fit = scalar_gemm_operands_fit(a.size(), b.size(), c.size(), ldc, m, k, n);
  if (fit.misfit) return false;
  if (fit.empty) return true;
  const float* pa = a.data();
  const float* pb = b.data();
  for (std::uint64_t i = 0; i < m; ++i) {
    // Only the first n floats of each stride are updated; the ldc - n floats between rows keep
    // their values.
    float* row = c.data() + i * ldc;
    std::uint64_t j = 0;
    // For n = 37 this loop covers columns 0-15 and 16-31, and the masked step below takes the last
    // 5.
    for (; j + 16 <= n; j += 16) {
      __m512 acc = _mm512_loadu_ps(row + j);
      // Row p of B is scaled by the single value A[i, p]. Keeping p in increasing order matters,
      // since each fused step rounds and another order could change the result bits.
      for (std::uint64_t p = 0; p < k; ++p)
        acc = _mm512_fmadd_ps(_mm512_loadu_ps(pb + p * n + j), _mm512_set1_ps(pa[p * m + i]), acc);
      _mm512_storeu_ps(row + j, acc);
    }
    if (j < n) {
      // Between 1 and 15 columns are left. Masked-off lanes are neither read nor written, so the
      // step cannot run past the slices or disturb what follows the row in C.
      const __mmask16 mask = lane_mask_16(n - j);
      __m512 acc = _mm512_maskz_loadu_ps(mask, row + j);
      for (std::uint64_t p = 0; p < k; ++p)
        acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, pb + p * n + j), _mm512_set1_ps(pa[p * m + i]), acc);
      _mm512_mask_storeu_ps(row + j, mask, acc);
    }
  }
  return true;
}

PAVIK_TARGET_AVX2_FMA bool gemm_strided_avx2_fma(std::span<const float> a, std::span<const float> b,
                                                 std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                                 std::uint64_t k, std::uint64_t n) {
  // The same per-element chain as the AVX-512 kernel with 8 lanes instead of 16. Columns do not
  // mix, so the width has no effect on the result.
  GemmOperandsFit fit = scalar_gemm_operands_fit(a.size(), b.size(), c.size(), ldc, m, k, n);
  if (fit.misfit) return false;
  if (fit.empty) return true;
  const float* pa = a.data();
  const float* pb = b.data();
  for (std::uint64_t i = 0; i < m; ++i) {
    float* row = c.data() + i * ldc;
    std::uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
      __m256 acc = _mm256_loadu_ps(row + j);
      for (std::uint64_t p = 0; p < k; ++p)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(pb + p * n + j), _mm256_set1_ps(pa[p * m + i]), acc);
      _mm256_storeu_ps(row + j, acc);
    }
    if (j < n) {
      // For n = 13 one full step covers columns 0-7 and this mask selects the remaining 5. The
      // masked loads give zero in the other lanes, and the masked store leaves their memory alone.
      const __m256i mask = lane_mask_8(n - j);
      __m256 acc = _mm256_maskload_ps(row + j, mask);
      for (std::uint64_t p = 0; p < k; ++p)
        acc = _mm256_fmadd_ps(_mm256_maskload_ps(pb + p * n + j, mask), _mm256_set1_ps(pa[p * m + i]), acc);
      _mm256_maskstore_ps(row + j, mask, acc);
    }
  }
  return true;
}

bool gemm_strided_portable(std::span<const float> a, std::span<const float> b, std::span<float> c,
                           std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  GemmOperandsFit fit = scalar_gemm_operands_fit(a.size(), b.size(), c.size(), ldc, m, k, n);
  if (fit.misfit) return false;
  if (fit.empty) return true;
  const float* pa = a.data();
  const float* pb = b.data();
  for (std::uint64_t i = 0; i < m; ++i) {
    float* row = c.data() + i * ldc;
    for (std::uint64_t j = 0; j < n; j += 4) {
      // w is the width of this chunk: n = 10 gives chunks of 4, 4 and 2. Lanes from w upwards stay
      // unused.
      const std::uint64_t w = n - j < 4 ? n - j : 4;
      float acc[4] = {0, 0, 0, 0};
      for (std::uint64_t l = 0; l < w; ++l) acc[l] = row[j + l];
      for (std::uint64_t p = 0; p < k; ++p) {
        const float av = pa[p * m + i];
        // `std::fma` rounds once, like the vector instructions. A separate multiply and add would
        // round twice and could break the bit equality with the SIMD paths.
        for (std::uint64_t l = 0; l < w; ++l) acc[l] = std::fma(pb[p * n + j + l], av, acc[l]);
      }
      for (std::uint64_t l = 0; l < w; ++l) row[j + l] = acc[l];
    }
  }
  return true;
}

bool gemm_strided_fallback(std::span<const float> a, std::span<const float> b, std::span<float> c,
                           std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  // The SIMD kernels are reached only through their own case. The portable case breaks out to the
  // final return, which also gives the function a result on the way out of the switch.
  switch (pavik_simd_core::simd_path()) {
    case SimdPath::avx512: return gemm_strided_avx512(a, b, c, ldc, m, k, n);
    case SimdPath::avx2_fma: return gemm_strided_avx2_fma(a, b, c, ldc, m, k, n);
    case SimdPath::portable: break;
  }
  return gemm_strided_portable(a, b, c, ldc, m, k, n);
}

// ---- rank1_update --------------------------------------------------------------------
// Row i is exactly the axpy update of row i by x[i] * y: one fma(x[i], y[j], C[i, j])
// per element, so every path writes the same bits.

PAVIK_TARGET_AVX512 bool rank1_update_avx512(std::span<const float> x, std::span<const float> y,
                                             std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                             std::uint64_t n) {
  // This must come before the fit test, which answers false for m = 0. An empty update succeeds
  // whatever the slice lengths are.
  if (m == 0 || n == 0) return true;
  if (!rank1_operands_fit(x.size(), y.size(), c.size(), ldc, m, n)) return false;
  // Both lengths are passed as n, so the axpy kernel cannot refuse and its answer is dropped. A
  // longer y is allowed; only its first n values are used.
  for (std::uint64_t i = 0; i < m; ++i) (void)axpy_f32_avx512(x[i], y.data(), n, c.data() + i * ldc, n);
  return true;
}

PAVIK_TARGET_AVX2_FMA bool rank1_update_avx2_fma(std::span<const float> x, std::span<const float> y,
                                                 std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                                 std::uint64_t n) {
  if (m == 0 || n == 0) return true;
  if (!rank1_operands_fit(x.size(), y.size(), c.size(), ldc, m, n)) return false;
  // Each row starts at i * ldc: with ldc = 10 and n = 4, row 2 updates c[20] to c[23].
  for (std::uint64_t i = 0; i < m; ++i) (void)axpy_f32_avx2_fma(x[i], y.data(), n, c.data() + i * ldc, n);
  return true;
}

bool rank1_update_portable(std::span<const float> x, std::span<const float> y, std::span<float> c,
                           std::uint64_t ldc, std::uint64_t m, std::uint64_t n) {
  if (m == 0 || n == 0) return true;
  if (!rank1_operands_fit(x.size(), y.size(), c.size(), ldc, m, n)) return false;
  // One scalar x[i] per row makes this the k = 1 case of the product above, with x as the panel
  // column and y as the panel row.
  for (std::uint64_t i = 0; i < m; ++i) (void)axpy_f32_portable(x[i], y.data(), n, c.data() + i * ldc, n);
  return true;
}

bool rank1_update(std::span<const float> x, std::span<const float> y, std::span<float> c, std::uint64_t ldc,
                  std::uint64_t m, std::uint64_t n) {
  // Same dispatch shape as `gemm_strided_fallback`; the false answer of a misfit is passed through
  // to the caller.
  switch (pavik_simd_core::simd_path()) {
    case SimdPath::avx512: return rank1_update_avx512(x, y, c, ldc, m, n);
    case SimdPath::avx2_fma: return rank1_update_avx2_fma(x, y, c, ldc, m, n);
    case SimdPath::portable: break;
  }
  return rank1_update_portable(x, y, c, ldc, m, n);
}

}  // namespace nusk_ops::domain::scalar
