#pragma once
// QR with column pivoting of a column-major copy, the step the values-only reduction takes
// first on a graded matrix whose lines are out of order.
#include <cstdint>
#include <vector>

#include "nusk_ops/application/linalg/svd/reduction_steps.hpp"

namespace nusk_ops::application::linalg::svd {

// Householder QR of the column-major copy's first `rows` rows in place, bringing before each
// step the column of largest norm (over the rows still to reduce) to the front, and the row
// holding that column's largest entry to the top. R is left in rows 0 … n−1 with zeros below
// its diagonal. The norms' squares are kept in double, where no square of a float over- or
// underflows, and each step takes its row's square off them (the reflections keep a column's
// norm over the rows still to reduce); a square that has fallen below 2^-30 of its value when
// last summed is summed again, so that cancellation never decides a pivot. Once every
// remaining column's norm is at most `negligible` (so is each of its entries: the level at
// which the direct reduction stops too) the block still to reduce is cleared and the steps
// stop, as they would on the residue a matrix of low rank leaves; returns the number of steps
// taken, R's rows that may be non-zero.
//
// The trailing block is updated once a panel of `panel` steps rather than after each (whose
// product and rank-1 update streamed the block from memory three times a step at order 2000):
// each step brings its column and its row of R up to date from the pending pairs (Y holding
// τ·Aᵀ·v) and makes one product with the block, and the panel's end one matrix product brings
// the block up to date. A reflector with few non-zero entries (a band's column) is applied at
// once to the rows it touches, the panel first brought up to date, so a band's steps keep
// costing O(n) each; and a norm that has to be summed again ends the panel first, to read the
// column itself. In f32 with `flush` the block updates flush results below 2^-126, as the f32
// reduction's rank-1 updates do; double never flushes.
template <typename T>
std::uint64_t pivoted_qr(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                         ReductionWindow<T> window, bool flush, T negligible, std::uint64_t panel = kPanel);

}  // namespace nusk_ops::application::linalg::svd
