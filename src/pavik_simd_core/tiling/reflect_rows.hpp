#pragma once
// The right updates of a chain of bulge reflectors of order 2 or 3, owed by a double-shift
// QR sweep, applied to a matrix held transposed, for AVX-512F, AVX2 with FMA and portable
// code; `reflect_rows` chooses by the processor's path (pavik_simd_core::simd_path). A
// `Reflector` record holds `k`, the first of its rows, and `g` with the reflector's `order`,
// `v1`, `v2` and `tau` (v = (1, v1, v2), G = I − tau·v·vᵀ). Templates in the header, so
// that they take the iteration's own records as they are.
//
// Reflector k works on rows k … k+order−1 (rows `ld` apart, the first of them row `base`)
// across columns 0 … width−1, the reflectors in their order for every column, with the same
// operations per element. Columns go in chunks so that a chunk's rows stay in cache through
// the whole chain.
#include <algorithm>
#include <cstdint>
#include <span>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

inline constexpr std::uint64_t kChainChunk = 256;

template <typename Reflector>
PAVIK_TARGET_AVX512 void reflect_rows_avx512(float* a, std::uint64_t ld, std::uint64_t base, std::uint64_t width,
                                             std::span<const Reflector> chain) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 one = _mm512_set1_ps(1.0f);
  for (std::uint64_t c0 = 0; c0 < width; c0 += kChainChunk) {
    const std::uint64_t c1 = std::min(width, c0 + kChainChunk);
    for (const Reflector& r : chain) {
      float* x0 = a + (r.k - base) * ld;
      float* x1 = x0 + ld;
      float* x2 = x1 + ld;
      const bool three = r.g.order == 3;
      const __m512 v1 = _mm512_set1_ps(r.g.v1);
      const __m512 v2 = _mm512_set1_ps(r.g.v2);
      const __m512 tau = _mm512_set1_ps(r.g.tau);
      for (std::uint64_t j = c0; j < c1; j += 16) {
        const __mmask16 m = pavik_simd_core::lane_mask_16(c1 - j);
        const __m512 a0 = _mm512_maskz_loadu_ps(m, x0 + j);
        const __m512 a1 = _mm512_maskz_loadu_ps(m, x1 + j);
        __m512 p = _mm512_add_ps(_mm512_add_ps(zero, _mm512_mul_ps(one, a0)), _mm512_mul_ps(v1, a1));
        __m512 a2 = zero;
        if (three) {
          a2 = _mm512_maskz_loadu_ps(m, x2 + j);
          p = _mm512_add_ps(p, _mm512_mul_ps(v2, a2));
        }
        p = _mm512_mul_ps(p, tau);
        _mm512_mask_storeu_ps(x0 + j, m, _mm512_sub_ps(a0, _mm512_mul_ps(one, p)));
        _mm512_mask_storeu_ps(x1 + j, m, _mm512_sub_ps(a1, _mm512_mul_ps(v1, p)));
        if (three) _mm512_mask_storeu_ps(x2 + j, m, _mm512_sub_ps(a2, _mm512_mul_ps(v2, p)));
      }
    }
  }
}

template <typename Reflector>
PAVIK_TARGET_AVX2_FMA void reflect_rows_avx2(float* a, std::uint64_t ld, std::uint64_t base, std::uint64_t width,
                                             std::span<const Reflector> chain) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f);
  for (std::uint64_t c0 = 0; c0 < width; c0 += kChainChunk) {
    const std::uint64_t c1 = std::min(width, c0 + kChainChunk);
    for (const Reflector& r : chain) {
      float* x0 = a + (r.k - base) * ld;
      float* x1 = x0 + ld;
      float* x2 = x1 + ld;
      const bool three = r.g.order == 3;
      const __m256 v1 = _mm256_set1_ps(r.g.v1);
      const __m256 v2 = _mm256_set1_ps(r.g.v2);
      const __m256 tau = _mm256_set1_ps(r.g.tau);
      for (std::uint64_t j = c0; j < c1; j += 8) {
        const __m256i m = pavik_simd_core::lane_mask_8(c1 - j);
        const __m256 a0 = _mm256_maskload_ps(x0 + j, m);
        const __m256 a1 = _mm256_maskload_ps(x1 + j, m);
        __m256 p = _mm256_add_ps(_mm256_add_ps(zero, _mm256_mul_ps(one, a0)), _mm256_mul_ps(v1, a1));
        __m256 a2 = zero;
        if (three) {
          a2 = _mm256_maskload_ps(x2 + j, m);
          p = _mm256_add_ps(p, _mm256_mul_ps(v2, a2));
        }
        p = _mm256_mul_ps(p, tau);
        _mm256_maskstore_ps(x0 + j, m, _mm256_sub_ps(a0, _mm256_mul_ps(one, p)));
        _mm256_maskstore_ps(x1 + j, m, _mm256_sub_ps(a1, _mm256_mul_ps(v1, p)));
        if (three) _mm256_maskstore_ps(x2 + j, m, _mm256_sub_ps(a2, _mm256_mul_ps(v2, p)));
      }
    }
  }
}

template <typename Reflector>
void reflect_rows(float* a, std::uint64_t ld, std::uint64_t base, std::uint64_t width,
                  std::span<const Reflector> chain) {
  if (width == 0 || chain.empty()) return;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return reflect_rows_avx512<Reflector>(a, ld, base, width, chain);
    case pavik_simd_core::SimdPath::avx2_fma: return reflect_rows_avx2<Reflector>(a, ld, base, width, chain);
    case pavik_simd_core::SimdPath::portable: break;
  }
  const float v0 = 1.0f;
  for (std::uint64_t c0 = 0; c0 < width; c0 += kChainChunk) {
    const std::uint64_t c1 = std::min(width, c0 + kChainChunk);
    for (const Reflector& r : chain) {
      float* x0 = a + (r.k - base) * ld;
      float* x1 = x0 + ld;
      float* x2 = x1 + ld;
      const auto& g = r.g;
      for (std::uint64_t j = c0; j < c1; ++j) {
        float p = (0.0f + v0 * x0[j]) + g.v1 * x1[j];
        if (g.order == 3) p = p + g.v2 * x2[j];
        p = p * g.tau;
        x0[j] = x0[j] - v0 * p;
        x1[j] = x1[j] - g.v1 * p;
        if (g.order == 3) x2[j] = x2[j] - g.v2 * p;
      }
    }
  }
}

}  // namespace pavik_simd_core::tiling
