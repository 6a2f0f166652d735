#pragma once
// The singular value decomposition, the singular values alone, the pseudo-inverse and
// the bidiagonal reduction on a CUDA device, each as a host round trip: the whole
// buffer is downloaded, the host algorithm reads it through the operand's own layout
// (any strides, offset or transposition), and the results are uploaded as new
// buffers. All copies are synchronous on the default stream. The operand is never
// written.
//
// Every entry requires a layout that fits its buffer ("layout rejected: {0}") and an
// operand made in the device's context ("<operation> input must belong to the
// dispatch device").
//
// Results the device cannot hold (past its total memory) are refused with an
// `Allocation` error before anything is downloaded or computed. All entries run the
// shared frame of dravent_core (decomposition/round_trip.hpp).
#include <cstdint>

#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/application/decomposition/records.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition::svd {

// The thin SVD of any shape: U [m, k], Vᵀ [k, n] and S [k] on the device, the host
// record beside them. An operand with no rows or no columns gives three empty
// buffers and a record with empty host arrays [0, 0]. Host failures: "SVD
// decomposition failed: {0}".
AccelResult<DeviceSvdFactors> cuda_svd(const CudaDevice& device, const F32Buffer& operand,
                                       const nusk::Layout2& layout);

// min(rows, cols) values, descending; empty for an empty operand. Host failures:
// "Singular values failed: {0}".
AccelResult<F32Buffer> cuda_singular_values(const CudaDevice& device, const F32Buffer& operand,
                                            const nusk::Layout2& layout);

// The [cols, rows] pseudo-inverse, row-major; empty for an empty operand. Host
// failures: "Pseudoinverse failed: {0}".
AccelResult<F32Buffer> cuda_pinv(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout);

// The numerical rank: the singular values above τ(m, n)·σmax (nusk_ops rank.hpp),
// from the host route `singular_values` takes, the rank `pinv` inverts. Nothing is
// uploaded. "matrix rank/det is undefined for empty matrix with shape {0}" for an operand without elements; "matrix rank is undefined for a
// matrix containing NaN" and "... containing an infinite entry" for non-finite ones.
// Host failures: "Matrix rank failed: {0}".
AccelResult<std::uint64_t> cuda_matrix_rank(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout);

// rows ≥ cols, else "Bidiagonalization requires m ≥ n, got shape [{0}, {1}]". Every
// shape runs the host reduction, 0 × 0 included. Host failures: "Bidiagonalization
// failed: {0}".
AccelResult<DeviceBidiagonalFactors> cuda_bidiagonalize(const CudaDevice& device, const F32Buffer& operand,
                                                        const nusk::Layout2& layout);

}  // namespace dravent_cuda::application::decomposition::svd
