/*
 * Applies plane rotations in place to two float arrays: with a and b the old entries, x gets a -
 * s(b + rho*a) and y gets b + s(a - rho*b). If s and c are a sine and cosine and rho = s/(1+c),
 * then 1 - s*rho = c, and these are the usual c*a - s*b and s*a + c*b. rotate_pair uses one s and
 * rho for the whole length, rotate_pairs its own for each index, and both choose a kernel by
 * processor. The arrays x and y must not overlap, since the vector kernels load several entries
 * before they store.
 */
#include "pavik_simd_core/rotation/plane_rotation.hpp"

namespace pavik_simd_core::rotation {

PAVIK_TARGET_AVX512 void rotate_pair_avx512(float* x, float* y, std::uint64_t len, float s, float rho) {
  const __m512 vs = _mm512_set1_ps(s);
  const __m512 vr = _mm512_set1_ps(rho);
  // Both results come from the old a and b. The lambda repeats the target attribute because it is
  // a function of its own and does not take it over from the enclosing one.
  const auto step = [&](__m512 a, __m512 b, __m512& xa, __m512& yb) PAVIK_TARGET_AVX512 {
    xa = _mm512_sub_ps(a, _mm512_mul_ps(vs, _mm512_add_ps(b, _mm512_mul_ps(vr, a))));
    yb = _mm512_add_ps(b, _mm512_mul_ps(vs, _mm512_sub_ps(a, _mm512_mul_ps(vr, b))));
  };
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) {
    __m512 xa, yb;
    step(_mm512_loadu_ps(x + j), _mm512_loadu_ps(y + j), xa, yb);
    _mm512_storeu_ps(x + j, xa);
    _mm512_storeu_ps(y + j, yb);
  }
  // For a length of 20, one full step leaves four entries. Masked loads do not touch memory beyond
  // `len` and put zeros in the spare lanes, and masked stores leave that memory as it was.
  if (j < len) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    __m512 xa, yb;
    step(_mm512_maskz_loadu_ps(m, x + j), _mm512_maskz_loadu_ps(m, y + j), xa, yb);
    _mm512_mask_storeu_ps(x + j, m, xa);
    _mm512_mask_storeu_ps(y + j, m, yb);
  }
}

PAVIK_TARGET_AVX2_FMA void rotate_pair_avx2(float* x, float* y, std::uint64_t len, float s, float rho) {
  const __m256 vs = _mm256_set1_ps(s);
  const __m256 vr = _mm256_set1_ps(rho);
  const auto step = [&](__m256 a, __m256 b, __m256& xa, __m256& yb) PAVIK_TARGET_AVX2_FMA {
    xa = _mm256_sub_ps(a, _mm256_mul_ps(vs, _mm256_add_ps(b, _mm256_mul_ps(vr, a))));
    yb = _mm256_add_ps(b, _mm256_mul_ps(vs, _mm256_sub_ps(a, _mm256_mul_ps(vr, b))));
  };
  std::uint64_t j = 0;
  for (; j + 8 <= len; j += 8) {
    __m256 xa, yb;
    step(_mm256_loadu_ps(x + j), _mm256_loadu_ps(y + j), xa, yb);
    _mm256_storeu_ps(x + j, xa);
    _mm256_storeu_ps(y + j, yb);
  }
  if (j < len) {
    // AVX2 has no mask registers, so the mask is an integer vector whose top bit in each lane
    // selects that lane.
    const __m256i m = pavik_simd_core::lane_mask_8(len - j);
    __m256 xa, yb;
    step(_mm256_maskload_ps(x + j, m), _mm256_maskload_ps(y + j, m), xa, yb);
    _mm256_maskstore_ps(x + j, m, xa);
    _mm256_maskstore_ps(y + j, m, yb);
  }
}

void rotate_pair_portable(float* x, float* y, std::uint64_t len, float s, float rho) {
  for (std::uint64_t j = 0; j < len; ++j) {
    // Both old values are read first, because the new y needs the old x. With s = 0.6, rho = 1/3,
    // a = 3 and b = 4, x becomes 3 - 0.6 * 5 = 0 and y becomes 4 + 0.6 * 5/3 = 5.
    const float a = x[j];
    const float b = y[j];
    x[j] = a - s * (b + rho * a);
    y[j] = b + s * (a - rho * b);
  }
}

