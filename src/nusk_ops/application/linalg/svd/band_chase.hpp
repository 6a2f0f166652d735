#pragma once
// The bidiagonal of a tridiagonal band in double by plane rotations that stay in the band.
#include <cstdint>
#include <vector>

namespace nusk_ops::application::linalg::svd {

// The bidiagonal of a tridiagonal band (the column-major copy's first `rows` ≤ n + 1 rows)
// by plane rotations, each touching a few entries, so the band costs O(n²) rather than a
// dense reduction's O(n³): rotations of neighbouring rows first take out the subdiagonal
// (R upper triangular with two superdiagonals); then for each row the entry two right of
// its diagonal goes by a rotation of the two columns before it, whose bulge below the
// diagonal goes by a rotation of the two rows, whose bulge three right of the diagonal goes
// the same way down the band. A rotation's rounding lies within 2^-53 of each line it
// makes, on the side it mixes (rows from the left, columns from the right), so lines
// graded in decreasing order keep their small values as the Householder steps do. The
// rotations never leave the band and its two bulges, so only they are touched.
void chase_tridiagonal(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                       std::vector<double>& d, std::vector<double>& e);

}  // namespace nusk_ops::application::linalg::svd
