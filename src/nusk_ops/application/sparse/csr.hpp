#pragma once
// The host form of a sparse matrix in compressed sparse row (CSR) form, and its
// conversions from and to dense row-major matrices.
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/error.hpp"
#include "nusk/iter.hpp"

namespace nusk_ops::application::sparse {

// Invariants of every matrix built here: `row_ptr` has nrows + 1 entries, starts at 0,
// ends at nnz and never decreases; `values` and `col_indices` both have nnz entries;
// every column index is below `ncols` and the indices of a row increase strictly.
// Explicit zeros and non-finite values may be stored.
struct CsrMatrix {
  std::vector<float> values;
  std::vector<std::uint64_t> col_indices;
  std::vector<std::uint64_t> row_ptr;
  std::uint64_t nrows = 0;
  std::uint64_t ncols = 0;

  std::uint64_t nnz() const { return values.size(); }
  bool operator==(const CsrMatrix&) const = default;
};

// Keeps every element that does not compare equal to 0.0 (so both zeros are dropped
// while NaN, infinities and subnormals are kept), rows in order. Any strides.
CsrMatrix csr_from_dense(const nusk::ArrayView& view);

// The checks of csr_from_parts on borrowed data; the first failing rule is returned as
// `StorageError` "invalid CSR: <rule>".
nusk::Result<void> csr_validate(std::uint64_t nnz, std::span<const std::uint64_t> col_indices,
                                std::span<const std::uint64_t> row_ptr, std::uint64_t nrows, std::uint64_t ncols);

// Takes the three vectors over unchanged when they form a valid matrix; on a refusal
// they are released and only the error comes back.
nusk::Result<CsrMatrix> csr_from_parts(std::vector<float> values, std::vector<std::uint64_t> col_indices,
                                       std::vector<std::uint64_t> row_ptr, std::uint64_t nrows,
                                       std::uint64_t ncols);

// Row-major [nrows, ncols] matrix with every stored entry in place and zeros elsewhere.
// A shape beyond memory throws std::bad_alloc.
nusk::OwnedArray2 csr_to_dense(const CsrMatrix& matrix);

}  // namespace nusk_ops::application::sparse
