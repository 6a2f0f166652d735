#pragma once
// Steps the blocked entries share: the operand checks, the empty host matrix of the
// 0 × 0 case and the device-ownership test of the finishing passes.
#include <cstdint>
#include <string_view>

#include "dravent_cuda/application/common.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"

namespace dravent_cuda::application::decomposition {

// The order n of a square operand that fits `storage_len` and is dense (offset 0,
// C-contiguous); `operation` names it in the dense-operand error.
AccelResult<std::uint64_t> require_square_dense(std::string_view operation, const nusk::Layout2& layout,
                                                std::uint64_t storage_len);

// A 0 × 0 host matrix (shape [0, 0], strides [0, 1], offset 0).
nusk::ArrayView empty_host_matrix();

// The buffer's memory was made in the device's context (empty buffers hold theirs too).
inline bool belongs_to(const F32Buffer& buffer, const CudaDevice& device) {
  return buffer.context != nullptr && buffer.context == device.context;
}

}  // namespace dravent_cuda::application::decomposition
