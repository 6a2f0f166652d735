#pragma once
// The numerical rank: how many singular values exceed a relative cut-off τ(m, n)·σmax.
// matrix_rank and the pseudo-inverse decide their rank with this one function on the
// same singular values (the values-only SVD route), so the two always agree.
#include <cstdint>
#include <span>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::svd {

// τ(m, n) = 4·log2(max(m, n))·2^-23 (0 for a 1 × 1 matrix): a singular value counts only
// above τ·σmax. See rank.cpp for the measurement it rests on.
float rank_cutoff(std::uint64_t m, std::uint64_t n);

// How many of the singular values of an m × n matrix exceed rank_cutoff(m, n)·max(s).
std::uint64_t rank_of_singular_values(std::span<const float> s, std::uint64_t m, std::uint64_t n);

// The rank of a non-empty finite view from its singular values alone, counted on the
// values of the scaling gate's A·2^-k (a ratio of singular values does not change), so
// a matrix whose σmax lies beyond the f32 range still has a rank. Errors as
// `svd_singular_values` before its scale back (empty shape, non-finite input, gate
// refusal, bidiagonal QR failure).
nusk::Result<std::uint64_t> svd_numerical_rank(const nusk::ArrayView& a);

// matrix_rank's host answer: the rank, or which non-finite value made it undefined (a
// NaN takes precedence over an infinity). An empty view has rank 0.
struct NumericalRank {
  std::uint64_t rank = 0;
  bool has_nan = false;
  bool has_infinity = false;
};
nusk::Result<NumericalRank> numerical_rank(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::svd
