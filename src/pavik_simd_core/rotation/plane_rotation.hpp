#pragma once
// A plane rotation of two rows, x′ = c·x − s·y and y′ = c·y + s·x, for AVX-512F, AVX2
// with FMA and portable code; `rotate_row_pair` chooses by the processor's path
// (pavik_simd_core::simd_path). Rounded products, then one rounded sum, on every path:
// the lanes only decide how many entries one instruction covers.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::rotation {

// (c·a − s·b, c·b + s·a) lane by lane.
struct Rotated {
  __m512 x;
  __m512 y;
};

PAVIK_TARGET_AVX512 inline Rotated rotated(__m512 vc, __m512 vs, __m512 a, __m512 b) {
  return {_mm512_sub_ps(_mm512_mul_ps(vc, a), _mm512_mul_ps(vs, b)),
          _mm512_add_ps(_mm512_mul_ps(vc, b), _mm512_mul_ps(vs, a))};
}

PAVIK_TARGET_AVX512 void rotate_row_pair_avx512(float* x, float* y, std::uint64_t len, float c, float s);
PAVIK_TARGET_AVX2_FMA void rotate_row_pair_avx2(float* x, float* y, std::uint64_t len, float c, float s);
// Entries from … to − 1 of the two rows.
void rotate_row_pair(float* x, float* y, std::uint64_t from, std::uint64_t to, float c, float s);

}  // namespace pavik_simd_core::rotation
