#pragma once
// A determinant decided in extended precision, for det's answers beyond the f32 range:
// there the f32 elimination's sign is only as good as κ·n·2^-24 < 1 lets it be, and its
// ±inf or ±0 says nothing more. Both backends ask this one function with the same f32
// entries, so they give the same bits.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nusk_ops::application::linalg::det {

// The determinant of the n × n finite row-major matrix `a`, by Gaussian elimination with
// row pivoting on the rows scaled by powers of two to a largest magnitude in [1, 2), the
// product of the pivots carried as mantissa · 2^exponent, rounded once into f32: ±inf
// beyond the range, subnormal or ±0 below it. The elimination runs in double; its sign is
// in doubt when a pivot falls below 2^-36 of its column's scale (cancellation) or to zero,
// or κ₁ is past double's reach. Then the determinant is sought exactly first: +0 for a
// zero row or an elimination that meets an exactly zero pivot with every step before it
// exact, and the exact value where a fraction-free elimination keeps its minors within
// 62 bits. Otherwise the doubtful part runs again in long double (a 64-bit significand):
// where the doubt lies in the last n/16 columns, the Schur complement of those is formed
// on the double factors (refined); where it lies in more, and their Schur complement
// times one vector of signs is rounding only, the double answer stands; otherwise the
// whole elimination is done again. Before that long double work, the elimination modulo
// a few primes drawn by a seed from the matrix's bits gives +0 where every prime finds the
// matrix singular: a proof up to a chance below 2^-24 that a non-singular matrix is taken
// for singular. Nothing when the long double elimination meets an exactly zero pivot.
// The eliminations modulo primes run side by side where the processor has cores for them.
// They may have started before the call (`early`); `suspect_singular` (the caller's own
// elimination met a pivot at the level of its rounding) starts them for integer data
// beside the double elimination rather than after it. Neither changes the answer.
class SingularityProof;
std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n,
                                          SingularityProof* early = nullptr, bool suspect_singular = false);

// The eliminations modulo primes for extended_determinant(a, n, this), started before the
// caller's own f32 elimination, whose answer may not need them: where `a` is integer data
// (each row, scaled by a power of two, integers below 2^24: where exact singularity is met)
// of order 512 or more, a processor is spare, and the eliminations' scratch (8·n² bytes)
// stays within the 256 MB concurrent eliminations may hold, a thread of its own draws the
// primes and eliminates modulo them one after another. A non-singular matrix costs that
// thread one elimination, a singular one each prime's. Destroyed unused, it stops the
// thread and joins it. `a` must stay as it is while this lives.
class SingularityProof {
 public:
  SingularityProof(std::span<const float> a, std::uint64_t n);
  SingularityProof(const SingularityProof&) = delete;
  SingularityProof& operator=(const SingularityProof&) = delete;
  ~SingularityProof();

 private:
  friend std::optional<float> extended_determinant(std::span<const float>, std::uint64_t, SingularityProof*, bool);
  class State;
  std::unique_ptr<State> state_;
};

// The rank modulo `prime` (odd, below 2^23) of the n × n f32 matrix `a`, each row scaled
// by a power of two to integers, by a blocked elimination with row pivoting. With `whole`
// false it stops at the first column without a non-zero pivot and gives the number of
// pivots before it: n exactly when det ≢ 0 modulo `prime`.
std::uint64_t rank_modulo_prime(std::span<const float> a, std::uint64_t n, std::uint32_t prime, bool whole);

}  // namespace nusk_ops::application::linalg::det
