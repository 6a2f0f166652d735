/*
 * Finds the largest entry of a row and its first position in two passes: the first folds the row
 * into lane maxima without positions, the second scans from the start for an entry equal to the
 * result. The second pass has no end test, since the maximum was taken from the same row, so the
 * early return for "nothing beat −1" has to come before it. `first_max` and `significant_max`
 * choose the form and hold the scalar scan that the vector forms must agree with.
 */
#include "pavik_simd_core/rotation/row_max.hpp"

#include <cmath>

namespace pavik_simd_core::rotation {

PAVIK_TARGET_AVX512 FirstMax first_max_avx512(const float* x, std::uint64_t len) {
  const __mmask16 all = 0xFFFF;
  __m512 best[4];
  for (__m512& b : best) b = _mm512_set1_ps(-1.0f);
  std::uint64_t j = 0;
  for (; j + 64 <= len; j += 64)
    for (unsigned u = 0; u < 4; ++u) best[u] = _mm512_maskz_max_ps(all, best[u], _mm512_loadu_ps(x + j + 16 * u));
  // At most 63 entries remain, so u stays below 4. For len = 100 this loop takes entries 64–79,
  // 80–95 and 96–99, the last under mask 0x000F.
  for (unsigned u = 0; j < len; j += 16, ++u) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    // Lanes outside the mask keep their old maximum. The zeros they load would otherwise beat a
    // row of negative values such as −0.5 and yield a maximum the row does not hold.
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
      // Bit 16·u + lane stands for entry j + 16·u + lane, so the lowest set bit is the first
      // occurrence: lane 3 of vector 2 gives bit 35.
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

PAVIK_TARGET_AVX512 FirstMax significant_max_avx512(const float* x, const float* roots, std::uint64_t len,
                                                    float root_i, float tol, float floor) {
  const __m512 ri = _mm512_set1_ps(root_i);
  const __m512 vt = _mm512_set1_ps(tol);
  const __m512 vf = _mm512_set1_ps(floor);
  // Both passes judge entries through this one lambda, so the second accepts exactly the lanes the
  // first did.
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
    // The mask `ok` matters here: an earlier entry of the same magnitude may have failed its own
    // larger threshold and must not be reported.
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
    // Lanes past the row load as magnitude 0, which would pass a negative threshold; the mask m
    // rules them out.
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
    // The strict comparison keeps the first of equal magnitudes, and the threshold is computed
    // only for entries that would win.
    if (m > out.value && significant(m, root_i, roots[k], tol, floor)) out = {m, k};
  }
  return out;
}

}  // namespace pavik_simd_core::rotation
