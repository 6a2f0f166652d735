#pragma once
// The relative pivot tolerance of the numerical rank, shared by both backends.

namespace dravent_core::domain {

// Two units of f32 rounding (2^-23) per row or column of the short dimension: a pivot
// counts only above min(m, n) · 2^-22 · max|a| (rank_pivot_threshold), whatever the long
// dimension and however many pivots came before. Measured with a float32 emulation of the
// elimination, in units of min(m, n) · 2^-23 · max|a|, at scales 1e-30, 1 and 1e30, over
// Gaussian products of rank r (n × r · r × n for r = n − 1, n/2 and 10 at n = 130, 500,
// 1000), Gaussian full-rank matrices up to 1000 × 1000, outer products, repeated rows and
// columns, long shapes up to 10^6 (Gaussian, ones, a dependent column, rank 10 of
// 10^5 × 20), and diagonal, banded, graded, Hilbert and Vandermonde matrices: what f32
// elimination leaves of a dependent row stays below 0.22 units (1/9 of the threshold),
// and the smallest genuine pivot is 4.19 units (diag(1, 1e-6); 2.1 times the
// threshold), the next smallest 8.4 (diag(logspace(0, -3, 1000))).
inline constexpr float kRankTolerance = 0x1p-22f;

}  // namespace dravent_core::domain
