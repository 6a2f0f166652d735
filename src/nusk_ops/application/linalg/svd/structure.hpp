#pragma once
// The structure and grading rules that choose a values-only reduction: where a matrix's
// non-zero entries lie (a band, a periodic band, a triangle in any order of its lines,
// anything else), how far its lines' largest entries spread (graded beyond the rounding of
// its largest line, on one side more than the other, in decreasing order), and the copies
// and transposes that put its lines in the order the reduction keeps.
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::svd {

// Where a matrix's non-zero entries lie: on the diagonal and one band beside it, on both
// bands beside it (counted around the matrix: a tridiagonal band with corner entries, a
// periodic one), on one side of the diagonal (its rows and columns in some order), or
// anywhere else.
enum class Band { bidiagonal, tridiagonal, periodic, triangle, wider };
template <typename T>
Band structure(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows);

struct LineMagnitudes {
  std::vector<float> row_max;  // each row's largest magnitude
  std::vector<float> col_max;  // each column's
  float smallest;              // the smallest non-zero magnitude (infinity for none)
};
// One pass over the column-major copy (m × n), in loops the compiler turns into vector
// maxima and minima: each column's extremes gathered in eight lanes, the rows' maxima
// updated element by element. A NaN takes part in none of them.
LineMagnitudes line_magnitudes(const std::vector<float>& s, std::uint64_t m, std::uint64_t n);

// Whether the matrix is graded beyond the rounding of its largest line: the grading of
// D₁·B·D₂ with D₁ read off the rows' largest magnitudes and D₂ off what the columns then
// span, or the other way round, the smaller of the two, spans more than 2^24. A matrix
// graded on one side by 2^20 (whose lines of the other side, on a band or a triangle,
// span the same 2^20 through their neighbours) counts 20, one graded by 2^20 on each side
// 40. Only a matrix whose two spreads of the lines' largest magnitudes add up to more than
// 2^24 is read again (a Gaussian matrix, the structured families are not).
bool graded_beyond_rounding(const std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            std::span<const float> row_max, std::span<const float> col_max);

// Whether no line's largest magnitude `v` exceeds an earlier line's by more than 2^24: in
// double, a line that large arriving after a smaller one mixes 2^-53 of itself, at most
// 2^-29 of the smaller line, into it, below the f32 rounding of what that line holds.
bool decreasing_within_rounding(std::span<const float> v);

// Whether the rows and the columns are in decreasing order of their largest magnitudes.
bool decreasing(std::span<const float> row_max, std::span<const float> col_max);

// The column-major m × n copy in double with its first `rows` rows and its columns each put
// in decreasing order of their largest magnitudes (`row_max`, `col_max`; equal ones keep
// their order). The rows from `rows` on hold only zeros and stay so.
std::vector<double> copy_in_decreasing_order(const std::vector<float>& s, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t rows, std::span<const float> row_max,
                                             std::span<const float> col_max);

// Whether one side (the rows or the columns) carries more than twice the grading of the
// other.
bool graded_on_one_side(std::span<const float> row_max, std::span<const float> col_max);

// Transposes the leading n × n block of the column-major copy (m rows) in place.
template <typename T>
void transpose_leading_square(std::vector<T>& s, std::uint64_t m, std::uint64_t n);

// Transposes the square column-major copy (n × n) in place when its rows carry more of
// its grading than its columns do.
template <typename T>
void orient_columns_graded(std::vector<T>& s, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::svd
