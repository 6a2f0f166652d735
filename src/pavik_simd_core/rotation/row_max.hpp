#pragma once
// The row maxima of a symmetric rotation process: the largest value of a row and its first
// position, and the largest significant entry of a row, |x[k]| > tol·max(root_i·roots[k],
// floor), for AVX-512F, AVX2 with FMA and portable code; `first_max` and `significant_max`
// choose by the processor's path (pavik_simd_core::simd_path). Every path finds the same
// entry, and the vector forms make the threshold with the scalar's operations.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::rotation {

// Whether an entry of magnitude `magnitude` between diagonal roots root_i and root_k is
// significant.
inline bool significant(float magnitude, float root_i, float root_k, float tol, float floor) {
  return magnitude > tol * std::max(root_i * root_k, floor);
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
PAVIK_TARGET_AVX512 FirstMax first_max_avx512(const float* x, std::uint64_t len);
FirstMax first_max(const float* x, std::uint64_t len);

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
                                                    float root_i, float tol, float floor);
PAVIK_TARGET_AVX2_FMA FirstMax significant_max_avx2(const float* x, const float* roots, std::uint64_t len,
                                                    float root_i, float tol, float floor);
FirstMax significant_max(const float* x, const float* roots, std::uint64_t len, float root_i, float tol,
                         float floor);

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


}  // namespace pavik_simd_core::rotation
