#pragma once
// The values-only reduction of an m × n matrix (m ≥ n) to bidiagonal form, on a column-major
// copy: the structure and grading rules (structure.hpp) choose between the f32 reduction
// step by step (values_reduction.hpp), a QR step with column pivoting first (pivoted_qr.hpp),
// the reduction in double in panels (panel_reduction.hpp) and the rotation chase of a
// tridiagonal band (band_chase.hpp). The plain GEMV sums in a lane order of its path, so d
// and e differ between processors in the last bits; every sum over a matrix dimension runs
// in blocks whose partials are combined pairwise (pairwise_sum.hpp).
#include <cstdint>
#include <optional>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/svd/bidiagonal.hpp"

namespace nusk_ops::application::linalg::svd {

// `ShapeMismatch` { lhs: [m, n], rhs: [n, n] } for m < n, else the bands of
// `bidiagonalize_colmajor`.
nusk::Result<BidiagonalBands> bidiagonalize_colmajor_checked(const nusk::ArrayView& a);

// The bands of a values-only reduction, in one of two forms:
//  - `wide` empty: `bands` are those of 2^exponent·A in f32. The copy is raised by a power
//    of two so that a graded matrix's small products stay normal; the caller scales what
//    it derives from the bands back by 2^-exponent;
//  - `wide` set: the bands of A itself in double, for a band (also with corner entries, or
//    periodic) or a triangle (its lines in any order) graded beyond the rounding of its
//    largest entry (D₁·B·D₂ read off the lines' largest entries spanning more than 2^24).
//    There the reduction runs in double: its rounding, some 2^29 below the data's, cannot
//    reach the small values the grading holds, whatever order the lines come in.
struct WideBands {
  std::vector<double> d;
  std::vector<double> e;
};
struct ValuesBands {
  BidiagonalBands bands;
  std::int32_t exponent = 0;
  std::optional<WideBands> wide;
};

// The values-only reduction of a view with m ≥ n (stops otherwise), on a column-major
// copy. When no non-zero entry lies below 2^-100 its f32 rank-1 updates flush results
// below 2^-126 to zero (so rounding residue ends in exact zeros); everything else is
// gradual arithmetic. Rows below the last non-zero one are left out. A graded tridiagonal
// band in decreasing order is reduced by rotations that stay in the band; one out of that
// order or periodic, and any other graded band or triangle graded mostly on one side out
// of order, is first brought to a triangle by two QR steps with column pivoting; a dense
// matrix graded mostly on one side out of order by one. No finiteness test: a non-finite
// entry makes the bands it reaches non-finite. A view whose element offsets cannot be
// computed stops with "in bounds". With `in_double` every matrix is reduced in double,
// whatever its pattern and grading: a caller whose matrix cannot be scaled into the f32
// window without losing entries below the normal range passes it unscaled (double holds
// the squares of every f32 value).
ValuesBands bidiagonalize_values(const nusk::ArrayView& a, bool in_double = false);

// The double reduction `bidiagonalize_values` runs on a matrix it reduces in double, on the
// column-major m × n copy `s` (m ≥ n) as it stands (no QR steps first, nothing left out as
// negligible but exact zeros), its trailing block brought up to date every `panel` steps (1:
// after each step, the unblocked reduction). The bands, for comparing panel widths.
WideBands bidiagonal_bands_in_double(std::vector<double> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel);

// The f32 path of a dense graded matrix on the column-major m × n copy `s` (m ≥ n): QR with
// column pivoting, then the f32 reduction of R, each with its trailing block brought up to
// date every `panel` steps (1: after each step), nothing left out as negligible. The bands,
// for comparing panel widths.
BidiagonalBands pivoted_qr_bands_in_f32(std::vector<float> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel);

// The same reduction's bands of A in f32 (the double ones rounded).
BidiagonalBands bidiagonalize_colmajor(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::svd
