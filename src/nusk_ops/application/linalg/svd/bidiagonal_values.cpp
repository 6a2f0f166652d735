#include "nusk_ops/application/linalg/svd/bidiagonal_values.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/application/linalg/svd/band_chase.hpp"
#include "nusk_ops/application/linalg/svd/panel_reduction.hpp"
#include "nusk_ops/application/linalg/svd/pivoted_qr.hpp"
#include "nusk_ops/application/linalg/svd/reduction_steps.hpp"
#include "nusk_ops/application/linalg/svd/structure.hpp"
#include "nusk_ops/application/linalg/svd/values_reduction.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

// The values-only reduction flushes its trailing updates only when no non-zero entry
// lies below this.
constexpr float kFlushFloor = 0x1p-100f;
// The values-only reduction raises its copy until its smallest square over its largest
// entry is at least 2^kRaisedFloor (as far as the range allows).
constexpr std::int32_t kRaisedFloor = -100;
// The values-only reduction stops where every entry it has still to reduce (a row's part
// right of its diagonal and the rows below) lies at or below 2^kNegligibleExponent of the
// smallest non-zero entry of the data.
constexpr std::int32_t kNegligibleExponent = -53;

// The reduction of a graded band or triangle (in double) or a graded dense matrix (in
// f32). One whose rows or columns are out of decreasing order (increasing, saw-tooth,
// shuffled: `in_order` false) is first brought to a triangle by QR with column pivoting,
// A·P = Q·R, and Rᵀ once more, Rᵀ·P₂ = Q₂·R₂; the alternating reduction then runs on R₂.
// It takes each left reflector's column as the previous right reflector left it, a
// combination of the columns weighted by one row's entries; where that row's entries do
// not follow its columns' scales, a column far larger than the rest arrives late and its
// reflectors mix its rounding into the small rows and columns already reduced (a band
// graded in saw-tooth to 2^-149 lost its small values entirely, a shuffled triangle some
// of them). Column pivoting takes the largest remaining column first at each step; the
// rows of R then fall with its diagonal, and the second QR, pivoting the columns of Rᵀ
// (R's rows), leaves R₂ graded in decreasing order on both sides, the order the
// alternating reduction keeps. A square matrix whose rows carry more of the grading than
// its columns is transposed first, so that the first pivoting acts on the side that
// carries it. Transposes, swaps and reflections leave the singular values as they are. The
// direct reduction stays for a bidiagonal, which needs no reflector at all, for lines in
// decreasing order, and for a triangle graded on both sides alike (D₁·B·D₂, neither side
// carrying twice the other's grading): there the QR steps, which order only one side at a
// time, lost small values of triangles of ones that the direct reduction's own pivoting of
// rows and columns keeps. On a band each column's largest entry is that of a neighbouring
// row, so the two sides always look alike, and the QR steps are taken whatever the sides;
// a periodic band takes them in any order (its first step, on a few entries a column,
// costs little, and R₂ is reduced as a triangle rather than the whole square its corners
// would fill). A dense matrix in f32 takes one QR step; in double its lines come here already
// in decreasing order (bidiagonalize_values).
template <typename T>
void reduce_graded(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows, const LineMagnitudes& lines,
                   bool in_order, Band band, ReductionWindow<T> window, bool flush, T negligible, std::vector<T>& d,
                   std::vector<T>& e) {
  const std::span<const float> row_max = std::span<const float>(lines.row_max).first(rows);
  if (!in_order || band == Band::periodic) {
    if (band == Band::tridiagonal || band == Band::periodic ||
        (band != Band::bidiagonal && graded_on_one_side(row_max, lines.col_max))) {
      if (m == n) orient_columns_graded(s, n);
      // R's rows past the first QR's steps are zero, so Rᵀ's columns past them are, and
      // R₂ lies in the leading square of that order.
      const std::uint64_t rank = pivoted_qr(s, m, n, rows, window, flush, negligible);
      if (band == Band::wider) {
        // A dense matrix: R itself falls along its rows and its columns (column pivoting
        // keeps |r_kk| ≥ |r_kj|, the diagonal falling), and the reduction of R keeps what
        // the second step would, at three quarters of the cost. Its rows past `rank` (where
        // the QR steps ended on a negligible residue) are zero and stay so, so the reduction
        // leaves them out. R is as large as the matrix wherever rounding leaves it of full
        // rank, and its reduction in panels reads the block twice a step where the
        // step-by-step one reads it twice and writes it twice.
        reduce_colmajor_panels(s, m, n, rank, window, d, e, flush, negligible, kPanel);
        return;
      }
      transpose_leading_square(s, m, n);
      pivoted_qr(s, m, rank, n, window, flush, negligible);
      reduce_colmajor(s, m, rank, rank, window, d, e, flush, negligible);
      return;
    }
  }
  reduce_colmajor(s, m, n, rows, window, d, e, flush, negligible);
}

}  // namespace

