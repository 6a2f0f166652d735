#pragma once
// Proofs of singularity, and determinants, that no rounding touches: an elimination in double
// whose every step is checked exact (Dekker's products, two-sums) and meets a zero column,
// and the fraction-free elimination of the rows as integers in 128 bits while the minors
// stay within 62 bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>

#include "nusk_ops/application/linalg/det/elimination.hpp"

namespace nusk_ops::application::linalg::det {

// Whether an elimination in double with row pivoting meets a column of exact zeros on
// and below the diagonal while no step before it rounded: the residual of every
// multiplier, product and difference, formed exactly by Dekker's product or a two-sum, is
// zero. The rows eliminated are then exactly those of the matrix after exact row
// operations, and a zero column there makes the matrix singular. Stops at the first row
// that rounds. Row q takes a_q − (a_qj / pivot)·a_j on the matrix as given: exact where
// the multipliers are (pivots that divide their columns, powers of two, rows that are
// multiples of others whatever their entries).
bool exactly_singular(std::span<const float> a, std::uint64_t n);

// The exact determinant as ±magnitude · 2^exponent (magnitude 0 for a singular matrix).
struct ExactDeterminant {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  std::int64_t exponent = 0;

  // 0.0 for a singular matrix. One rounding into long double (64 bits), then one into f32:
  // the second can differ from a single rounding only on a tie of the first, never in
  // sign or binade.
  float rounded() const {
    if (magnitude == 0) return 0.0f;
    const auto m = static_cast<long double>(magnitude);
    const std::int64_t e = std::clamp<std::int64_t>(exponent, -1000, 1000);
    const auto value = static_cast<float>(std::ldexp(m, static_cast<int>(e)));
    return negative ? -value : value;
  }
};

// The determinant of the f32 matrix `a`, exactly, by a fraction-free elimination
// (Bareiss): each row scaled by a power of two to integers, each column's common power of
// two taken out, and then a_qc ← (p·a_qc − a_qj·a_jc) / p_previous, a division that is
// exact because every entry after step k is a minor of order k + 1 (Sylvester's
// identity). Entries are minors rather than products of ever more pivots (which double
// their bits at every step), so an integer matrix stays exact while its minors fit in 62
// bits. Rows are taken in the order `order` (the double elimination's, whose pivots keep
// the minors near their least; `odd` its parity), another row taken only where a pivot is
// exactly zero; a zero column from the diagonal down proves the matrix singular. Nothing
// where a row's entries span more than 62 bits, or a minor short of the last reaches 2^62.
std::optional<ExactDeterminant> exact_determinant(std::span<const float> a, std::uint64_t n,
                                                  std::span<const std::uint64_t> order, bool odd);

// Whether the fraction-free elimination can be hoped to reach the pivot `j0` where the
// double elimination's doubt begins: the minor of order j0 (the leading one in the
// double's row order, near the product of its pivots once each row is scaled to integers)
// below the 62 bits it keeps exact. Its minors grow with the order of the leading block,
// so a dense integer matrix whose doubt lies hundreds of pivots in is not tried at all
// (each step of the trial costs a pass over the matrix).
bool exact_reach(std::span<const float> a, std::uint64_t n, const Factors<double>& f, std::uint64_t j0);

}  // namespace nusk_ops::application::linalg::det
