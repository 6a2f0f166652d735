#pragma once
// Real Schur decomposition A = Q·T·Qᵀ of a general square f32 matrix: the Schur scaling
// gate, Householder reduction to Hessenberg form, the Francis double-shift iteration,
// standardisation of the 2×2 diagonal blocks, and rescaling by the gate's power of two. The
// Hessenberg stage rounds by the processor's `dot_slice` path, so results may differ in the
// last bits between machines. The eigenvalues alone, by the same pipeline on the balanced
// blocks the matrix's pattern leaves, are in eigen.hpp.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::eigen {

// q: orthogonal Schur vectors, t: quasi-upper-triangular factor with standardised 2×2
// blocks; both n·n row-major (empty for n = 0).
struct SchurFactors {
  std::vector<float> q;
  std::vector<float> t;
  std::uint64_t n = 0;
};

// A standardised 2×2 block (a b; c d) = R·(a′ b′; c′ d′)·Rᵀ with R = (cs −sn; sn cs):
// either c′ = 0 (real eigenvalues a′, d′), or a′ = d′ and b′·c′ < 0 (the complex pair
// a′ ± i·√|b′|·√|c′|).
struct StandardBlock {
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;
  float d = 0.0f;
  float cs = 1.0f;
  float sn = 0.0f;
};
StandardBlock standardize_2x2_block(float a, float b, float c, float d);

// Standardises every 2×2 diagonal block of the row-major T in place (rows and columns
// of T outside the block rotated to match) and rotates the same columns of Q.
void schur_standardize_blocks(std::span<float> t, std::span<float> q, std::uint64_t n);

// Errors, in order: ShapeMismatch { [rows, cols], [rows, rows] }; the gate's Overflow
// refusals; the Hessenberg errors ("Hessenberg input contains a non-finite value");
// the Francis ConvergenceError; Overflow "Schur form entry exceeds the scalar range".
nusk::Result<SchurFactors> schur_decompose(const nusk::ArrayView& a);

// The Schur scaling gate's outcome for an n × n view: its scaled copy and exponent, or
// nothing where the view needs no scaling (the eigenvalue path gates its balanced blocks
// by it too).
struct Gated {
  std::optional<nusk::OwnedArray2> array;
  std::int32_t k = 0;
};
nusk::Result<Gated> schur_gate(const nusk::ArrayView& a, std::uint64_t n);

// Owned C-contiguous [n, n] copies of the factors.
nusk::OwnedArray2 schur_q(const SchurFactors& factors);
nusk::OwnedArray2 schur_t(const SchurFactors& factors);

}  // namespace nusk_ops::application::linalg::eigen
