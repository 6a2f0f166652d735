/*
 * One sweep gathers a weighted sum of rows into w, the other subtracts multiples of w from those
 * rows, both taking the weights from column k. The dispatching entries return early on an empty
 * column range, then pick a vector kernel or fall through to a scalar loop. The kernels finish all
 * rows for one strip of four vectors before moving to the next strip, while the scalar loops
 * finish a row at a time; rows ascend in both, so each entry of w gets its additions in the same
 * order.
 */
#include "pavik_simd_core/tiling/reflector_rows.hpp"

namespace pavik_simd_core::tiling {

// Each strip of w stays in four registers down all the rows, so it is loaded and stored once per
// strip instead of once per row. The sums add to what w already holds, so the caller sets its
// starting values, and w must not overlap the rows being read.
PAVIK_TARGET_AVX512 void accumulate_rows_avx512(const float* a, std::uint64_t stride, std::uint64_t r0,
                                                std::uint64_t r1, std::uint64_t k, std::uint64_t j0,
                                                std::uint64_t len, float* w, bool skip_zero) {
  for (std::uint64_t c = 0; c < len; c += 64) {
    const std::uint64_t cl = len - c;
    // The comparisons keep the unsigned subtractions from wrapping to a huge count, which would
    // turn on lanes past the end. With cl = 40 the four masks cover 16, 16, 8 and 0 lanes.
    const __mmask16 m0 = lane_mask_16(cl), m1 = lane_mask_16(cl > 16 ? cl - 16 : 0),
                    m2 = lane_mask_16(cl > 32 ? cl - 32 : 0), m3 = lane_mask_16(cl > 48 ? cl - 48 : 0);
    float* wc = w + c;
    __m512 w0 = _mm512_maskz_loadu_ps(m0, wc), w1 = _mm512_maskz_loadu_ps(m1, wc + 16),
           w2 = _mm512_maskz_loadu_ps(m2, wc + 32), w3 = _mm512_maskz_loadu_ps(m3, wc + 48);
    for (std::uint64_t r = r0; r < r1; ++r) {
      const float* row = a + r * stride;
      const float s = row[k];
      // Skipping is not only a shortcut: zero times an infinity or NaN in the row would put a NaN
      // into w. Negative zero is skipped too, while a NaN weight is not.
      if (skip_zero && s == 0.0f) continue;
      const __m512 sv = _mm512_set1_ps(s);
      const float* x = row + j0 + c;
      w0 = _mm512_add_ps(w0, _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(m0, x)));
      // Leaves the row once its last used vector is done. With cl = 40 the third vector is
      // handled, at 8 lanes, and the fourth is never reached.
      if (cl <= 16) continue;
      w1 = _mm512_add_ps(w1, _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(m1, x + 16)));
      if (cl <= 32) continue;
      w2 = _mm512_add_ps(w2, _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(m2, x + 32)));
      if (cl <= 48) continue;
      w3 = _mm512_add_ps(w3, _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(m3, x + 48)));
    }
    // A vector whose mask is empty writes nothing here, so w needs no room beyond len.
    _mm512_mask_storeu_ps(wc, m0, w0);
    _mm512_mask_storeu_ps(wc + 16, m1, w1);
    _mm512_mask_storeu_ps(wc + 32, m2, w2);
    _mm512_mask_storeu_ps(wc + 48, m3, w3);
  }
}

