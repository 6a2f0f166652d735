#pragma once
// Balancing of a general square matrix before its eigenvalues are computed: a diagonal
// similarity D⁻¹·A·D with D of exact powers of two that brings the off-diagonal norms
// of each row and its column close to each other. The eigenvalues are unchanged (the
// scaling is exact unless an entry becomes subnormal), but a badly scaled matrix, whose
// rounding errors would be measured against its largest entries, becomes one whose
// small eigenvalues are resolved at their own scale.
#include <cstdint>
#include <span>

namespace nusk_ops::application::linalg {

// Balances the finite n × n row-major matrix in place by the classical iteration: row
// and column i are scaled by 2^-m and 2^m when that lowers the sum of their
// off-diagonal 1-norms by at least 5%, sweeping until no index changes. Scale factors
// stay within 2^±102 and no row or column norm is driven past 2^±102, so every entry
// stays finite. True when any entry changed.
bool balance_pow2(std::span<float> a, std::uint64_t n);

}  // namespace nusk_ops::application::linalg
