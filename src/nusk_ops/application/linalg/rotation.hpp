#pragma once
// Plane rotations and the 2 × 2 triangular SVD: the numeric primitives of the
// bidiagonal QR iteration.
//
// Scalar f32 code with one rounding per operation, correctly rounded square roots and
// exact power-of-two scaling only, so every result is the same bits on every
// processor.
#include <cstdint>
#include <span>

namespace nusk_ops::application::linalg {

// The rotation [[c, s], [−s, c]] that maps (f, g) to (r, 0).
struct Rotation {
  float c = 1.0f;
  float s = 0.0f;
  float r = 0.0f;
};

// r = √(f² + g²) ≥ 0, c = f/r, s = g/r. The pair is brought into the binade of 1 by an
// exact power of two first when its larger magnitude lies outside [lower, upper], the
// range in which the two squares and their sum stay finite and normal. g = 0 (±0)
// gives (1, 0, f), so r keeps the sign of f. NaN propagates; a length beyond the f32
// range gives r = +∞.
Rotation make_rotation(float f, float g, float lower, float upper);

// Rows p and q (each `len` values, row i at rows[i·len …]) become c·row p + s·row q and
// c·row q − s·row p, for a rotation made from f at position p and g at position q.
// Plain products and sums, no fused multiply-add. A row past the buffer stops.
void rotate_rows(std::span<float> rows, std::uint64_t len, std::uint64_t p, std::uint64_t q, float c, float s);

// The singular values and both rotations of [[f, g], [0, h]]:
//   [[cos_left, sin_left], [−sin_left, cos_left]] · [[f, g], [0, h]] ·
//   [[cos_right, −sin_right], [sin_right, cos_right]] = diag(sigma_max, sigma_min)
// with |sigma_max| ≥ |sigma_min| and both signed so that the product holds.
struct Svd2x2 {
  float sigma_max = 0.0f;
  float sigma_min = 0.0f;
  float cos_right = 1.0f;
  float sin_right = 0.0f;
  float cos_left = 1.0f;
  float sin_left = 0.0f;
};

// The classic careful 2 × 2 triangular SVD (the larger of |f|, |h| leads; a very large
// g takes its own formulas), with every √ of a sum of two squares formed as
// big·√((small/big)² + 1) so that no square overflows. No failure; NaN propagates.
Svd2x2 svd_2x2_upper(float f, float g, float h);

}  // namespace nusk_ops::application::linalg
