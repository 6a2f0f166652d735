#pragma once
// Balancing of a general square matrix before its eigenvalues are computed, in two
// steps.
//
// Isolation: a symmetric permutation that brings A to block upper triangular form
// [T₁ X Y; 0 B Z; 0 0 T₂] with T₁ and T₂ upper triangular. Rows whose off-diagonal
// entries in the still active indices are all zero go to the bottom, columns with none
// to the top, as long as such rows or columns appear. The eigenvalues of T₁ and T₂ are
// their diagonal entries, exact; only B is left to the iteration. A triangular or
// chain matrix, whose eigenvalues can have condition numbers so large that the
// iteration's rounding moves them by a sizeable part of ‖A‖, so gets them exactly.
//
// Scaling: a diagonal similarity D⁻¹·B·D with D of exact powers of two that lowers the
// Frobenius norm by bringing the 2-norms of each row and its column towards each other.
// The eigenvalues are unchanged (the scaling is exact unless an entry becomes
// subnormal), but a badly scaled matrix, whose rounding errors would be measured against
// its largest entries, becomes one whose small eigenvalues are resolved at their own
// scale. A matrix that is nearly balanced already is left as it is: the norm it would
// lose is small, and the grading would cost its eigenvalues more than that.
//
// balance_parts.cpp holds these entries, the isolation and the strongly connected parts;
// the balance of one part is in balance_trees (exact, along trees), balance_newton
// (Newton's method), balance_block (a part's storage and its sums at given exponents) and
// balance_kernels (the row sums in a fixed order on every SIMD path).
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::eigen {

// The outcome of the isolation of an n × n matrix: `top` lists the indices moved to the
// top in the order of their new places (position 0 first), `active` the indices of the
// remaining block B in ascending order, `bottom` the indices moved to the bottom in the
// order of their new places (the topmost first). Every index appears in exactly one
// list. The eigenvalues of A are a(i, i) for i in `top`, those of B = A[active][:,
// active], then a(i, i) for i in `bottom`, which is the order of the diagonal of the
// Schur form of the permuted matrix.
struct EigenvalueIsolation {
  std::vector<std::uint64_t> top;
  std::vector<std::uint64_t> active;
  std::vector<std::uint64_t> bottom;
};

// The isolation of the finite n × n row-major matrix a (read only; exact zeros, −0
// included, are what counts). Columns are taken first, in ascending order as they
// appear, then rows, from the highest index as they appear; neither kind of step can
// make an index of the other kind. Costs one pass over a and, per isolated index, one
// pass over its row (columns) or its column (rows).
EigenvalueIsolation isolate_eigenvalues(std::span<const float> a, std::uint64_t n);

// The exponents e of a balancing similarity D⁻¹·A·D, D = diag(2^e[i]), of the finite
// n × n row-major matrix a, rounded to whole exponents: all 0 where the rounded
// similarity would not lower the Frobenius norm. The matrix itself is not touched:
// every sum (of squares, from the f32 entries) is formed in f64 with the factors held
// apart as exponents, so it neither overflows nor underflows whatever the factors'
// span, and the exponents are as wide as the pattern needs (a chain of order n with
// links 2^±126 spans about 2^(126·n)).
//
// Each strongly connected part of the pattern is balanced by itself (between such
// parts no minimum exists: the entries that lead from one to another only shrink as
// they are pushed apart). Within a part, the trees that hang from it by single links
// (a whole chain or tree, in any order of its indices) are balanced exactly, link by
// link, making every link symmetric in magnitude. What remains is first swept by exact
// one-index steps, each index moved to the balance of its row and column only where that
// lowers the sum of their 2-norms (its diagonal entry counted in both) by 5% or more,
// until no index moves (at most 16 sweeps). Newton's method then seeks the least
// Frobenius norm, each step solved by conjugate gradients preconditioned by a spanning
// tree of its heaviest links. It stops when a step promises to lower the sum of squares
// by less than 2^-16 of it and every index's row and column sums lie within 2^0.25 of
// each other, when a step moves no index by 1/32 of a binary order, or when a step can no
// longer lower the sum, within a bound of passes over the non-zeros that only steps which
// halve the sum go past. Where the sweeps had settled, its result is kept only where the
// norm fell by more binary orders than the span of the factors widened, or by a factor of
// √2 or more; else the settled factors stand.
// All zero when no index needs a factor (n < 2 included).
std::vector<std::int64_t> balancing_exponents(std::span<const float> a, std::uint64_t n);

// One diagonal block of a block upper triangular form: its indices in the whole matrix,
// ascending, and the balancing exponents of each (those of `balancing_exponents`).
struct BalancedPart {
  std::vector<std::uint64_t> indices;
  std::vector<std::int64_t> exponents;
};

// The strongly connected parts of the pattern of the finite n × n row-major matrix a,
// each balanced by itself, in an order that puts every non-zero linking two parts above
// the diagonal blocks: the symmetric permutation that lists them in turn makes a block
// upper triangular, whose eigenvalues are those of its diagonal blocks, with no part of
// the couplings in any of them. One part holding every index when a is irreducible;
// none for n = 0.
std::vector<BalancedPart> balanced_parts(std::span<const float> a, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::eigen
