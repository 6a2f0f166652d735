#pragma once
// CSR matrices on a WebGPU device: the storage record and its upload from, and
// download to, the host `CsrMatrix`.
#include <cstdint>

#include "dravent_wgpu/infrastructure/buffer.hpp"
#include "nusk_ops/application/sparse/csr.hpp"

namespace dravent_wgpu::infrastructure {

using nusk_ops::application::sparse::CsrMatrix;

// The CSR storage of a sparse matrix on a WebGPU device. `indices` holds, as
// little-endian u32, the nnz column indices (aligned with `values`) followed by the
// rows + 1 row pointers, which start at position `row_ptr_start` (= nnz).
struct WgpuSparseStorage {
  std::uint64_t row_ptr_start = 0;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
  WgpuBuffer values;   // nnz f32
  WgpuBuffer indices;  // nnz + rows + 1 u32
  // The most entries any row stores, which sets how the products split rows; a record
  // made elsewhere keeps the bound every row meets, nnz.
  std::uint64_t longest_row = UINT64_MAX;
};

// Both buffers of a matrix of `rows` rows and `nnz` entries fit the enabled
// maxBufferSize, else the `Allocation` error an upload would meet; asked before
// anything of the matrix is built on the host.
AccelResult<void> check_csr_capacity(const WebgpuDeviceContext& ctx, std::uint64_t rows, std::uint64_t nnz);

// Checks the capacity, then narrows every column index, then every row pointer, to u32 ("CSR column index {0}
// exceeds u32 range", "CSR row pointer {0} exceeds u32 range") before any buffer is
// made, then uploads the values and the index vector ("dravent-upload").
AccelResult<WgpuSparseStorage> upload_csr(const WebgpuDeviceContext& ctx, const CsrMatrix& host);

// Reads both buffers back and rebuilds the host matrix through its validating
// constructor; parts it refuses give `Allocation` "Failed to reconstruct CPU
// CsrMatrix: <reason>".
AccelResult<CsrMatrix> download_csr(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& storage);

}  // namespace dravent_wgpu::infrastructure
