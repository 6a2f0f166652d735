#pragma once
// A determinant decided in extended precision, for det's answers beyond the f32 range:
// there the f32 elimination's sign is only as good as κ·n·2^-24 < 1 lets it be, and its
// ±inf or ±0 says nothing more. Both backends ask this one function with the same f32
// entries, so they give the same bits.
#include <cstdint>
#include <optional>
#include <span>

namespace nusk_ops::application::linalg {

// The determinant of the n × n finite row-major matrix `a`, by Gaussian elimination with
// row pivoting on the rows scaled by powers of two to a largest magnitude in [1, 2), the
// product of the pivots carried as mantissa · 2^exponent, rounded once into f32: ±inf
// beyond the range, subnormal or ±0 below it. The elimination runs in double, and its
// doubtful part again in long double (a 64-bit significand) when a pivot falls below
// 2^-36 of its column's scale (cancellation) or to zero, or κ₁ is past double's reach:
// where the doubt lies in the last few columns only, the Schur complement of those is
// formed in long double on the double factors (refined), otherwise the whole elimination
// is done again. +0 for a zero row, or when the double elimination meets an exactly zero
// pivot with every step before it exact (the matrix is singular). Nothing when the long
// double elimination meets an exactly zero pivot.
std::optional<float> extended_determinant(std::span<const float> a, std::uint64_t n);

}  // namespace nusk_ops::application::linalg
