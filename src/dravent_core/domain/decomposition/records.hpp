#pragma once
// What the host round-trip decompositions with more than one result hand back, on
// either backend: the factors as new device buffers (C-contiguous row-major f32,
// owned by the record), the permutations and counts that stay on the host, and for
// some the host decomposition itself. The buffers carry no shape; the counts (or the
// operand's shape) give it.
#include <cstdint>
#include <optional>
#include <vector>

#include "nusk_ops/application/linalg/eigen/jacobi.hpp"
#include "nusk_ops/application/linalg/factor/col_piv_qr.hpp"
#include "nusk_ops/application/linalg/factor/full_piv_lu.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

namespace dravent_core::domain::decomposition {

// symmetric_eigen: values ascending, vectors [n, n] with column j for values[j].
template <typename Buffer>
struct DeviceSymmetricEigen {
  nusk_ops::application::linalg::eigen::SymmetricEigen eigen;
  Buffer values;   // n
  Buffer vectors;  // n·n
  std::uint64_t n = 0;
};

// svd: A = U·diag(s)·Vᵀ with k = min(m, n). The host record holds V [n, k]; the
// device holds Vᵀ, the factor the caller hands out, so it is uploaded once.
template <typename Buffer>
struct DeviceSvdFactors {
  nusk_ops::application::linalg::svd::SvdFactors factors;
  Buffer u;   // [m, k]
  Buffer vt;  // [k, n]
  Buffer s;   // [k], descending
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// bidiagonalize: A = U·B·Vᵀ, B upper bidiagonal.
template <typename Buffer>
struct DeviceBidiagonalFactors {
  std::uint64_t m = 0;
  std::uint64_t n = 0;
  Buffer u;  // [m, m]
  Buffer b;  // [m, n]
  Buffer v;  // [n, n]
};

// hessenberg: A = Q·H·Qᵀ, H upper Hessenberg.
template <typename Buffer>
struct DeviceHessenbergFactors {
  std::uint64_t n = 0;
  Buffer q;  // [n, n]
  Buffer h;  // [n, n]
};

// schur: A = Q·T·Qᵀ, T quasi-upper-triangular with standardised 2 × 2 blocks.
template <typename Buffer>
struct DeviceSchurFactors {
  std::uint64_t n = 0;
  Buffer q;  // [n, n]
  Buffer t;  // [n, n]
};

// col_piv_qr: A·P = Q·R; column j of Q·R is column perm[j] of A. `factors` is absent
// only for an operand without rows and columns.
template <typename Buffer>
struct DeviceColPivQrFactors {
  std::vector<std::uint64_t> perm;  // n
  std::optional<nusk_ops::application::linalg::factor::ColPivQR> factors;
  Buffer q;  // [m, m]
  Buffer r;  // [m, n]
  std::uint64_t rank = 0;
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// full_piv_lu: P·A·Q = L·U, (P·A·Q)[i][j] = A[row_perm[i]][col_perm[j]]. `lu` is the
// packed factor as the host left it (beyond `rank` the unreduced remainder); the sign
// is reachable through `factors`, which is absent only for n = 0.
template <typename Buffer>
struct DeviceFullPivLuFactors {
  std::vector<std::uint64_t> row_perm;  // n
  std::vector<std::uint64_t> col_perm;  // n
  std::optional<nusk_ops::application::linalg::factor::FullPivLU> factors;
  Buffer lu;  // [n, n]
  std::uint64_t rank = 0;
  std::uint64_t n = 0;
};

// bunch_kaufman: P·A·Pᵀ = L·D·Lᵀ, (P·A·Pᵀ)[i][j] = A[perm[i]][perm[j]].
template <typename Buffer>
struct DeviceBunchKaufmanFactors {
  std::vector<std::uint64_t> perm;  // n
  Buffer l;     // [n, n], unit lower triangular
  Buffer d;     // [n, n], 1 × 1 and 2 × 2 diagonal blocks
  std::uint64_t n = 0;
};

}  // namespace dravent_core::domain::decomposition
