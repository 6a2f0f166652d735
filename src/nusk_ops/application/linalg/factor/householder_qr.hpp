#pragma once
// Blocked Householder QR, A = Q·R, of an m × n f32 matrix with m ≥ n. Every column
// gets a reflector H_k = I − β_k·v_k·v_kᵀ acting on rows k … m−1, normalised to
// v_k[0] = 1 (so no vᵀ·a overflows where R does not), and Q = H_0·H_1·…·H_{n−1}. Matrices of 256 rows or more are taken in
// blocks of 32 columns whose reflectors reach the trailing columns at once in compact
// WY form, through three SIMD GEMM calls.
//
// The result is the same on every processor: below 256 rows every product is rounded
// before its addition, and the GEMM is one fused multiply-add chain per entry on
// every path. Sums over the rows (norms, the in-block updates, Vᵀ·C) run in blocks of
// rows whose partials are combined pairwise (pairwise_sum.hpp).
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk_ops/application/linalg/common.hpp"

namespace nusk_ops::application::linalg::factor {

// Sizes up to which working vectors stay inline.
inline constexpr std::size_t kQrInlineReflectors = 128;

struct HouseholderQr {
  // m·n row-major: R on and above the diagonal (R(k, k) = −‖x‖ for a positive diagonal
  // entry x, +‖x‖ otherwise); below the diagonal of column k the tail of v_k.
  std::vector<float> packed;
  SmallVec<float, kQrInlineReflectors> heads;  // v_k[0], 1 as this QR makes them
  SmallVec<float, kQrInlineReflectors> betas;  // 2 / (v_k·v_k), in [1, 2]
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// Errors, in order: ShapeMismatch { [m, n], [n, n] } for m < n;
// StorageError "QR input contains a non-finite value";
// StorageError "QR pivot column {k} has zero norm: matrix is rank-deficient" for a
// column whose remaining entries are all zero;
// StorageError "QR factors contain a non-finite value" when an entry of R leaves the
// f32 range.
nusk::Result<HouseholderQr> householder_qr_decompose(const nusk::ArrayView& a);

// R as an owned [m, n] array: packed(i, j) for i ≤ j, +0 elsewhere.
nusk::OwnedArray2 householder_qr_r(const HouseholderQr& qr);

// The triangular factor T (b × b, row-major, upper) of b reflectors held as the
// columns of V (rows × b, row-major; zeros above row j of column j, its head in row j):
// H_0·…·H_{b−1} = I − V·T·Vᵀ.
void accumulate_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> t,
                                std::uint64_t rows, std::uint64_t b);

// C (rows × c, row-major) ← (I − V·Tᵀ·Vᵀ)·C = H_{b−1}·…·H_0·C. Nothing for c = 0 or b = 0.
void apply_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> c,
                           std::uint64_t rows, std::uint64_t cols, std::uint64_t b);

}  // namespace nusk_ops::application::linalg::factor