// Column k must lie outside columns j0 to j0 + len − 1: each strip reads the weight from the row
// again, and an earlier strip would already have changed it. Also, w must not overlap the rows
// written, since a strip of it is loaded once, before the rows change.
PAVIK_TARGET_AVX512 void update_rows_avx512(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1,
                                            std::uint64_t k, std::uint64_t j0, std::uint64_t len, const float* w) {
  for (std::uint64_t c = 0; c < len; c += 64) {
    const std::uint64_t cl = len - c;
    const __mmask16 m0 = lane_mask_16(cl), m1 = lane_mask_16(cl > 16 ? cl - 16 : 0),
                    m2 = lane_mask_16(cl > 32 ? cl - 32 : 0), m3 = lane_mask_16(cl > 48 ? cl - 48 : 0);
    const float* wc = w + c;
    const __m512 w0 = _mm512_maskz_loadu_ps(m0, wc), w1 = _mm512_maskz_loadu_ps(m1, wc + 16),
                 w2 = _mm512_maskz_loadu_ps(m2, wc + 32), w3 = _mm512_maskz_loadu_ps(m3, wc + 48);
    for (std::uint64_t r = r0; r < r1; ++r) {
      float* row = a + r * stride;
      const __m512 sv = _mm512_set1_ps(row[k]);
      float* x = row + j0 + c;
      _mm512_mask_storeu_ps(x, m0, _mm512_sub_ps(_mm512_maskz_loadu_ps(m0, x), _mm512_mul_ps(w0, sv)));
      if (cl <= 16) continue;
      _mm512_mask_storeu_ps(x + 16, m1, _mm512_sub_ps(_mm512_maskz_loadu_ps(m1, x + 16), _mm512_mul_ps(w1, sv)));
      if (cl <= 32) continue;
      _mm512_mask_storeu_ps(x + 32, m2, _mm512_sub_ps(_mm512_maskz_loadu_ps(m2, x + 32), _mm512_mul_ps(w2, sv)));
      if (cl <= 48) continue;
      _mm512_mask_storeu_ps(x + 48, m3, _mm512_sub_ps(_mm512_maskz_loadu_ps(m3, x + 48), _mm512_mul_ps(w3, sv)));
    }
  }
}

// Same scheme as the AVX-512 form, with strips of 32 columns held in four vectors of eight.
PAVIK_TARGET_AVX2_FMA void accumulate_rows_avx2(const float* a, std::uint64_t stride, std::uint64_t r0,
                                                std::uint64_t r1, std::uint64_t k, std::uint64_t j0,
                                                std::uint64_t len, float* w, bool skip_zero) {
  for (std::uint64_t c = 0; c < len; c += 32) {
    const std::uint64_t cl = len - c;
    // With cl = 20 the masks cover 8, 8, 4 and 0 lanes.
    const __m256i m0 = lane_mask_8(cl), m1 = lane_mask_8(cl > 8 ? cl - 8 : 0), m2 = lane_mask_8(cl > 16 ? cl - 16 : 0),
                  m3 = lane_mask_8(cl > 24 ? cl - 24 : 0);
    float* wc = w + c;
    __m256 w0 = _mm256_maskload_ps(wc, m0), w1 = _mm256_maskload_ps(wc + 8, m1), w2 = _mm256_maskload_ps(wc + 16, m2),
           w3 = _mm256_maskload_ps(wc + 24, m3);
    for (std::uint64_t r = r0; r < r1; ++r) {
      const float* row = a + r * stride;
      const float s = row[k];
      if (skip_zero && s == 0.0f) continue;
      const __m256 sv = _mm256_set1_ps(s);
      const float* x = row + j0 + c;
      w0 = _mm256_add_ps(w0, _mm256_mul_ps(sv, _mm256_maskload_ps(x, m0)));
      if (cl <= 8) continue;
      w1 = _mm256_add_ps(w1, _mm256_mul_ps(sv, _mm256_maskload_ps(x + 8, m1)));
      if (cl <= 16) continue;
      w2 = _mm256_add_ps(w2, _mm256_mul_ps(sv, _mm256_maskload_ps(x + 16, m2)));
      if (cl <= 24) continue;
      w3 = _mm256_add_ps(w3, _mm256_mul_ps(sv, _mm256_maskload_ps(x + 24, m3)));
    }
    _mm256_maskstore_ps(wc, m0, w0);
    _mm256_maskstore_ps(wc + 8, m1, w1);
    _mm256_maskstore_ps(wc + 16, m2, w2);
    _mm256_maskstore_ps(wc + 24, m3, w3);
  }
}

