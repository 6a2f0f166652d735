#pragma once
// Householder QR, A = Q·R, of an m × n device matrix (m ≥ n): host panels, the
// reflectors of each panel applied to the trailing columns by GEMM passes in
// compact-WY form, and Q formed on the device from the stored reflectors the same way.
#include <cstdint>
#include <span>
#include <vector>

#include "dravent_core/domain/decomposition/blocked/backend.hpp"
#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/application/decomposition/kernels.hpp"
#include "nusk/layout.hpp"
#include "nusk_ops/application/linalg/factor/householder_qr.hpp"

namespace dravent_cuda::application::decomposition {

// Columns per panel, in the factorisation and in Q formation.
inline constexpr std::uint64_t kQrBlock = 32;

// What `cuda_qr` hands to the dispatcher.
struct DeviceQrFactors {
  // packed (m·n row-major: R on and above the diagonal, reflector tails below), heads
  // and betas (n each; H_j = I − β_j·v_j·v_jᵀ, v_j = (heads[j], tail)), m and n.
  nusk_ops::application::linalg::factor::HouseholderQr qr;
  F32Buffer r;  // R on the device, m·n row-major, exact zeros below the diagonal
  std::uint64_t m = 0;
  std::uint64_t n = 0;
};

// Refuses m < n, checks that the layout fits the buffer and is dense, that Q (m × m)
// and R fit the device's total memory (the message of the other routes), copies the
// operand (its buffer must hold exactly m·n elements) and factors the copy with
// blocks of min(n, 32) columns, every trailing update on the device.
AccelResult<DeviceQrFactors> cuda_qr(const CudaDevice& device, const F32Buffer& operand, const nusk::Layout2& layout);

// The m × m identity in a new buffer of `count` = m·m elements (empty for 0).
AccelResult<F32Buffer> cuda_fill_identity(const CudaDevice& device, std::uint64_t m, std::uint64_t count);

// Q (m × m, row-major) in a new buffer, from factors made on this device.
AccelResult<F32Buffer> cuda_qr_accumulate_q(const DeviceQrFactors& factors, const CudaDevice& device);

}  // namespace dravent_cuda::application::decomposition
