#pragma once
// Products of a CSR matrix on a CUDA device with dense f32 data: CSR × vector (one
// thread per row) and CSR × dense matrix (one thread per output element), each row
// split into segments with a thread each when it is long. Products are summed in
// the blocked order of dravent_core's sparse_blocking.hpp, as on WebGPU.
#include <cstdint>
#include <string>
#include <string_view>

#include "dravent_cuda/application/common.hpp"
#include "dravent_cuda/infrastructure/csr.hpp"

namespace dravent_cuda::application {

using infrastructure::CudaCsrMatrix;

// Holes: {0} element type, {1} segment (dravent_core's sparse_blocking.hpp), {2} the
// blocked sum of sparse_blocked_sum_source.
extern const std::string_view kSpmvKernelTemplate;
extern const std::string_view kSpmmKernelTemplate;
extern const std::string_view kSparseCombineKernelTemplate;

// The device function every sparse kernel sums with, for `element` ("float"): blocks
// of kSparseBlock terms, each a running sum, added in order.
std::string sparse_blocked_sum_source(std::string_view element);

// The parameter block of "spmm_kernel" (24 bytes).
struct SpmmMeta {
  std::uint32_t rows;
  std::uint32_t cols;
  std::int32_t b_stride_row;
  std::int32_t b_stride_col;
  std::uint32_t b_offset;
  std::uint32_t segments;  // per output; several write [outputs, segments] partials
};
static_assert(sizeof(SpmmMeta) == 24);

// A new buffer of `rows` elements. LengthMismatch{CSR cols, x.len}; "CSR row count {0}
// exceeds u32 range".
AccelResult<F32Buffer> cuda_spmv(const CudaDevice& device, const CudaCsrMatrix& matrix, const F32Buffer& x);

// A new C-contiguous buffer of CSR rows × dense columns. "spmm output length {0}
// exceeds u32 range" before anything is allocated; LengthMismatch{CSR cols, dense
// rows}; "layout rejected: {0}"; the narrowing errors ("CSR row count", "dense rhs
// column count", "dense rhs row stride", "dense rhs column stride", "dense rhs
// offset") and "dense rhs reachable offset {0} exceeds i32 range".
AccelResult<F32Buffer> cuda_spmm(const CudaDevice& device, const CudaCsrMatrix& matrix, const F32Buffer& dense,
                                 const nusk::Layout2& dense_layout);

}  // namespace dravent_cuda::application
