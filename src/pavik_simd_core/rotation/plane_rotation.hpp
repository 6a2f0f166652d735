#pragma once
// A plane rotation of two rows in the form that keeps its small changes:
//   x′ = x − s·(y + ρ·x),  y′ = y + s·(x − ρ·y),  ρ = s/(1 + c) = tan(θ/2),
// which is c·x − s·y and c·y + s·x in exact arithmetic. For a small angle c rounds
// to 1 while c² + s² exceeds 1 by s²; here the second-order term ρ·s stays in the
// update, so thousands of rotations of one vector do not drift its norm.
//
// AVX-512F, AVX2 and portable code; `rotate_pair` chooses by the processor's path
// (pavik_simd_core::simd_path). Every path makes the same rounded products and sums in
// the same order (no fused multiply-add), so the results do not depend on the path.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::rotation {

PAVIK_TARGET_AVX512 void rotate_pair_avx512(float* x, float* y, std::uint64_t len, float s, float rho);
PAVIK_TARGET_AVX2_FMA void rotate_pair_avx2(float* x, float* y, std::uint64_t len, float s, float rho);
void rotate_pair_portable(float* x, float* y, std::uint64_t len, float s, float rho);

// Entries 0 … len − 1 of the two rows.
void rotate_pair(float* x, float* y, std::uint64_t len, float s, float rho);

// The same with an angle per entry: x[j] and y[j] turned by (s[j], rho[j]).
PAVIK_TARGET_AVX512 void rotate_pairs_avx512(float* x, float* y, std::uint64_t len, const float* s, const float* rho);
PAVIK_TARGET_AVX2_FMA void rotate_pairs_avx2(float* x, float* y, std::uint64_t len, const float* s, const float* rho);
void rotate_pairs_portable(float* x, float* y, std::uint64_t len, const float* s, const float* rho);
void rotate_pairs(float* x, float* y, std::uint64_t len, const float* s, const float* rho);

}  // namespace pavik_simd_core::rotation
