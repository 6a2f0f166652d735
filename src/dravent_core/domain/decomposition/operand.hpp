#pragma once
// The operand checks every device decomposition entry runs before it copies its input.
#include <cstdint>
#include <string_view>

#include "dravent_core/domain/error.hpp"
#include "nusk/layout.hpp"

namespace dravent_core::domain::decomposition {

// The order n of a square operand that fits its storage. A 0 x 0 operand returns 0
// without looking at the storage; layout errors come back as "layout rejected: {0}".
AccelResult<std::uint64_t> require_square_operand(const nusk::Layout2& layout, std::uint64_t storage_len);

// The blocked drivers move the matrix as dense rows: the operand must have offset 0 and
// C-contiguous strides (axes of extent 1 may have any stride). `operation` is "LU",
// "cholesky" or "QR".
AccelResult<void> require_dense_operand(std::string_view operation, const nusk::Layout2& layout);

}  // namespace dravent_core::domain::decomposition
