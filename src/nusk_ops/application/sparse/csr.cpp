#include "nusk_ops/application/sparse/csr.hpp"

#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/alloc.hpp"
#include "base/stop.hpp"

namespace nusk_ops::application::sparse {
namespace {

nusk::NuskError invalid(const char* rule) { return nusk::StorageError{std::string("invalid CSR: ") + rule}; }

// Appends the kept elements of one row; `at(j)` reads column j.
template <typename At>
void append_row(CsrMatrix& m, std::uint64_t ncols, At at) {
  for (std::uint64_t j = 0; j < ncols; ++j) {
    const float x = at(j);
    if (x == 0.0f) continue;  // +0.0 and -0.0; NaN compares unequal and is kept
    m.values.push_back(x);
    m.col_indices.push_back(j);
  }
  m.row_ptr.push_back(m.values.size());
}

// Row-major element count of a C-contiguous view whose run lies inside its storage.
bool dense_rows(const nusk::ArrayView& v) {
  if (!nusk::layout2_is_c_contiguous(v.layout)) return false;
  std::uint64_t count = 0;
  std::uint64_t end = 0;
  return !__builtin_mul_overflow(v.layout.shape[0], v.layout.shape[1], &count) &&
         !__builtin_add_overflow(v.layout.offset, count, &end) && end <= v.storage_len;
}

}  // namespace

CsrMatrix csr_from_dense(const nusk::ArrayView& view) {
  const nusk::Layout2& l = view.layout;
  const auto [nrows, ncols] = l.shape;
  CsrMatrix m;
  m.nrows = nrows;
  m.ncols = ncols;
  // An empty view may claim more rows than a row_ptr can have: that much memory is
  // not available. A view's extents fit a signed size, so nrows + 1 cannot wrap.
  base::allocate_labelled(nrows + 1, sizeof(std::uint64_t), "the CSR row pointers", [&] {
    if (nrows >= m.row_ptr.max_size()) throw std::bad_alloc();
    m.row_ptr.reserve(nrows + 1);
  });
  m.row_ptr.push_back(0);
  if (dense_rows(view)) {
    for (std::uint64_t r = 0; r < nrows; ++r) {
      const float* row = view.data + l.offset + r * ncols;
      append_row(m, ncols, [row](std::uint64_t j) { return row[j]; });
    }
    return m;
  }
  for (std::uint64_t r = 0; r < nrows; ++r) {
    // A row without columns has no element (r, 0) to locate.
    if (ncols == 0) {
      m.row_ptr.push_back(0);
      continue;
    }
    auto start = nusk::layout_physical_offset(l, {r, 0});
    if (!start) base::stop_with("row start is in bounds", start.error());
    const float* row = view.data + *start;
    const std::int64_t step = l.strides[1];
    append_row(m, ncols, [row, step](std::uint64_t j) { return row[static_cast<std::int64_t>(j) * step]; });
  }
  return m;
}

nusk::Result<void> csr_validate(std::uint64_t nnz, std::span<const std::uint64_t> col_indices,
                                std::span<const std::uint64_t> row_ptr, std::uint64_t nrows, std::uint64_t ncols) {
  if (nrows == std::numeric_limits<std::uint64_t>::max()) return nusk::fail(invalid("nrows + 1 overflows usize"));
  if (row_ptr.size() != nrows + 1) return nusk::fail(invalid("row_ptr length must be nrows + 1"));
  if (col_indices.size() != nnz) return nusk::fail(invalid("col_indices and values lengths differ"));
  if (row_ptr.front() != 0 || row_ptr.back() != nnz)
    return nusk::fail(invalid("row_ptr must start at 0 and end at nnz"));
  for (std::size_t r = 0; r + 1 < row_ptr.size(); ++r)
    if (row_ptr[r + 1] < row_ptr[r]) return nusk::fail(invalid("row_ptr must be non-decreasing"));
  for (const std::uint64_t c : col_indices)
    if (c >= ncols) return nusk::fail(invalid("column index out of range"));
  // row_ptr now runs from 0 to nnz without decreasing, so every row range is in bounds.
  for (std::size_t r = 0; r + 1 < row_ptr.size(); ++r)
    for (std::uint64_t j = row_ptr[r] + 1; j < row_ptr[r + 1]; ++j)
      if (col_indices[j] <= col_indices[j - 1])
        return nusk::fail(invalid("column indices in each row must be strictly increasing"));
  return {};
}

nusk::Result<CsrMatrix> csr_from_parts(std::vector<float> values, std::vector<std::uint64_t> col_indices,
                                       std::vector<std::uint64_t> row_ptr, std::uint64_t nrows,
                                       std::uint64_t ncols) {
  if (auto ok = csr_validate(values.size(), col_indices, row_ptr, nrows, ncols); !ok)
    return nusk::fail(std::move(ok.error()));
  return CsrMatrix{std::move(values), std::move(col_indices), std::move(row_ptr), nrows, ncols};
}

nusk::OwnedArray2 csr_to_dense(const CsrMatrix& m) {
  std::uint64_t count = 0;
  // A count that cannot be a float vector is memory we cannot have.
  if (__builtin_mul_overflow(m.nrows, m.ncols, &count) || count > std::vector<float>().max_size())
    throw std::bad_alloc();
  std::vector<float> dense(count);
  // The fields are public, so a matrix may break its invariants: every index is checked
  // and a bad one stops the operation instead of writing outside the buffer.
  if (m.row_ptr.size() != m.nrows + 1 || m.col_indices.size() != m.values.size())
    base::stop("invariant: CSR vectors have consistent lengths");
  for (std::uint64_t r = 0; r < m.nrows; ++r) {
    const std::uint64_t begin = m.row_ptr[r];
    const std::uint64_t end = m.row_ptr[r + 1];
    if (begin > end || end > m.values.size()) base::stop("invariant: CSR row range lies inside the entries");
    for (std::uint64_t j = begin; j < end; ++j) {
      const std::uint64_t c = m.col_indices[j];
      if (c >= m.ncols) base::stop("invariant: CSR entry lies inside the dense buffer");
      dense[r * m.ncols + c] = m.values[j];
    }
  }
  auto out = nusk::array2_from_shape_vec({m.nrows, m.ncols}, std::move(dense));
  if (!out) base::stop_with("CSR dense shape is valid", out.error());
  return std::move(*out);
}

}  // namespace nusk_ops::application::sparse
