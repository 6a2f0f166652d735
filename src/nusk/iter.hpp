#pragma once
// Read-only host views of f32 storage, their iteration in logical row-major order, and
// the tiled transpose of a dense row-major matrix.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nusk/array.hpp"
#include "nusk/layout.hpp"

namespace nusk {

// A borrowed two-dimensional view. Invariant: every offset the layout reaches lies in
// [0, storage_len); views are formed over layouts that passed the storage check, or
// over axis permutations of such layouts.
struct ArrayView {
  const float* data = nullptr;
  std::uint64_t storage_len = 0;
  Layout2 layout;
};

// A view over `storage`, refused unless the layout fits it.
Result<ArrayView> array_view_new(std::span<const float> storage, const Layout2& layout);
// The whole array; its own invariant makes the view valid.
ArrayView array2_view(const OwnedArray2& array);
// Element (i, j) through the layout; `OutOfBounds` for an index outside the extents.
Result<float> array_view_get(const ArrayView& view, std::uint64_t i, std::uint64_t j);

// Row-major (C) and column-major (F) density tests. Extent-1 axes are ignored, so a
// single row or column may pass both.
bool layout2_is_c_contiguous(const Layout2& layout);
bool layout2_is_f_contiguous(const Layout2& layout);

// Iterator over one view. A C-contiguous view is walked as the storage run
// [cursor, end); any other view by an odometer whose offset is updated incrementally.
struct ElementIter {
  ArrayView view;
  bool contiguous = false;
  std::uint64_t cursor = 0;
  std::uint64_t end = 0;
  std::array<std::uint64_t, 2> extents{};
  std::uint64_t yielded = 0;
  std::uint64_t total = 0;
  std::array<std::uint64_t, 2> index{};
  std::int64_t offset = 0;
  std::array<std::uint64_t, 2> last_index{};
  std::int64_t last_offset = 0;
};

// Stops only for a view that breaks its invariant.
ElementIter element_iter2_new(const ArrayView& view);
std::optional<float> element_iter2_next(ElementIter& it);
std::uint64_t element_iter_remaining(const ElementIter& it);
// Appends every remaining element to `out`, in iteration order.
void element_iter_fold(ElementIter& it, std::vector<float>& out);

std::vector<float> collect_elements(ElementIter it);
std::vector<float> collect_view_mapped(ElementIter it, float scalar);  // element · scalar
// Lockstep over two iterators; the result is as long as the shorter input.
std::vector<float> collect_zip_add(ElementIter a, ElementIter b);
std::vector<float> collect_zip_sub(ElementIter a, ElementIter b);

// dst (cols × rows, row-major) = transpose of src (rows × cols, row-major), in
// 64 × 64 tiles. Both lengths must equal rows · cols; src and dst must not overlap.
Result<void> dense_transpose(std::span<const float> src, std::span<float> dst, std::uint64_t rows,
                             std::uint64_t cols);

}  // namespace nusk
