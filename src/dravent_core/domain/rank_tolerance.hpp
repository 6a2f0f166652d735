#pragma once
// The relative pivot tolerance of the numerical rank, shared by both backends.
#include <algorithm>
#include <cstdint>

namespace dravent_core::domain {

// max(m, n) units of f32 rounding (2^-23): the pivot threshold is this times the
// Frobenius norm of the matrix. f32 elimination leaves the pivots of a dependent row
// at rounding size, not at zero, and their size follows the norm of the whole matrix
// rather than its largest entry: relative to max|a| they reach above this tolerance
// in ordinary rank-deficient products, relative to ‖A‖_F (≥ the largest singular
// value) they stay far below it.
constexpr float rank_tolerance(std::uint64_t rows, std::uint64_t cols) {
  return static_cast<float>(std::max(rows, cols)) * 0x1p-23f;
}

}  // namespace dravent_core::domain
