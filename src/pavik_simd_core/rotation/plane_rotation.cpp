#include "pavik_simd_core/rotation/plane_rotation.hpp"

namespace pavik_simd_core::rotation {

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

}  // namespace pavik_simd_core::rotation
