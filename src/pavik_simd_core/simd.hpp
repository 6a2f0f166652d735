#pragma once
// Shared pieces of the run-time dispatched SIMD code: the path choice from the
// processor-feature word, per-function target attributes, lane masks and the
// fold-halves horizontal sums.
//
// Vector code is compiled with per-function target attributes only, never with a
// whole-file -mavx512f/-mavx2: an inline function or template instantiated in such a
// file could be kept by the linker in its AVX form and then run on a processor
// without AVX. The helpers below carry their own target attribute for that reason.
#include <cstdint>

#include <immintrin.h>

#include "platform/cpu_features.hpp"

#define PAVIK_TARGET_AVX512 __attribute__((target("avx512f")))
#define PAVIK_TARGET_AVX2_FMA __attribute__((target("avx2,fma")))

namespace pavik_simd_core {

enum class SimdPath { avx512, avx2_fma, portable };

// AVX-512F first, else AVX2 together with FMA, else the portable code.
inline SimdPath simd_path_of(std::uint64_t word) {
  if (platform::cpu_has_avx512f(word)) return SimdPath::avx512;
  if (platform::cpu_has_avx2(word) && platform::cpu_has_fma(word)) return SimdPath::avx2_fma;
  return SimdPath::portable;
}

// Decided at every call from the cached word (one load and a few bit tests).
inline SimdPath simd_path() { return simd_path_of(platform::cpu_feature_word()); }

// The low min(r, 16) bits set; masked-out lanes load as zero and are never touched
// in memory, so a mask never reads or writes past the last used element.
inline __mmask16 lane_mask_16(std::uint64_t r) {
  return r >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << r) - 1u);
}

// Lanes 0 .. min(r, 8) - 1 all ones, the others zero.
PAVIK_TARGET_AVX2_FMA inline __m256i lane_mask_8(std::uint64_t r) {
  int lanes = r >= 8 ? 8 : int(r);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Fold halves: v[i] += v[i + w/2] for w = 8, 4, 2.
PAVIK_TARGET_AVX2_FMA inline float hsum_avx2(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// Fold halves: v[i] += v[i + w/2] for w = 16, 8, 4, 2.
PAVIK_TARGET_AVX512 inline float hsum_avx512(__m512 v) {
  // The zero-masking extract forms: the plain ones go through an "undefined" source
  // vector that g++ 12 reports as maybe-uninitialised.
  const __m512d vd = _mm512_castps_pd(v);
  __m256 lo = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), vd, 0));
  __m256 hi = _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), vd, 1));
  __m256 s = _mm256_add_ps(lo, hi);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

// The largest lane (no lane NaN), folding halves as the sums do.
PAVIK_TARGET_AVX2_FMA inline float hmax_avx2(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

PAVIK_TARGET_AVX512 inline float hmax_avx512(__m512 v) {
  // The zero-masking extract forms, as in hsum_avx512.
  const __m512d vd = _mm512_castps_pd(v);
  return hmax_avx2(_mm256_max_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), vd, 0)),
                                 _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(__mmask8(0xFF), vd, 1))));
}

}  // namespace pavik_simd_core
