#pragma once
// Machine constants of the host linear algebra and the power-of-two scaling gates.
//
// Several factorisations form squares and products of matrix entries and compare
// them against an absolute underflow floor. A gate measures the input and, when its
// largest magnitude lies outside a safe window, answers an exponent k: the caller
// works on A·2^-k and scales its results back by 2^k. Powers of two change no
// significand bit, so both moves are exact unless a value lands among the subnormals.
//
// Every routine here gives the same bits on every processor: integer logic, exact
// power-of-two scaling (ldexp semantics), f32 sums in a fixed order and correctly
// rounded square roots.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg {

// f32 constants, derived once at run time from the arithmetic itself:
//   eps    = 2^-23, the unit of relative rounding;
//   safmin = 2^-126, the smallest positive normal value;
//   low    = safmin·2^23 = 2^-103: for every x ≥ low, eps·x is still normal;
//   maxf   = (2 − 2^-23)·2^127, the largest finite value.
struct MachineConstants {
  float eps;
  float safmin;
  float low;
  float maxf;
};
const MachineConstants& machine_constants();

// ⌊log2 |v|⌋ for a finite non-zero v, exact for subnormals (−127 … −149); 0 for 0,
// ±∞ and NaN.
std::int32_t float_exponent(float v);

// std::ldexp(x, e), the same bits, without the library call on the common exponents. Where
// 2^e is itself a normal number the product x·2^e is the exact value rounded once, which is
// what ldexp returns (exact, or rounded into the subnormals, or ±∞), flush-to-zero alike: a
// result ldexp forms in the subnormals it also forms by one product. e = 0, what the hot
// loops (reflectors, rotations, the gates' sums) mostly meet, returns x itself, where ldexp
// would quiet a signalling NaN and, under flush-to-zero, flush a subnormal x: the callers'
// next arithmetic quiets the one, and none of them runs under flush-to-zero.
template <typename T>
inline T times_pow2(T x, int e) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  if (e == 0) return x;
  if constexpr (std::is_same_v<T, float>) {
    if (e >= -126 && e <= 127) return x * std::bit_cast<float>(static_cast<std::uint32_t>(e + 127) << 23);
  } else {
    if (e >= -1022 && e <= 1023) return x * std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
  }
  return std::ldexp(x, e);
}

// ⌈log2 max(n, 1)⌉: 0 for 0 and 1, 1 for 2, 2 for 3 and 4, 3 for 5.
std::uint32_t ceil_log2(std::uint64_t n);
// ⌈ceil_log2(n) / 2⌉.
std::uint8_t ceil_log2_half(std::uint64_t n);

// A sum of squares held as mantissa·2^exponent. Not normalised; the mantissa stays
// below 2 after every combination step.
struct Pow2Sum {
  std::int32_t exponent = 0;
  float mantissa = 0.0f;
  bool operator==(const Pow2Sum&) const = default;
};

// Σ (x_i/s)² by a recursive pairwise sum that keeps its own binary exponent, so no
// partial sum overflows or underflows whatever the magnitude of x.
Pow2Sum sum_squares_pow2(std::span<const float> x, float s);

// The checked sum of squares: m·2^e with a relative error bound tau (a power of two).
struct ScaledSumSquares {
  float m;
  std::int32_t e;
  float tau;
};

// Over x[0 .. count) with s = max|x| > 0. Nothing when the error bound reaches 1/2 or
// the mantissa is not a positive finite number. count must not exceed x.size().
std::optional<ScaledSumSquares> scaled_sum_squares_checked(std::span<const float> x, std::uint64_t count, float s);

// An exponent g ≥ 0 with ‖x‖₂ ≤ 2^g·mu, mu = max|x| > 0, over x[0 .. count).
std::int32_t select_pow2_scale(std::span<const float> x, std::uint64_t count, float mu);

// A lower bound g ≥ 0 with ‖x‖₂ ≥ 2^g·mu, over x[0 .. count); 0 when the checked sum
// gives nothing.
std::int32_t norm_ratio_lower_bound(std::span<const float> x, std::uint64_t count, float mu);

// The exponent n of the smallest power-of-two move x·2^-n that lands in [lo, hi]:
// nothing when x is already inside (the bounds included), n ≥ 1 when x > hi, n ≤ −1
// when x < lo. The opposite bound is not checked again. Meant for positive finite x;
// a value no power of two can move into the window (0, negative, ±∞, NaN) gives
// nothing instead of searching forever.
std::optional<std::int32_t> pow2_exponent_into_range(float x, float lo, float hi);

// The window [lower, upper] for the largest magnitude, for a degree and a headroom
// exponent: degree 1 gives [low, maxf·2^-headroom]; degree d ≥ 2 takes ⌊log2 d⌋ f32
// square roots of both and widens them by one rounding each (lower·(1 + eps),
// upper·(1 − eps)); degree 0 only widens.
struct GateBounds {
  float lower;
  float upper;
};
GateBounds scaling_gate_bounds(std::uint32_t degree, std::int32_t headroom);

// The gate decision for a largest magnitude mu > 0 (finite), with the degree, the
// headroom exponent and the floor exponent given directly. Refuses with `Overflow`
// when lower > upper, then when the floor low·2^floor_exponent exceeds upper;
// otherwise answers the exponent k of the move of mu into [max(floor, lower), upper],
// or nothing.
nusk::Result<std::optional<std::int32_t>> scaling_gate_exponent(float mu, std::uint32_t degree,
                                                                std::int32_t headroom,
                                                                std::int32_t floor_exponent);

// The Jacobi eigensolver's gate over its flat working copy (degree 1 from its caller):
// the exponent k only; the caller scales its copy by 2^-k itself. Empty, all-zero or
// non-finite values give nothing: the caller's own checks report non-finite input.
nusk::Result<std::optional<std::int32_t>> scaling_gate_jacobi(std::span<const float> values,
                                                              std::uint32_t degree);

// The matrix gates answer a scaled row-major copy A·2^-k (k ≠ 0) of the view's shape,
// or nothing (the caller then works on its own view), or a refusal.
struct ScaledCopy {
  nusk::OwnedArray2 array;
  std::int32_t k = 0;
};
using MatrixGateResult = nusk::Result<std::optional<ScaledCopy>>;

MatrixGateResult scaling_gate_col_piv_qr(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t rows);
MatrixGateResult scaling_gate_schur(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t n);
MatrixGateResult scaling_gate_svd(const nusk::ArrayView& a, std::uint32_t degree, std::uint64_t rows,
                                  std::uint64_t cols);

// Multiplies every value by 2^k (ldexp semantics), then fails with `Overflow` naming
// `reason` at the first value that is not finite; every value stays scaled.
nusk::Result<void> scale_by_pow2_checked(std::span<float> values, std::int32_t k, const char* reason);

}  // namespace nusk_ops::application::linalg
