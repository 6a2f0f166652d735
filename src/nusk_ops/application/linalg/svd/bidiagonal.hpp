#pragma once
// Reduction of an m × n matrix (m ≥ n) to upper-bidiagonal form by Householder
// reflections applied alternately from the left and from the right: A = U·B·Vᵀ.
//
// Two forms:
//  - with factors, on a row-major copy: U and V accumulate every reflector. The right
//    applications and the accumulator updates go through `pairwise_dot`, blocks of
//    `dot_slice`, so the bits follow the processor's vector path;
//  - values only, on a column-major copy: each left reflector is generated in place in
//    its contiguous column and both trailing updates are one GEMV plus one rank-1
//    update. The plain GEMV sums in a lane order of its path, so d and e also differ
//    between processors in the last bits.
// Every sum over a matrix dimension, GEMVs included, runs in blocks whose partials are
// combined pairwise (pairwise_sum.hpp), so rounding grows with the logarithm of m.
#include <cstdint>
#include <optional>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::svd {

// U [m, m], B [m, n], V [n, n], all C-contiguous, with A = U·B·Vᵀ. B is exactly +0
// outside its diagonal and first superdiagonal; no sign convention: either band may
// hold negative values.
struct BidiagonalFactors {
  nusk::OwnedArray2 u;
  nusk::OwnedArray2 b;
  nusk::OwnedArray2 v;
};

// The same three matrices as row-major vectors: U (m·m), B (m·n), V (n·n).
struct BidiagonalMatrices {
  std::vector<float> u;
  std::vector<float> b;
  std::vector<float> v;
};

// The two bands of B: d[i] = B(i, i), e[i] = B(i, i+1), e[n−1] = 0; n values each.
struct BidiagonalBands {
  std::vector<float> d;
  std::vector<float> e;
};

// m < n is `ShapeMismatch` { lhs: [m, n], rhs: [n, n] } before anything is copied;
// a NaN or infinity anywhere is `StorageError` "bidiagonalization input contains a
// non-finite value".
nusk::Result<BidiagonalFactors> bidiagonal_decompose(const nusk::ArrayView& a);

// The reduction behind `bidiagonal_decompose`, for a view of m rows and n columns with
// m ≥ n (not checked here). U = H₀·H₁·… and V = G₀·G₁·… in the order the reflectors
// were made, each starting from the identity; reflectors reach them in batches of 16.
nusk::Result<BidiagonalMatrices> bidiagonalize_householder(const nusk::ArrayView& a, std::uint64_t m,
                                                           std::uint64_t n);

// The reduction for callers that need only the first n columns of U: those columns,
// transposed (row i of `ut` is column i of U; n rows), the two bands and V [n, n]
// row-major. Memory O(m·n + n²): no m × m object is made.
//
// A matrix at least twice as tall as wide is first factored A = Q·R and R is reduced:
// then `ut` holds U_Rᵀ (n × n rows) and Q stays as its reflectors (column k of the
// column-major m × n `q_reflectors` from row k on, with `q_beta[k]`, 0 for none), so
// rotations applied to U act on n values per row instead of m; `thin_left_rows` forms
// the m-long rows at the end. Otherwise `ut` rows are m long and the Q fields empty.
struct ThinBidiagonal {
  std::vector<float> ut;
  BidiagonalBands bands;
  std::vector<float> v;
  std::vector<float> q_reflectors;
  std::vector<float> q_beta;
};

// For m < 2n the same reflectors as `bidiagonalize_householder` (so the same bands and
// V), with the left ones accumulated onto the first n columns of the identity instead
// of all m; in the QR-first form the bands and V may differ from that reduction's in
// the last bits. Preconditions and the non-finite error as there.
nusk::Result<ThinBidiagonal> bidiagonalize_thin(const nusk::ArrayView& a, std::uint64_t m, std::uint64_t n);

// The length of the rows of `f.ut`: n in the QR-first form, m otherwise.
inline std::uint64_t thin_row_length(const ThinBidiagonal& f, std::uint64_t m, std::uint64_t n) {
  return f.q_beta.empty() ? m : n;
}

// The n rows of Uᵀ, m values each, after whatever was applied to `f.ut`: `f.ut` itself,
// or in the QR-first form the rows of [U_R; 0]ᵀ·Qᵀ, i.e. U = Q·[U_R; 0]. Consumes `f.ut`
// and Q's reflectors.
std::vector<float> thin_left_rows(ThinBidiagonal& f, std::uint64_t m, std::uint64_t n);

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
