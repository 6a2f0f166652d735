#pragma once
// Reduction of an m × n matrix (m ≥ n) to upper-bidiagonal form by Householder
// reflections applied alternately from the left and from the right, A = U·B·Vᵀ, with
// factors, on a row-major copy: U and V accumulate every reflector. The right applications
// and the accumulator updates go through `pairwise_dot`, blocks of `dot_slice`, so the bits
// follow the processor's vector path. Every sum over a matrix dimension runs in blocks whose
// partials are combined pairwise (pairwise_sum.hpp), so rounding grows with the logarithm of
// m. The values-only reduction is in bidiagonal_values.hpp.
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

// s[j·m + i] = A(i, j), for the reductions on a column-major copy. A view whose element
// offsets cannot be computed stops with "in bounds".
std::vector<float> column_major_copy(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::svd
