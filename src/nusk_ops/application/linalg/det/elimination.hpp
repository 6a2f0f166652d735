#pragma once
// Gaussian elimination with row pivoting in double or long double on the rows of an f32
// matrix scaled by powers of two, in panels whose trailing updates run through the row
// kernels of pavik_simd_core, and what a determinant's sign is decided from: the pivots,
// the scale each one's cancellation is measured against, the column equilibration and
// ‖A·D‖₁. The same bits on every processor path.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pavik_simd_core/elimination/modular.hpp"

namespace nusk_ops::application::linalg::det {

// A product of factors carried as mantissa · 2^exponent, |mantissa| in [0.5, 1), so that no
// partial product leaves the range.
template <typename Wide>
struct Scaled {
  Wide mantissa = 1;
  std::int64_t exponent = 0;

  void times(Wide x) {
    int e = 0;
    mantissa = std::frexp(mantissa * x, &e);
    exponent += e;
  }
  // Rounded once into f32: mantissa · 2^exponent is exact in Wide for any exponent that
  // can round to a non-zero finite f32 (a double holds the subnormal range of f32 too).
  float rounded(bool negative) const {
    const int e = static_cast<int>(std::clamp<std::int64_t>(exponent, -400, 400));
    const float value = static_cast<float>(std::ldexp(mantissa, e));
    return negative ? -value : value;
  }
};

// Gaussian elimination with row pivoting in `Wide` on the rows of `a` scaled by powers of
// two to a largest magnitude in [1, 2): L (unit, below the diagonal) and U in place, whole
// rows exchanged, and what the sign's decisions rest on.
template <typename Wide>
struct Factors {
  std::vector<Wide> w;
  std::vector<std::uint64_t> origin;  // the row of `a` each row of w holds
  std::vector<int> row_exponent;      // row r of `a` was scaled by 2^-row_exponent[r]
  bool negative = false;              // an odd number of row exchanges
  std::vector<double> d;              // the column equilibration, powers of two
  double norm = 0.0;                  // ‖A·D‖₁ of the row-equilibrated A
  std::vector<Wide> pivot_scale;      // the scale each pivot's cancellation is measured against
  std::uint64_t factored = 0;         // the columns eliminated so far: n once complete
  std::uint64_t updated = 0;          // columns before it have the updates of every panel eliminated
};

// Nothing for a zero row or an exactly zero pivot. With `until_doubt`, the elimination
// stops after the panel that holds the first doubtful pivot (`factored` tells how far it
// went): the pivots, multipliers and row order up to there are those of the whole
// elimination, which eliminate_panels completes where an answer needs the rest.
template <typename Wide>
std::optional<Factors<Wide>> factor(std::span<const float> a, std::uint64_t n, bool until_doubt = false);

// The elimination of f.w from column f.factored on, in panels of kPanel columns: each entry
// still takes its updates a − f·u one by one in the order of the columns, as the
// elimination column by column does, but the trailing rows are swept once per panel rather
// than once per column (a matrix of 1000 rows costs what its arithmetic does, not what
// streaming it through memory does). In double a panel updates the columns to its right
// only up to the end of its stretch of kUpdateColumns; the next stretch takes the earlier
// panels' updates when the elimination reaches it, in panel order: each entry the same
// products in the same order as updating every column at once gives it, so that an
// elimination stopped at a panel and taken up again later gives the same bits as one run
// through, while each update still sweeps a stretch of hundreds of columns (where a panel's
// columns alone, updated only when reached, would be swept by every earlier panel in turn
// at a third of the arithmetic per entry moved). False at an exactly zero pivot.
template <typename Wide>
bool eliminate_panels(Factors<Wide>& f, std::uint64_t n, bool until_doubt);

// The first pivot from `from` on that cancellation may have taken the sign of, among those
// eliminated so far, or n.
template <typename Wide>
std::uint64_t first_cancelled(const Factors<Wide>& f, std::uint64_t n, std::uint64_t from = 0);

// 2^(sum of the row exponents) times the product of pivots `begin` … `end` − 1, in order.
template <typename Wide>
Scaled<Wide> pivot_product(const Factors<Wide>& f, std::uint64_t n, std::uint64_t begin, std::uint64_t end);

// The trailing update of one panel of an elimination: rows q > k0 of the row-major `w`
// (row stride n) take the panel's multipliers w[q, k0 … min(q, k1)) times the panel's rows
// of U, columns `from` … `to` − 1. Every path gives the same bits (each entry its products
// in the order of the panel's rows). Modulo a prime (`mod`), each row's residues are reduced
// as soon as its update is done: a row of U before a later row of the panel takes it,
// every other row before the next panel's products.
void update_panel(double* w, std::uint64_t n, std::uint64_t k0, std::uint64_t k1, std::uint64_t from,
                  std::uint64_t to, const pavik_simd_core::elimination::Modulus* mod = nullptr);

}  // namespace nusk_ops::application::linalg::det
