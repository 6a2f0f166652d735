#pragma once
// The relative pivot tolerance of the numerical rank, shared by both backends.

namespace dravent_core::domain {

// 32 units of f32 rounding (2^-23) per elimination step: after k accepted pivots the
// next one counts only above (k + 1) · 2^-18 · max|a| (rank_pivot_threshold). Complete
// pivoting keeps the pivots and the remaining block on the scale of max|a|, so the
// threshold and the pivots share one scale whatever the shape; a tolerance on the
// norm of the whole matrix, which grows with the long dimension, would pass the first
// pivot of a long thin matrix. Measured in units of (k + 1) · 2^-23 · max|a| over seed
// sweeps of Gaussian products (rank deficient, up to 1000 × 1000 of rank 500), Gaussian
// full-rank matrices up to 1000 × 1000, outer products, rows and columns of ones and
// long rank-deficient shapes up to 10^6 long, at scales 1e-30, 1 and 1e30: what f32
// elimination leaves of a dependent row stays below 0.70 units (1/46 of the threshold)
// and the smallest genuine pivot is 896 units (28 times the threshold).
inline constexpr float kRankTolerance = 0x1p-18f;

}  // namespace dravent_core::domain