nusk::Result<BidiagonalBands> bidiagonalize_colmajor_checked(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) return nusk::fail(nusk::ShapeMismatch{{m, n}, {n, n}});
  return bidiagonalize_colmajor(a);
}

BidiagonalBands bidiagonalize_colmajor(const nusk::ArrayView& a) {
  ValuesBands v = bidiagonalize_values(a);
  if (v.wide) {
    const auto narrow = [](const std::vector<double>& x) { return std::vector<float>(x.begin(), x.end()); };
    return BidiagonalBands{narrow(v.wide->d), narrow(v.wide->e)};
  }
  for (float& x : v.bands.d) x = std::ldexp(x, -v.exponent);
  for (float& x : v.bands.e) x = std::ldexp(x, -v.exponent);
  return std::move(v.bands);
}

ValuesBands bidiagonalize_values(const nusk::ArrayView& a, bool in_double) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (m < n) base::stop("invariant: a bidiagonal reduction gets a tall view of its stated shape");
  std::vector<float> s = column_major_copy(a);
  // On a matrix of copies (a constant matrix, a repeated column or row) every trailing
  // block the reduction leaves is again of rank one, rounding residue that shrinks by
  // about 2^-23 a step until it reaches the subnormals; there it stops shrinking (its
  // rounding is absolute) and each of the O(m·n) updates of every later step takes a
  // microcode assist tens of times slower than normal arithmetic. So the rank-1 updates
  // flush results below 2^-126 to zero, and the residue ends in exact zeros whose columns
  // need no reflector, when every non-zero entry is at least kFlushFloor: a flushed
  // result then lies below 2^-26 of every entry, under the rounding of each value the
  // data hold. The products with the reflectors, the norms and the reflectors are formed
  // in gradual arithmetic (flushed, the many small terms of a product near 2^-126 would
  // leave the residue there, its reflections no longer exact), and so is everything for
  // a matrix holding a smaller entry. The decision is the data's, made before the copy
  // is raised below: a graded matrix reaching below kFlushFloor is never flushed.
  const LineMagnitudes lines = line_magnitudes(s, m, n);
  const float largest = n == 0 ? 0.0f : *std::max_element(lines.col_max.begin(), lines.col_max.end());
  const float smallest = lines.smallest;
  const bool flush = !(smallest < kFlushFloor);
  // Rows below the last one holding a non-zero entry stay zero through every reflector
  // (their parts of the reflectors are zero), so the reduction leaves them out: a tall
  // triangular or zero-padded matrix costs what its top block does. Zeros add nothing
  // to any sum, so the bands are those of the whole matrix.
  std::uint64_t rows = n;
  for (std::uint64_t j = 0; j < n; ++j)
    for (std::uint64_t i = m; i-- > rows;)
      if (s[j * m + i] != 0.0f) {
        rows = i + 1;
        break;
      }
  const bool finite = largest != 0.0f && std::isfinite(largest);
  ValuesBands out;
  // A band or a triangle graded beyond the rounding of its largest entry is reduced in
  // double. In f32 each reflector's rounding, 2^-24 of the lines it combines, reaches the
  // small values the grading holds wherever a large line arrives after small ones, and
  // how far it reaches depends on the order of the lines: orders that no permutation
  // straightens (a triangle graded on both sides, a wide triangle reduced as its tall
  // transpose) kept tens to hundreds of times float32 LAPACK's error. In double the same
  // steps leave each value within the f32 rounding of its own scale, and the values come
  // from the double bands by bisection (bidiagonal_bisection.hpp). The rule is the
  // pattern's, wherever the band lies and in whatever order the triangle's lines come (a
  // band with corner entries or a periodic one, a triangle with its rows or columns
  // permuted), not the entries': a band whose corners held a single entry kept the f32
  // path and lost its small values. A tridiagonal band in order costs O(n²) by rotations;
  // the rest, reduced as dense with its trailing block updated once a panel of steps (the
  // double copy outgrows the cache at order 2000), about 0.85 to 1.15 times the f32
  // reduction of a Gaussian matrix of order 1000 or 2000. A dense graded matrix keeps the
  // f32 path and its vector kernels, its own pivoting of rows and columns at each step,
  // unless the caller asks for double (a matrix its scaled copy would lose entries of:
  // svd.cpp), which reduces it with its lines in decreasing order.
  const std::span<const float> row_max = std::span<const float>(lines.row_max).first(rows);
  const bool graded = finite && graded_beyond_rounding(s, m, n, rows, row_max, lines.col_max);
  const Band band = graded ? structure(s, m, n, rows) : Band::wider;
  if (finite && (in_double || (graded && band != Band::wider))) {
    bool in_order = decreasing_within_rounding(row_max) && decreasing_within_rounding(lines.col_max);
    // A dense matrix has no pattern for a permutation to scramble: its rows and columns are
    // put in decreasing order of their largest entries, where the double reduction's rounding,
    // 2^-53 of a line, stays below f32's of every later one, instead of taking a QR step with
    // column pivoting first. The step read the whole block once more per column, half again the
    // cost of the reduction. Full-rank matrices graded over 2^120 … 2^-100 come out within
    // 2^-24 of themselves either way (mostly the same bits); integer products of half rank,
    // whose small values rounding sets, up to about 16 units of 2^-24 here against 6 there.
    std::vector<double> w;
    if (band == Band::wider && !in_order) {
      w = copy_in_decreasing_order(s, m, n, rows, row_max, lines.col_max);
      in_order = true;
    } else {
      w.assign(s.begin(), s.end());
    }
    std::vector<float>().swap(s);
    WideBands b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
    if (band == Band::tridiagonal && in_order)
      chase_tridiagonal(w, m, n, rows, b.d, b.e);
    else
      reduce_graded(w, m, n, rows, lines, in_order, band, reduction_window<double>(m), false,
                    std::ldexp(static_cast<double>(smallest), kNegligibleExponent), b.d, b.e);
    out.wide = std::move(b);
    return out;
  }
  // A graded matrix's small entries times its reflectors' small components fall below
  // the normal range at its own scale, where they lose their bits. So the reduction runs
  // on the copy raised by a power of two, enough that the square of its smallest non-zero
  // entry over its largest stays at least kRaisedFloor, and at most so far that its
  // largest entry stays inside the window in which the reflectors need no scaling. Bands
  // and values are scaled back once, exactly unless they are themselves subnormal. A
  // matrix without such a spread (Gaussian, copies, the structured families) keeps its
  // scale, and with it the steps its flushed residue takes to vanish. A matrix holding an
  // infinity is not raised (its bands come out non-finite).
  const ReductionWindow<float> window = reduction_window<float>(m);
  std::int32_t exponent = 0;
  if (finite) {
    const std::int32_t wanted = std::ilogb(largest) - 2 * std::ilogb(smallest) + kRaisedFloor;
    const std::int32_t p = std::min(wanted, std::ilogb(window.upper) - std::ilogb(largest));
    if (p > 0) {
      exponent = p;
      for (float& v : s) v = times_pow2(v, p);
    }
  }
  // A remaining block whose every entry lies at or below 2^-53 of the data's smallest
  // non-zero entry holds no value the data hold: replacing it by zeros moves each singular
  // value by at most its Frobenius norm, 2^-53·√(m·n) of that entry, below the rounding
  // of the smallest entry for any m·n under 2^60. A rank-deficient matrix's residue
  // shrinks to such a level long before its reduction ends, and its later steps would
  // otherwise run on entries near and below 2^-126, in gradual arithmetic and tens of
  // times slower. Where that entry (after the raise) lies below 2^-96 the level underflows
  // to zero, and the reduction stops only on a block of exact zeros.
  const float negligible = std::isfinite(smallest) ? std::ldexp(smallest, exponent + kNegligibleExponent) : 0.0f;
  std::vector<float> d(n, 0.0f), e(n, 0.0f);
  reduce_graded(s, m, n, rows, lines, !graded || decreasing(row_max, lines.col_max), band, window,
                flush, negligible, d, e);
  out.bands = BidiagonalBands{std::move(d), std::move(e)};
  out.exponent = exponent;
  return out;
}

WideBands bidiagonal_bands_in_double(std::vector<double> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel) {
  if (m < n || s.size() != m * n) base::stop("invariant: a bidiagonal reduction gets a tall copy of its stated shape");
  WideBands b{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  reduce_colmajor_panels(s, m, n, m, reduction_window<double>(m), b.d, b.e, false, 0.0, panel);
  return b;
}

BidiagonalBands pivoted_qr_bands_in_f32(std::vector<float> s, std::uint64_t m, std::uint64_t n, std::uint64_t panel) {
  if (m < n || s.size() != m * n) base::stop("invariant: a bidiagonal reduction gets a tall copy of its stated shape");
  BidiagonalBands b{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  const ReductionWindow<float> window = reduction_window<float>(m);
  pivoted_qr(s, m, n, m, window, false, 0.0f, panel);
  reduce_colmajor_panels(s, m, n, n, window, b.d, b.e, false, 0.0f, panel);
  return b;
}

}  // namespace nusk_ops::application::linalg::svd
