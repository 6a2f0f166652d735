/*
 * Moves a CSR matrix between host vectors and two device buffers, one of f32 values and one that
 * packs column indices and row pointers together as u32. Uploading checks sizes, narrows the
 * 64-bit indices, then makes the value buffer and after it the index buffer. Downloading reads
 * both back, splits the index data at the stored start position and widens it to 64 bits again.
 * Failures travel as error results, except a split position past the end of the index data, which
 * is a broken invariant and goes to base::stopf.
 */
#include "dravent_wgpu/infrastructure/csr_transfer.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "dravent_core/domain/csr_size.hpp"
#include "dravent_wgpu/infrastructure/transfer.hpp"

namespace dravent_wgpu::infrastructure {

using namespace dravent_core::domain;

namespace {

constexpr std::string_view kStorageName = "WGPU storage";
constexpr std::string_view kUploadLabel = "dravent-upload";

// Appends `wide` narrowed to u32; the first value that does not fit names itself.
AccelResult<void> append_narrowed(std::vector<std::uint32_t>& out, const std::vector<std::uint64_t>& wide,
                                  std::string_view what) {
  for (std::uint64_t v : wide) {
    // 4294967295 still fits, 4294967296 is refused. Values appended before the refusal stay in
    // `out`, so the caller has to drop the vector on failure.
    if (v > UINT32_MAX) return fail(Dispatch{fmt::format("{} {} exceeds u32 range", what, v)});
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return {};
}

AccelResult<std::vector<std::uint32_t>> read_indices(const WebgpuDeviceContext& ctx, const WgpuBuffer& buffer) {
  std::vector<std::uint32_t> host;
  // An empty buffer gives an empty vector without any device read.
  if (buffer.len == 0) return host;
  try {
    host.resize(buffer.len);
  } catch (const std::exception& e) {
    return fail(
        Allocation{fmt::format("WGPU host download allocation for {} elements failed: {}", buffer.len, e.what())});
  }
  // This product cannot wrap: a vector of `buffer.len` u32 elements has just been allocated, so
  // its byte size is representable.
  const std::uint64_t bytes = buffer.len * sizeof(std::uint32_t);
  auto r =
      read_back(ctx, buffer, ReadBackRange{0, bytes, bytes}, kWaitDeadline, std::as_writable_bytes(std::span(host)));
  if (!r) return fail(std::move(r.error()));
  return host;
}

}  // namespace

AccelResult<void> check_csr_capacity(const WebgpuDeviceContext& ctx, std::uint64_t rows, std::uint64_t nnz) {
  auto bytes = csr_device_bytes(rows, nnz);
  // A size that cannot be computed is reported with csr_device_bytes' own error, before any limit
  // is compared.
  if (!bytes) return fail(std::move(bytes.error()));
  // Both sizes are whole u32/f32 elements, so they are already 4-byte aligned.
  for (const std::uint64_t b : {bytes->values, bytes->indices})
    if (auto ok = check_buffer_limit(ctx, b, kStorageName); !ok) return ok;
  return {};
}

AccelResult<WgpuSparseStorage> upload_csr(const WebgpuDeviceContext& ctx, const CsrMatrix& host) {
  if (auto ok = check_csr_capacity(ctx, host.nrows, host.nnz()); !ok) return fail(std::move(ok.error()));
  // Columns [0, 2, 1] with row pointers [0, 2, 3] become [0, 2, 1, 0, 2, 3]: 24 bytes, row
  // pointers starting at 3, longest row 2. The append order is the layout that download_csr
  // splits.
  std::vector<std::uint32_t> indices;
  indices.reserve(host.col_indices.size() + host.row_ptr.size());
  if (auto r = append_narrowed(indices, host.col_indices, "CSR column index"); !r) return fail(std::move(r.error()));
  if (auto r = append_narrowed(indices, host.row_ptr, "CSR row pointer"); !r) return fail(std::move(r.error()));

  auto values = upload_f32_padded(ctx, host.values);
  if (!values) return fail(std::move(values.error()));
  // The index vector goes up the way upload_f32_padded does it, as u32 elements.
  // On any failure the values buffer is released with `values`.
  auto size = align_up(indices.size() * sizeof(std::uint32_t), 4);
  if (!size) return fail(std::move(size.error()));
  if (auto r = check_buffer_limit(ctx, *size, kStorageName); !r) return fail(std::move(r.error()));
  auto tier = check_placement({});
  if (!tier) return fail(std::move(tier.error()));
  auto buffer = create_storage_buffer(ctx, kUploadLabel, *size, std::as_bytes(std::span(indices)));
  if (!buffer) return fail(std::move(buffer.error()));
  // The differences are unsigned, so this relies on row pointers that never decrease. A matrix
  // without rows keeps 0.
  std::uint64_t longest_row = 0;
  for (std::size_t r = 1; r < host.row_ptr.size(); ++r)
    longest_row = std::max(longest_row, host.row_ptr[r] - host.row_ptr[r - 1]);
  // The index buffer's length counts u32 elements, not bytes, because read_indices sizes its host
  // vector from it.
  return WgpuSparseStorage{host.col_indices.size(),
                           host.nrows,
                           host.ncols,
                           std::move(*values),
                           WgpuBuffer{std::move(*buffer), ctx.pipeline_cache, indices.size(), *tier},
                           longest_row};
}

AccelResult<CsrMatrix> download_csr(const WebgpuDeviceContext& ctx, const WgpuSparseStorage& storage) {
  auto values = download_buffer_f32(ctx, storage.values);
  if (!values) return fail(std::move(values.error()));
  auto indices = read_indices(ctx, storage.indices);
  if (!indices) return fail(std::move(indices.error()));
  // Checked before the iterator is formed, since one past the end would be undefined behaviour. A
  // start equal to the size passes and leaves `row_ptr` empty for csr_from_parts to judge.
  if (storage.row_ptr_start > indices->size())
    base::stopf("invariant: CSR row pointers start within the index buffer ({} > {})", storage.row_ptr_start,
                indices->size());
  const auto split = indices->begin() + static_cast<std::ptrdiff_t>(storage.row_ptr_start);
  std::vector<std::uint64_t> col_indices(indices->begin(), split);
  std::vector<std::uint64_t> row_ptr(split, indices->end());
  auto matrix = nusk_ops::application::sparse::csr_from_parts(std::move(*values), std::move(col_indices),
                                                              std::move(row_ptr), storage.rows, storage.cols);
  if (!matrix)
    return fail(Allocation{fmt::format("Failed to reconstruct CPU CsrMatrix: {}", nusk::to_string(matrix.error()))});
  return std::move(*matrix);
}

}  // namespace dravent_wgpu::infrastructure
