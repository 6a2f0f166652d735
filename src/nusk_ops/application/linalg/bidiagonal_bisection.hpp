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
// relatively: about 50 counts of O(k) a value, the values' counts run side by side in
// vector lanes (at order 1000 about half of what f32's QR iteration on the same bands
// costs). Plain scalar arithmetic, the same bits on every processor.
#include <span>
#include <vector>

namespace nusk_ops::application::linalg {

// The k = d.size() singular values in increasing order; e holds at least k − 1 values (any
// further ones are not read). A non-finite d or e among those read stops.
std::vector<double> bidiagonal_values_bisection(std::span<const double> d, std::span<const double> e);

}  // namespace nusk_ops::application::linalg
