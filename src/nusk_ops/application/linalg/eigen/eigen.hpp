#pragma once
// The eigenvalues of a general square f32 matrix. The eigenvalues the matrix's zero
// pattern exposes are isolated first (a symmetric permutation to block triangular form,
// whose triangular corners give their diagonal entries exactly); the block left between
// them is split into the strongly connected parts of its pattern, each balanced by a
// diagonal similarity of powers of two (balance.hpp) and run through the Schur pipeline
// without Q (schur.hpp): the Schur gate, the Hessenberg reduction, the Francis iteration,
// the 2×2 blocks standardised and read, and the gate's power of two scaled back.
#include <cstdint>
#include <vector>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::linalg::eigen {

// One eigenvalue, 8 bytes, real part first.
struct Eigenvalue {
  float re = 0.0f;
  float im = 0.0f;
  bool operator==(const Eigenvalue&) const = default;
};
static_assert(sizeof(Eigenvalue) == 8);

// n (re, im) pairs from the top of the diagonal of the permuted matrix's Schur form
// (the isolated ones at the top, the block's, the isolated ones at the bottom), a
// complex pair with its positive imaginary part first, real eigenvalues with +0.0
// imaginary parts; not sorted.
// Errors as `schur_decompose`, the last one being Overflow "eigenvalue exceeds the
// scalar range" (checked only when the gate scaled the input).
nusk::Result<std::vector<Eigenvalue>> general_eigenvalues(const nusk::ArrayView& a);

}  // namespace nusk_ops::application::linalg::eigen
