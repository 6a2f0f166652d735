#pragma once
// Elementary Householder reflectors H = I − β·v·vᵀ shared by the unblocked row-major
// reductions (column-pivoted QR, Hessenberg, bidiagonalisation), and the in-place
// generator of the column-major bidiagonalisation.
//
// Both generators bring the vector into a safe binade by a power of two before they
// form its norm, so squares neither overflow nor underflow for finite input. They are
// scalar code with one rounding per operation and no fused multiply-add: the same bits
// on every processor. Every sum over the reflector's length (the norms, β, vᵀ·A of the
// left application, the dots of the right one) runs in the blocked pairwise order of
// pairwise_sum.hpp. The left application goes through `axpy_slice` (same bits
// everywhere too); the right application's blocks use `dot_slice`, whose rounding
// follows the processor's vector path.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg {

// v is in the prescaled units of its generation and its head is not normalised to 1;
// beta = 2 / (v·v). Scaling v by any non-zero factor and beta by its inverse square
// leaves H unchanged.
struct HouseholderReflector {
  std::vector<float> v;
  float beta = 0.0f;
};

// A generated reflector and the value H puts in the first position: H·x = alpha·e₁ in
// the units of x (alpha = −‖x‖ for x[0] ≥ 0, +0, −0 or NaN, and +‖x‖ for x[0] < 0).
struct GeneratedReflector {
  HouseholderReflector reflector;
  float alpha = 0.0f;
};

// Nothing (the identity suffices) when x has at most one entry, when every entry after
// the first compares equal to zero (±0; a NaN counts as non-zero), or when the largest
// non-NaN magnitude is 0. Allocates only the vector of the reflector.
std::optional<GeneratedReflector> householder_generate(std::span<const float> x);

// Rows p … p+len−1, columns [c0, c1) of the row-major matrix `a` with row stride
// `stride` (element (i, j) at i·stride + j) become H times themselves: w = vᵀ·A with
// each block of rows accumulated by `axpy_slice` onto its own partial row and the
// partials combined pairwise, then each row += (0 − v[i])·β·w. A column whose β·vᵀ·a_j
// overflows (v is in prescaled units, ‖v‖ up to 4·√len, so near the f32 maximum it
// can while H·a_j stays in range) is moved down by a power of two, transformed the same way and moved back.
// `work` is the caller's reusable buffer (w and the waiting partials); c0 ≥ c1 returns
// without touching anything, `work` included. A block outside `a` stops the operation.
void householder_apply_left(const HouseholderReflector& h, std::span<float> a, std::uint64_t stride,
                            std::uint64_t p, std::uint64_t c0, std::uint64_t c1, std::vector<float>& work);

// Rows [r0, r1), columns c0 … c0+len−1 become themselves times H, rows in ascending
// order: d = pairwise_dot(row segment, v), then row segment += (0 − d·β)·v; a row whose
// d·β overflows is moved down by a power of two for it and moved back. Allocates
// nothing. A block outside `a` stops the operation.
void householder_apply_right(const HouseholderReflector& h, std::span<float> a, std::uint64_t stride,
                             std::uint64_t r0, std::uint64_t r1, std::uint64_t c0);

// The exponent d of the prescaling 2^-d that brings a vector whose largest magnitude
// is m into a safe binade: ilogb(m) when m lies outside [lower, upper], 0 when it lies
// inside (no move, so no bit changes) or is 0, ±∞ or NaN.
int prescale_exponent(float m, float lower, float upper);

// The reflector of a strided column x[0], x[stride], … (count ≥ 1 entries), H·x =
// alpha·e₁ with alpha = −‖x‖ for x[0] > 0 and +‖x‖ otherwise, normalised as
// H = I − beta·v·vᵀ with v = (1, x[stride …] / (x[0] − alpha)): head is 1, beta lies in
// [1, 2] and |v|² ≤ 2 whatever the column's scale, so applying H forms no sum larger
// than √2 times the norm of the column it acts on. The tail of v replaces x[stride …]
// and alpha, in the units of the input, replaces x[0]. Columns whose largest magnitude
// lies outside [2^-60, 2^40] are prescaled by 2^-ilogb(max) before the norm is formed,
// so its squares neither underflow nor overflow; v does not depend on that scale. The
// sum of squares runs in the blocked pairwise order. Nothing, with x unchanged, for a
// zero column.
struct ColumnReflector {
  float head = 0.0f;
  float beta = 0.0f;
  float alpha = 0.0f;
};
std::optional<ColumnReflector> householder_column_generate(float* x, std::uint64_t stride, std::uint64_t count);

// The in-place generator's result: H = I − tau·u·uᵀ with u = (1, x[1], …) maps the
// input to beta·e₁.
template <typename T>
struct BasicInPlaceReflector {
  T tau = T(0);
  T beta = T(0);
};
using InPlaceReflector = BasicInPlaceReflector<float>;

// Overwrites x[1 …] with the tail of u and x[0] with beta. The vector is prescaled by
// 2^-ilogb(max|x|) only when that maximum lies outside [lower, upper]. n = 0 gives
// (0, 0) and n = 1 gives (0, x[0]) without writing; a zero tail gives (0, x[0]) with x
// unchanged. At a zero head the sign choice is the opposite of `householder_generate`:
// beta = +‖x‖.
// The double form sums its squares in one plain chain: its rounding stays far below the
// f32 data's.
InPlaceReflector householder_generate_in_place(std::span<float> x, float lower, float upper);
BasicInPlaceReflector<double> householder_generate_in_place(std::span<double> x, double lower, double upper);

}  // namespace nusk_ops::application::linalg
