#pragma once
// Singular values of a real upper-bidiagonal matrix B held in double, each to high
// relative accuracy, by bisection on the inertia of BᵀB − τ·I in the differential form
// of its LDLᵀ factorization (one division a row). Its roundings amount to relative
// changes of a few units of double's rounding in B's entries, so each count is exact for
// a bidiagonal whose every singular value lies within about 4k·2^-53 of B's, relatively,
// however the entries are graded (tiny values too; zero ones come out as 0 or a double
// far below f32's range).
//
// Each value's bracket is narrowed until its ends lie within 2^-32 of each other,
// relatively (or, for a value wanted in f32, until both ends round to the same float):
// about 40 counts of O(k) a value, fewer where values share a bracket (a count answers for
// every value whose bracket holds its point) or settle in f32, the counts run side by side
// in vector lanes. B is split where a superdiagonal entry is exactly zero, each block
// counted alone (a block of one row is its entry's magnitude). Plain scalar arithmetic, the
// same bits on every processor.
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::svd {

// The k = d.size() singular values in increasing order; e holds at least k − 1 values (any
// further ones are not read). A non-finite d or e among those read stops.
std::vector<double> bidiagonal_values_bisection(std::span<const double> d, std::span<const double> e);

// The same values times 2^-exponent, each rounded once into f32 (+inf beyond the range,
// subnormal or zero below it): the rounding of bidiagonal_values_bisection's value, bit for
// bit, from the counts that settle it.
std::vector<float> bidiagonal_values_f32(std::span<const double> d, std::span<const double> e, std::int32_t exponent);

}  // namespace nusk_ops::application::linalg::svd
