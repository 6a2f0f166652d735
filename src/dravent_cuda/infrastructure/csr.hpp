#pragma once
// The device form of a CSR sparse matrix: 32-bit indices on the device, 64-bit on
// the host. Uploads narrow every index before any device work; downloads validate
// the parts as a host CsrMatrix before handing one back.
#include <cstdint>

#include "dravent_cuda/infrastructure/buffer.hpp"
#include "nusk_ops/application/sparse/csr.hpp"

namespace dravent_cuda::infrastructure {

using nusk_ops::application::sparse::CsrMatrix;

struct CudaCsrMatrix {
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  CudaBuffer<float> values;                // nnz
  CudaBuffer<std::uint32_t> col_indices;   // nnz
  CudaBuffer<std::uint32_t> row_ptr;       // rows + 1
  // The most entries any row stores, which sets how the products split rows; a record
  // made without it keeps the bound every row meets, nnz.
  std::uint64_t longest_row = UINT64_MAX;

  CudaCsrMatrix() = default;
  CudaCsrMatrix(std::uint64_t r, std::uint64_t c, CudaBuffer<float> v, CudaBuffer<std::uint32_t> ci,
                CudaBuffer<std::uint32_t> rp, std::uint64_t longest = UINT64_MAX) noexcept
      : rows(r),
        cols(c),
        values(std::move(v)),
        col_indices(std::move(ci)),
        row_ptr(std::move(rp)),
        longest_row(longest) {}
  CudaCsrMatrix(CudaCsrMatrix&&) noexcept = default;
  CudaCsrMatrix& operator=(CudaCsrMatrix&&) noexcept = default;
  // Releases the components in field order: values, column indices, row pointers.
  ~CudaCsrMatrix() {
    values.reset();
    col_indices.reset();
    row_ptr.reset();
  }
};

// The three buffers of a matrix of `rows` rows and `nnz` entries each fit the
// device's total memory, else the `Allocation` error an upload would meet; asked
// before anything of the matrix is built on the host.
AccelResult<void> cuda_check_csr_capacity(const CudaDevice& device, std::uint64_t rows, std::uint64_t nnz);

// Checks the capacity, then narrows the indices ("CSR column index {0} exceeds u32 range", then "CSR row
// pointer {0} exceeds u32 range", nothing allocated), then uploads values, column
// indices and row pointers, releasing what was uploaded on a failure.
AccelResult<CudaCsrMatrix> cuda_upload_csr(const CudaDevice& device, const CsrMatrix& host);

// Downloads the three components, widens the indices and validates the result;
// a refusal is Allocation "Failed to reconstruct CPU CsrMatrix: {0}".
AccelResult<CsrMatrix> cuda_download_csr(const CudaDevice& device, const CudaCsrMatrix& matrix);

}  // namespace dravent_cuda::infrastructure
