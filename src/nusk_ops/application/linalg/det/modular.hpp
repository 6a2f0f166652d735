#pragma once
// Elimination modulo primes: a proof of non-singularity, or a probabilistic one of
// singularity, for any f32 matrix. Each row scaled by its own power of two to integers
// (exact, and it multiplies the determinant by a power of two) is an integer matrix A;
// over ℚ it is singular exactly when det A = 0, and then det A ≡ 0 modulo every prime;
// det A ≢ 0 modulo one prime proves it non-singular.
//
// The eliminations themselves, by panels whose trailing updates run through the row kernels
// of pavik_simd_core, reduced modulo the prime once a panel.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::det {

// The rows of `a` as integers: each row times unit[r] = 2^-low, low the exponent of its least
// significant non-zero bit, holds integers (exact in double, f32 rows spanning at most 277
// bits), whose determinant is a power of two times A's; span[r] is the bit count of the
// row's largest integer (0 for a zero row, which stays zero).
struct IntegerRows {
  std::vector<double> unit;
  std::vector<int> span;
};

IntegerRows integer_rows(std::span<const float> a, std::uint64_t n);

// The n² doubles of an elimination modulo a prime, left as they come: every entry is
// written before it is read, and zeroing them would cost a pass over the matrix. One serves
// every prime a thread eliminates in turn (each fresh matrix costs its pages' faults again).
using Scratch = std::unique_ptr<double[]>;

Scratch modular_scratch(std::uint64_t n);

// rank_modulo_prime of the integer rows `integers` of `a`, in the scratch `w` (n² doubles).
// Nothing once `stop` is set, which is looked at before every panel's update by each
// earlier one.
std::optional<std::uint64_t> rank_of_integers_modulo(std::span<const float> a, const IntegerRows& integers,
                                                     std::uint64_t n, std::uint32_t prime, bool whole, double* w,
                                                     const std::atomic<bool>* stop = nullptr);

}  // namespace nusk_ops::application::linalg::det