// As in the AVX-512 form, column k must lie outside the updated columns, here because the weight
// is read again for every strip of 32.
PAVIK_TARGET_AVX2_FMA void update_rows_avx2(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1,
                                            std::uint64_t k, std::uint64_t j0, std::uint64_t len, const float* w) {
  for (std::uint64_t c = 0; c < len; c += 32) {
    const std::uint64_t cl = len - c;
    const __m256i m0 = lane_mask_8(cl), m1 = lane_mask_8(cl > 8 ? cl - 8 : 0), m2 = lane_mask_8(cl > 16 ? cl - 16 : 0),
                  m3 = lane_mask_8(cl > 24 ? cl - 24 : 0);
    const float* wc = w + c;
    const __m256 w0 = _mm256_maskload_ps(wc, m0), w1 = _mm256_maskload_ps(wc + 8, m1),
                 w2 = _mm256_maskload_ps(wc + 16, m2), w3 = _mm256_maskload_ps(wc + 24, m3);
    for (std::uint64_t r = r0; r < r1; ++r) {
      float* row = a + r * stride;
      const __m256 sv = _mm256_set1_ps(row[k]);
      float* x = row + j0 + c;
      _mm256_maskstore_ps(x, m0, _mm256_sub_ps(_mm256_maskload_ps(x, m0), _mm256_mul_ps(w0, sv)));
      if (cl <= 8) continue;
      _mm256_maskstore_ps(x + 8, m1, _mm256_sub_ps(_mm256_maskload_ps(x + 8, m1), _mm256_mul_ps(w1, sv)));
      if (cl <= 16) continue;
      _mm256_maskstore_ps(x + 16, m2, _mm256_sub_ps(_mm256_maskload_ps(x + 16, m2), _mm256_mul_ps(w2, sv)));
      if (cl <= 24) continue;
      _mm256_maskstore_ps(x + 24, m3, _mm256_sub_ps(_mm256_maskload_ps(x + 24, m3), _mm256_mul_ps(w3, sv)));
    }
  }
}

void accumulate_block(const float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1, std::uint64_t k,
                      std::uint64_t j0, std::uint64_t len, float* w, bool skip_zero) {
  if (len == 0) return;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return accumulate_rows_avx512(a, stride, r0, r1, k, j0, len, w, skip_zero);
    case pavik_simd_core::SimdPath::avx2_fma: return accumulate_rows_avx2(a, stride, r0, r1, k, j0, len, w, skip_zero);
    case pavik_simd_core::SimdPath::portable: break;
  }
  // For weights 2 and 3 in column k, entries 5 and 7 in column j0 and w[0] = 0, w[0] becomes 10
  // and then 31.
  for (std::uint64_t r = r0; r < r1; ++r) {
    const float* row = a + r * stride;
    const float s = row[k];
    if (skip_zero && s == 0.0f) continue;
    for (std::uint64_t j = 0; j < len; ++j) w[j] = w[j] + s * row[j0 + j];
  }
}

void update_rows(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1, std::uint64_t k,
                 std::uint64_t j0, std::uint64_t len, const float* w) {
  if (len == 0) return;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return update_rows_avx512(a, stride, r0, r1, k, j0, len, w);
    case pavik_simd_core::SimdPath::avx2_fma: return update_rows_avx2(a, stride, r0, r1, k, j0, len, w);
    case pavik_simd_core::SimdPath::portable: break;
  }
  for (std::uint64_t r = r0; r < r1; ++r) {
    float* row = a + r * stride;
    // The weight is read once before the row changes. With weight 2, w[0] = 0.5 and an entry of 5,
    // the entry becomes 4.
    const float s = row[k];
    for (std::uint64_t j = 0; j < len; ++j) row[j0 + j] = row[j0 + j] - w[j] * s;
  }
}

}  // namespace pavik_simd_core::tiling
