#pragma once
// The device sizes of a CSR matrix with u32 indices, from its extents alone, so that a
// backend can refuse a matrix it cannot hold before anything is built on the host.
#include <cstdint>

#include <fmt/format.h>

#include "dravent_core/domain/error.hpp"

namespace dravent_core::domain {

// Bytes of each device part: nnz f32 values, nnz u32 column indices and rows + 1 u32
// row pointers; `indices` is the column indices followed by the row pointers, for a
// backend that keeps both in one buffer.
struct CsrDeviceBytes {
  std::uint64_t values = 0;
  std::uint64_t col_indices = 0;
  std::uint64_t row_ptr = 0;
  std::uint64_t indices = 0;
};

// The sizes, or `Allocation` when one exceeds the 64-bit byte range.
inline AccelResult<CsrDeviceBytes> csr_device_bytes(std::uint64_t rows, std::uint64_t nnz) {
  CsrDeviceBytes b;
  std::uint64_t pointers = 0;
  if (__builtin_mul_overflow(nnz, std::uint64_t{4}, &b.values) ||
      __builtin_add_overflow(rows, std::uint64_t{1}, &pointers) ||
      __builtin_mul_overflow(pointers, std::uint64_t{4}, &b.row_ptr) ||
      __builtin_add_overflow(b.values, b.row_ptr, &b.indices))
    return fail(Allocation{
        fmt::format("a CSR matrix of {0} rows and {1} entries exceeds the 64-bit byte range", rows, nnz)});
  b.col_indices = b.values;
  return b;
}

}  // namespace dravent_core::domain
