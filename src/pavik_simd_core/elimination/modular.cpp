/*
 * Reduces whole rows modulo a prime, four entries at a time with reduce_lanes and the last one to
 * three with Modulus::reduce, which gives the same bits. reduce_times picks its path from the
 * processor, while residues_avx2 needs a caller that has already checked for AVX2 and FMA.
 */
#include "pavik_simd_core/elimination/modular.hpp"

namespace pavik_simd_core::elimination {

PAVIK_TARGET_AVX2_FMA void reduce_times_avx2(double* x, std::uint64_t len, double factor, const Modulus& mod) {
  const ModulusLanes m = lanes_of(mod);
  const __m256d f = _mm256_set1_pd(factor);
  std::uint64_t i = 0;
  for (; i + 4 <= len; i += 4) _mm256_storeu_pd(x + i, reduce_lanes(_mm256_mul_pd(_mm256_loadu_pd(x + i), f), m));
  // Residues are signed: modulo 7, a product of 11 has quotient 2 and becomes -3, not 4.
  for (; i < len; ++i) x[i] = mod.reduce(x[i] * factor);
}

void reduce_times(double* x, std::uint64_t len, double factor, const Modulus& mod) {
  if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
    reduce_times_avx2(x, len, factor, mod);
  else
    for (std::uint64_t i = 0; i < len; ++i) x[i] = mod.reduce(x[i] * factor);
}

PAVIK_TARGET_AVX2_FMA void residues_avx2(double* out, const float* in, std::uint64_t len, double unit,
                                         const Modulus& mod) {
  const ModulusLanes m = lanes_of(mod);
  const __m256d u = _mm256_set1_pd(unit);
  std::uint64_t c = 0;
  for (; c + 4 <= len; c += 4)
    _mm256_storeu_pd(out + c, reduce_lanes(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(in + c)), u), m));
  for (; c < len; ++c) out[c] = mod.reduce(in[c] * unit);
}

}  // namespace pavik_simd_core::elimination
