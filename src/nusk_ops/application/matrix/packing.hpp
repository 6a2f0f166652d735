#pragma once
// Operand validation and output clearing of the dense matrix product over views.
#include <cstdint>
#include <span>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"
#include "nusk/view.hpp"

namespace nusk_ops::application::matrix {

// The validated geometry of A (m x k), B (k x n) and the output (m x n).
struct MatmulDims {
  std::uint64_t m = 0;
  std::uint64_t k = 0;
  std::uint64_t n = 0;
  std::int64_t a_row_stride = 0, a_col_stride = 0;
  std::int64_t b_row_stride = 0, b_col_stride = 0;
  std::int64_t out_row_stride = 0, out_col_stride = 0;
  std::uint64_t a_offset = 0, b_offset = 0, out_offset = 0;
  bool operator==(const MatmulDims&) const = default;
};

// The checks every writer of a caller's general output view makes, in order: not a
// shared window ("{label} output must exclusively own its storage window ..."), the
// layout inside its storage (the layout core's error), and injective
// ("{label} output layout must be injective (no aliasing)").
nusk::Result<void> check_output_view(const char* label, nusk::ShapeSpan shape, nusk::StrideSpan strides,
                                     std::uint64_t offset, std::uint64_t storage_len, bool shared_window);

// Validation of the product's operands; the first failure is returned:
//  1. shapes: A.cols = B.rows, A.rows = out.rows, B.cols = out.cols, else
//     ShapeMismatch { lhs: A's shape, rhs: B's shape } (also when out disagrees);
//  2. A inside its storage; 3. B inside its storage;
//  4-6. the output checks above with the label "matmul".
nusk::Result<MatmulDims> matmul_operand_layouts(const nusk::ArrayView& a, const nusk::ArrayView& b,
                                                const nusk::ArrayViewMut& out);

// Writes +0.0 into every element of the validated output.
void zero_output(const nusk::ArrayViewMut& out, const MatmulDims& dims);

namespace detail {

// The output's storage as one mutable run, through the whole-window access (which
// stops for a shared window). Offsets below the base offset stay addressable, as
// negative strides need.
std::span<float> output_storage(const nusk::ArrayViewMut& out);

// [start, start + len) of a storage of `storage_len` elements; a signed start below
// zero or a run past the end stops ("index out of range"): validation rules it out.
std::span<const float> run(const float* data, std::uint64_t storage_len, std::int64_t start, std::uint64_t len);
std::span<float> run(std::span<float> storage, std::int64_t start, std::uint64_t len);

// Physical offset of (i, j) in a validated layout.
inline std::int64_t element_offset(std::uint64_t offset, std::int64_t row_stride, std::int64_t col_stride,
                                   std::uint64_t i, std::uint64_t j) {
  return static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(i) * row_stride +
         static_cast<std::int64_t>(j) * col_stride;
}

}  // namespace detail

}  // namespace nusk_ops::application::matrix