void rotate_pair(float* x, float* y, std::uint64_t len, float s, float rho) {
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return rotate_pair_avx512(x, y, len, s, rho);
    case pavik_simd_core::SimdPath::avx2_fma: return rotate_pair_avx2(x, y, len, s, rho);
    // Leaves the switch for the call below, which thus also serves a path without a case of its
    // own.
    case pavik_simd_core::SimdPath::portable: break;
  }
  rotate_pair_portable(x, y, len, s, rho);
}

PAVIK_TARGET_AVX512 void rotate_pairs_avx512(float* x, float* y, std::uint64_t len, const float* s,
                                             const float* rho) {
  // One masked loop covers full and partial steps, so lane_mask_16 is also called with more than
  // sixteen entries left and must then select all lanes.
  for (std::uint64_t j = 0; j < len; j += 16) {
    const __mmask16 m = pavik_simd_core::lane_mask_16(len - j);
    const __m512 a = _mm512_maskz_loadu_ps(m, x + j);
    const __m512 b = _mm512_maskz_loadu_ps(m, y + j);
    const __m512 vs = _mm512_maskz_loadu_ps(m, s + j);
    const __m512 vr = _mm512_maskz_loadu_ps(m, rho + j);
    // a and b are already in registers, so storing x first does not disturb the new y.
    _mm512_mask_storeu_ps(x + j, m, _mm512_sub_ps(a, _mm512_mul_ps(vs, _mm512_add_ps(b, _mm512_mul_ps(vr, a)))));
    _mm512_mask_storeu_ps(y + j, m, _mm512_add_ps(b, _mm512_mul_ps(vs, _mm512_sub_ps(a, _mm512_mul_ps(vr, b)))));
  }
}

PAVIK_TARGET_AVX2_FMA void rotate_pairs_avx2(float* x, float* y, std::uint64_t len, const float* s,
                                             const float* rho) {
  // Takes vs and vr as arguments, unlike the step in rotate_pair_avx2, because they change with
  // each group of eight.
  const auto step = [](__m256 a, __m256 b, __m256 vs, __m256 vr, __m256& xa, __m256& yb) PAVIK_TARGET_AVX2_FMA {
    xa = _mm256_sub_ps(a, _mm256_mul_ps(vs, _mm256_add_ps(b, _mm256_mul_ps(vr, a))));
    yb = _mm256_add_ps(b, _mm256_mul_ps(vs, _mm256_sub_ps(a, _mm256_mul_ps(vr, b))));
  };
  std::uint64_t j = 0;
  for (; j + 8 <= len; j += 8) {
    __m256 xa, yb;
    step(_mm256_loadu_ps(x + j), _mm256_loadu_ps(y + j), _mm256_loadu_ps(s + j), _mm256_loadu_ps(rho + j), xa, yb);
    _mm256_storeu_ps(x + j, xa);
    _mm256_storeu_ps(y + j, yb);
  }
  if (j < len) {
    const __m256i m = pavik_simd_core::lane_mask_8(len - j);
    __m256 xa, yb;
    // s and rho are masked as well, since they too need hold only `len` entries.
    step(_mm256_maskload_ps(x + j, m), _mm256_maskload_ps(y + j, m), _mm256_maskload_ps(s + j, m),
         _mm256_maskload_ps(rho + j, m), xa, yb);
    _mm256_maskstore_ps(x + j, m, xa);
    _mm256_maskstore_ps(y + j, m, yb);
  }
}

void rotate_pairs_portable(float* x, float* y, std::uint64_t len, const float* s, const float* rho) {
  for (std::uint64_t j = 0; j < len; ++j) {
    const float a = x[j];
    const float b = y[j];
    // For finite values an index with s[j] = 0 keeps its pair, so pairs that need no rotation can
    // stand among others.
    x[j] = a - s[j] * (b + rho[j] * a);
    y[j] = b + s[j] * (a - rho[j] * b);
  }
}

// The path is looked up once for each call, outside the loops over the entries.
void rotate_pairs(float* x, float* y, std::uint64_t len, const float* s, const float* rho) {
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return rotate_pairs_avx512(x, y, len, s, rho);
    case pavik_simd_core::SimdPath::avx2_fma: return rotate_pairs_avx2(x, y, len, s, rho);
    case pavik_simd_core::SimdPath::portable: break;
  }
  rotate_pairs_portable(x, y, len, s, rho);
}

}  // namespace pavik_simd_core::rotation
