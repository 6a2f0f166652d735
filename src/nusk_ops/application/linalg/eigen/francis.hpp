#pragma once
// Implicit double-shift QR iteration of Francis on an upper Hessenberg matrix, driving
// it to real Schur form: 1×1 diagonal blocks for real eigenvalues, 2×2 blocks for
// complex pairs (or real pairs not yet split). The 2×2 blocks are standardised by the
// Schur driver afterwards, not here.
//
// Matrices are row-major f32 of order n (element (r, c) at r·n + c), changed in place.
// Everything here is arithmetic with one rounding per operation, except the left
// reflector update over 32 or more columns, which goes through `axpy_slice` (the same
// bits on every processor path). The right updates of rows above a group of reflectors
// and of Q are vectorised across rows, with the same operations per element on every
// path. A given H therefore ends in the same bits everywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nusk/error.hpp"
#include "nusk_ops/application/linalg/common.hpp"

namespace nusk_ops::application::linalg::eigen {

// Sweeps allowed per deflation at the bottom of the window: 30·max(n, 10).
std::uint64_t qr_iteration_limit(std::uint64_t n);

// The absolute deflation floor max(safmin, min(low·2^L, 2^-23)·2^(e − L)) with
// e = float_exponent(max|H|) (NaN skipped) and L = ceil_log2(n); safmin when max|H| is
// zero or not finite.
float deflation_floor(std::span<const float> h, std::uint64_t n);

// (|H[k][k]| + |H[k−1][k−1]|) + (t₁ + t₂), t₁ = |H[k−1][k−2]| when k ≥ 2, t₂ = |H[k+1][k]|
// when k + 1 < n (bounds of the whole matrix, not of the active window); 1 ≤ k < n.
float hessenberg_local_sum(std::span<const float> h, std::uint64_t n, std::uint64_t k);

// Whether H[k][k−1] may be set to zero: at or below the floor always; in loose mode
// when it is at most eps times the local sum; otherwise by the conservative
// two-by-two criterion. A NaN is never negligible.
bool hessenberg_deflation_test(std::span<const float> h, std::uint64_t n, std::uint64_t k, float eps,
                               float floor, bool loose);

// min over k = lo+1 … hi of |H[k][k−1]| / local_sum(k), in that order, a quotient
// replacing the running minimum (initially +∞) only when strictly smaller.
float francis_residual(std::span<const float> h, std::uint64_t n, std::uint64_t lo, std::uint64_t hi);

// The two shifts of a sweep, (re₁, im₁) and (re₂, im₂).
struct FrancisShifts {
  float re1 = 0.0f;
  float im1 = 0.0f;
  float re2 = 0.0f;
  float im2 = 0.0f;
};

// Shift kinds: from the trailing 2×2 block, or exceptional (top or bottom of the window).
enum class ShiftKind : std::uint8_t { standard = 0, exceptional_top = 1, exceptional_bottom = 2 };

// The shifts of one sweep over the window [lo, hi] (hi − lo ≥ 2).
FrancisShifts francis_shifts(std::span<const float> h, std::uint64_t n, std::uint64_t lo, std::uint64_t hi,
                             ShiftKind kind);

// The leading column of (H − σ₁)(H − σ₂) at rows m … m+2, scaled.
struct BulgeVector {
  float v0 = 0.0f;
  float v1 = 0.0f;
  float v2 = 0.0f;
};
BulgeVector bulge_start_vector(std::span<const float> h, std::uint64_t n, std::uint64_t m,
                               const FrancisShifts& shifts);

// G = I − tau·v·vᵀ with v = (1, v1, v2) (v2 = 0 for order 2), mapping x to beta·e₁.
struct BulgeReflector {
  std::uint32_t order = 3;
  float v1 = 0.0f;
  float v2 = 0.0f;
  float tau = 0.0f;
  float beta = 0.0f;
};

// Nothing when the tail of x (x1, and x2 for order 3) is zero. x is prescaled by
// 2^-float_exponent(max|x|) only when that maximum lies outside [small, big].
std::optional<BulgeReflector> bulge_reflector_generate(const BulgeVector& x, std::uint32_t order, float small,
                                                       float big);

// A reflector of a sweep at rows k … k+order−1 whose right update is still owed.
struct PendingReflector {
  std::uint64_t k = 0;
  BulgeReflector g;
};

// Per-call state shared by every sweep: the work row of the wide left update, the
// safe range of a bulge vector, small = √safmin·(1 + eps), big = √(maxf·2^-2)·(1 − eps),
// and the owed reflectors with the buffer that settles them.
struct BulgeContext {
  SmallVec<float, 128> workspace;
  float small = 0.0f;
  float big = 0.0f;
  std::vector<PendingReflector> chain;
  std::vector<float> buffer;
};
BulgeContext bulge_context(std::uint64_t n);

// G from the left on rows k … k+order−1, columns c0 … c1 (inclusive): column by column
// for at most 31 columns, by whole row segments through `axpy_slice` from 32 on.
// `workspace` must hold at least c1 − c0 + 1 values.
void apply_bulge_reflector(std::span<float> h, const BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                           std::uint64_t c0, std::uint64_t c1, std::span<float> workspace);

// One implicit double-shift sweep over the window [lo, hi] (hi − lo ≥ 2). An empty `qt`
// selects the values-only form, which touches rows and columns lo … hi only; otherwise
// whole rows and columns of H are updated and every reflector is applied to Q from the
// right, Q held transposed in `qt` (its column c in row c). Each reflector's right
// update of the rows above its group of reflectors, and of Q, is made when the group
// ends, each element still taking the reflectors in their order.
void francis_double_shift_sweep(std::span<float> h, std::span<float> qt, std::uint64_t lo, std::uint64_t hi,
                                std::uint64_t n, ShiftKind kind, BulgeContext& context);

// The iteration. n < 3 returns at once with nothing touched. `ConvergenceError`
// { max_iters: limit, residual: francis_residual of the stuck window, tol: 2^-23 } when
// one deflation needs more than `qr_iteration_limit`(n) sweeps; H (and Q) then hold
// partially iterated values.
nusk::Result<void> francis_qr_values(std::span<float> h, std::uint64_t n);
nusk::Result<void> francis_qr_with_q(std::span<float> h, std::span<float> q, std::uint64_t n);

}  // namespace nusk_ops::application::linalg::eigen
