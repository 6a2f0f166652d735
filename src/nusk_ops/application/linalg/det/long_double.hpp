#pragma once
// The determinant decided again in long double (a 64-bit significand) where the double
// elimination's sign is in doubt: from the Schur complement of the doubtful trailing block
// formed on the double factors, or by the whole elimination again.
#include <cstdint>
#include <optional>
#include <span>

#include "nusk_ops/application/linalg/det/elimination.hpp"

namespace nusk_ops::application::linalg::det {

// The determinant by the whole elimination in long double, whose answer stands whatever it
// is; nothing where it meets an exactly zero pivot.
std::optional<float> long_double_determinant(std::span<const float> a, std::uint64_t n);

// Where the double elimination's first doubtful pivot is j0 and the rows before it form a
// matrix A₁₁ whose sign double decides (κ₁ within the same rule as the whole matrix's), the
// determinant is det(A₁₁)·det(S), S = A₂₂ − A₂₁·A₁₁⁻¹·A₁₂ the Schur complement of the rows
// and columns from j0 on, in the double elimination's row order. det(A₁₁) is the product of
// its double pivots; only S carries the cancellation, and it is formed in long double:
// X = A₁₁⁻¹·A₁₂ by iterative refinement (residuals A₁₂ − A₁₁·X of the row-equilibrated
// entries in long double, corrections from the double factors, each round gaining the bits
// κ(A₁₁)·2^-53 leaves), then S from X in long double, and det(S) by long double
// elimination. For a trailing block of m ≪ n columns that costs O(n²·m) beside the
// elimination's n³/3: a matrix of rank n − 1 pays for one column, not for the long
// double elimination of the whole. Before S, one product S·v shows whether S holds more
// than rounding; where it does not, the double answer stands. Nothing where S must be
// formed and the block is too large, A₁₁ too ill-conditioned or the refinement does not
// converge; a zero pivot of S gives `undecided` (the f32 answer stands, as for the whole
// long double elimination).
struct SchurAnswer {
  bool undecided = false;
  float value = 0.0f;
};

std::optional<SchurAnswer> schur_determinant(std::span<const float> a, std::uint64_t n, const Factors<double>& f,
                                             std::uint64_t j0);

}  // namespace nusk_ops::application::linalg::det
