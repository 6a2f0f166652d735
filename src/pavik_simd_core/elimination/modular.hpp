#pragma once
// Arithmetic modulo a prime below 2^23 on residues held as doubles, for eliminations modulo
// primes: the reduction of one value, the same on four lanes (AVX2 with FMA), and the
// reductions of whole rows. The caller reads the processor's path
// (pavik_simd_core::simd_path) where it calls a kernel of one path; `reduce_times` chooses
// by itself. Every path gives the same bits.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::elimination {

// The residues of one prime, kept as doubles of magnitude at most p/2 + 4.
struct Modulus {
  double p;
  double inverse;  // 1/p rounded
  explicit Modulus(std::uint32_t prime) : p(prime), inverse(1.0 / prime) {}
  // x − p·round(x/p) for an integer |x| < 2^51: x·(1/p) is within 2^-22 of x/p, so the
  // quotient (rounded to an integer by adding and taking away 1.5·2^52) is off from the
  // nearest by at most one, only where x/p lies within that of a half-integer; q·p and the
  // difference are exact. The result lies within p/2 + 4, and is 0 exactly for a multiple
  // of p. Plain products and sums, so that the loops over rows run in the vector unit.
  double reduce(double x) const {
    constexpr double kRound = 0x1.8p52;
    const double q = (x * inverse + kRound) - kRound;
    return x - q * p;
  }
};

// Modulus::reduce on four lanes: q·p and the difference are exact, so one rounding or two
// give the same.
struct ModulusLanes {
  __m256d inverse, p, round;
};

PAVIK_TARGET_AVX2_FMA inline ModulusLanes lanes_of(const Modulus& mod) {
  return {_mm256_set1_pd(mod.inverse), _mm256_set1_pd(mod.p), _mm256_set1_pd(0x1.8p52)};
}

PAVIK_TARGET_AVX2_FMA inline __m256d reduce_lanes(__m256d x, const ModulusLanes& mod) {
  const __m256d q = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(x, mod.inverse), mod.round), mod.round);
  return _mm256_fnmadd_pd(q, mod.p, x);
}

// x[i] ← the residue of x[i]·factor for i in [0, len), each x[i]·factor an integer below
// 2^51 in magnitude (a residue times a residue, or an entry and its updates).
PAVIK_TARGET_AVX2_FMA void reduce_times_avx2(double* x, std::uint64_t len, double factor, const Modulus& mod);

// reduce_times_avx2 where the processor has AVX2 and FMA, the same scalar steps otherwise.
void reduce_times(double* x, std::uint64_t len, double factor, const Modulus& mod);

// out[c] ← the residue of in[c]·unit for c in [0, len), each product an integer below 2^51 in
// magnitude.
PAVIK_TARGET_AVX2_FMA void residues_avx2(double* out, const float* in, std::uint64_t len, double unit,
                                         const Modulus& mod);

}  // namespace pavik_simd_core::elimination
