/*
 * Copies compressed sparse row matrices between host and device. The host keeps 64-bit column
 * indices and row pointers and the device 32-bit ones, so upload narrows them with a range check
 * and download widens them again. Upload checks capacity and index range before it creates a
 * buffer, so a matrix refused for either reason costs no device memory.
 */
#include "dravent_cuda/infrastructure/csr.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "dravent_core/domain/csr_size.hpp"

namespace dravent_cuda::infrastructure {

namespace {

using dravent_core::domain::Allocation;
using dravent_core::domain::Dispatch;
using dravent_core::domain::fail;

// Stops at the first value that does not fit: 4294967295 is kept, while 4294967296 is refused with
// an error naming the array and the value.
AccelResult<std::vector<std::uint32_t>> narrow_indices(std::span<const std::uint64_t> wide, std::string_view what) {
  std::vector<std::uint32_t> narrow;
  narrow.reserve(wide.size());
  for (std::uint64_t v : wide) {
    if (v > std::numeric_limits<std::uint32_t>::max())
      return fail(Dispatch{fmt::format("CSR {0} {1} exceeds u32 range", what, v)});
    narrow.push_back(static_cast<std::uint32_t>(v));
  }
  return narrow;
}

std::vector<std::uint64_t> widen(const base::HostVector<std::uint32_t>& narrow) {
  return std::vector<std::uint64_t>(narrow.begin(), narrow.end());
}

}  // namespace

AccelResult<void> cuda_check_csr_capacity(const CudaDevice& device, std::uint64_t rows, std::uint64_t nnz) {
  auto bytes = dravent_core::domain::csr_device_bytes(rows, nnz);
  if (!bytes) return fail(std::move(bytes.error()));
  // Each array becomes a buffer of its own, so each size is checked on its own, and the first
  // refusal is returned.
  for (const std::uint64_t b : {bytes->values, bytes->col_indices, bytes->row_ptr})
    if (auto ok = cuda_check_capacity(device, b); !ok) return ok;
  return {};
}

AccelResult<CudaCsrMatrix> cuda_upload_csr(const CudaDevice& device, const CsrMatrix& host) {
  if (auto ok = cuda_check_csr_capacity(device, host.nrows, host.nnz()); !ok) return fail(std::move(ok.error()));
  auto col_indices = narrow_indices(host.col_indices, "column index");
  if (!col_indices) return fail(col_indices.error());
  auto row_ptr = narrow_indices(host.row_ptr, "row pointer");
  if (!row_ptr) return fail(row_ptr.error());

  // Locals unwind in reverse: a failed row-pointer upload releases the column
  // indices, then the values.
  auto values_buf = cuda_upload_f32(device, std::span<const float>(host.values));
  if (!values_buf) return fail(values_buf.error());
  // Called with u32 spans here despite its name; the download reads both index arrays back as u32.
  auto cols_buf = cuda_upload_f32(device, std::span<const std::uint32_t>(*col_indices));
  if (!cols_buf) return fail(cols_buf.error());
  auto rows_buf = cuda_upload_f32(device, std::span<const std::uint32_t>(*row_ptr));
  if (!rows_buf) return fail(rows_buf.error());
  // Row pointers {0, 2, 5, 5} give lengths 2, 3 and 0, so the result is 3. With fewer than two
  // pointers it stays 0. The unsigned subtraction needs pointers that never decrease.
  std::uint64_t longest_row = 0;
  for (std::size_t r = 1; r < host.row_ptr.size(); ++r)
    longest_row = std::max(longest_row, host.row_ptr[r] - host.row_ptr[r - 1]);
  return CudaCsrMatrix(host.nrows, host.ncols, std::move(*values_buf), std::move(*cols_buf), std::move(*rows_buf),
                       longest_row);
}

AccelResult<CsrMatrix> cuda_download_csr(const CudaDevice& device, const CudaCsrMatrix& matrix) {
  auto values = cuda_download<float>(device, matrix.values);
  if (!values) return fail(values.error());
  auto col_indices = cuda_download<std::uint32_t>(device, matrix.col_indices);
  if (!col_indices) return fail(col_indices.error());
  auto row_ptr = cuda_download<std::uint32_t>(device, matrix.row_ptr);
  if (!row_ptr) return fail(row_ptr.error());

  // The host matrix owns a std::vector, filled by one copy of the download.
  auto host = nusk_ops::application::sparse::csr_from_parts(std::vector<float>(values->begin(), values->end()),
                                                            widen(*col_indices),
                                                            widen(*row_ptr), matrix.rows, matrix.cols);
  // The parts are put together through the host constructor, which can refuse them; its reason is
  // carried in the text of an Allocation error.
  if (!host) return fail(Allocation{fmt::format("Failed to reconstruct CPU CsrMatrix: {0}", nusk::to_string(host.error()))});
  return std::move(*host);
}

}  // namespace dravent_cuda::infrastructure
