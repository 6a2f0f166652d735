#pragma once
// LU with partial pivoting, P·A = L·U, of a square device matrix: the blocked driver
// factors panels on the host and updates the trailing block with a GEMM kernel; the
// split pass turns the packed factor into separate L and U matrices.
#include <cstdint>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/common.hpp"
#include "nusk/layout.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"

namespace dravent_cuda::application::decomposition {

// What `cuda_lu` hands to the dispatcher.
struct DeviceLuFactors {
  // The packed factor on the host ([n, n]: L multipliers below the diagonal, U on and
  // above), the row permutation (row i of L·U is row perm[i] of A) and its sign.
  nusk_ops::application::linalg::factor::LuFactors factors;
  F32Buffer factor;  // the same packed factor on the device, n·n row-major
  std::uint64_t n = 0;
};

// Checks that the operand is square, fits its buffer and is dense (offset 0,
// C-contiguous), copies it (its buffer must hold exactly n·n elements) and factors
// the copy with blocks of min(n, 64) columns.
AccelResult<DeviceLuFactors> cuda_lu(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout);

// C -= A·B on the device; nothing for m, k or n = 0. Every value must fit u32 (m, n,
// k, the strides, the offsets, each named: "GEMM m {0} exceeds u32 range", ...), and
// so must each operand's last element index ("GEMM C last index", ...), which must
// also lie inside its buffer. Returns without waiting.
AccelResult<void> cuda_gemm_update(const CudaDevice& device,
                                   const dravent_core::domain::decomposition::blocked::GemmArgs<F32Buffer>& args);

struct PackedLuSplit {
  F32Buffer lower;  // unit lower triangular, n·n row-major
  F32Buffer upper;  // upper triangular, n·n row-major
};

// Splits an n × n packed LU factor of this device into L and U with one pass.
AccelResult<PackedLuSplit> cuda_split_packed_lu(const CudaDevice& device, const F32Buffer& packed, std::uint64_t n);

}  // namespace dravent_cuda::application::decomposition
