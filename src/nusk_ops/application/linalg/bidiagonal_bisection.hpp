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
// relatively: some 19 counts of O(k) a value when the caller's estimate holds it to
// 2^-16, about 50 without one. Plain scalar arithmetic, the same bits on every processor.
#include <span>
#include <vector>

namespace nusk_ops::application::linalg {

// The k = d.size() singular values in increasing order; e holds at least k − 1 values (any
// further ones are not read). A non-finite d or e among those read stops. `estimates`, when
// of k values, holds approximations of the values in increasing order (a wrong one costs
// counts, never accuracy); otherwise it is not used.
std::vector<double> bidiagonal_values_bisection(std::span<const double> d, std::span<const double> e,
                                                std::span<const double> estimates);

}  // namespace nusk_ops::application::linalg
