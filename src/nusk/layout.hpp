#pragma once
// Strided layouts of ranks 1-3: shape, element strides and base offset, with every
// piece of arithmetic checked. Overflows become `Overflow` errors naming the step.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "nusk/error.hpp"

namespace nusk {

template <std::size_t N>
struct StridedLayout {
  std::array<std::uint64_t, N> shape{};
  std::array<std::int64_t, N> strides{};
  std::uint64_t offset = 0;
  bool operator==(const StridedLayout&) const = default;
};
using Layout1 = StridedLayout<1>;
using Layout2 = StridedLayout<2>;
using Layout3 = StridedLayout<3>;

using ShapeSpan = std::span<const std::uint64_t>;
using StrideSpan = std::span<const std::int64_t>;

// A strides sequence shorter than its shape is a caller bug: stops like an
// out-of-range element access.
void require_strides(ShapeSpan shape, StrideSpan strides);

// Product of the extents, 0 when any extent is 0; `Overflow` "layout shape product".
Result<std::uint64_t> checked_shape_product(ShapeSpan shape);
// The same product for already validated layouts; stops on overflow.
std::uint64_t shape_element_count(ShapeSpan shape);

// (minimum, maximum) physical offsets; (offset, offset) unchecked when empty.
Result<std::pair<std::int64_t, std::int64_t>> layout_offset_range(ShapeSpan shape, StrideSpan strides,
                                                                   std::uint64_t offset);

Result<void> validate_layout(ShapeSpan shape, StrideSpan strides, std::uint64_t offset);

template <std::size_t N>
Result<StridedLayout<N>> layout_new(const std::array<std::uint64_t, N>& shape,
                                    const std::array<std::int64_t, N>& strides, std::uint64_t offset) {
  if (auto r = validate_layout(shape, strides, offset); !r) return fail(std::move(r.error()));
  return StridedLayout<N>{shape, strides, offset};
}
inline Result<Layout1> layout1_new(std::array<std::uint64_t, 1> shape, std::array<std::int64_t, 1> strides,
                                   std::uint64_t offset) {
  return layout_new<1>(shape, strides, offset);
}
inline Result<Layout2> layout2_new(std::array<std::uint64_t, 2> shape, std::array<std::int64_t, 2> strides,
                                   std::uint64_t offset) {
  return layout_new<2>(shape, strides, offset);
}
inline Result<Layout3> layout3_new(std::array<std::uint64_t, 3> shape, std::array<std::int64_t, 3> strides,
                                   std::uint64_t offset) {
  return layout_new<3>(shape, strides, offset);
}

Result<void> check_layout_in_storage(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                     std::uint64_t storage_len);
template <std::size_t N>
Result<void> check_layout_in_storage(const StridedLayout<N>& l, std::uint64_t storage_len) {
  return check_layout_in_storage(l.shape, l.strides, l.offset, storage_len);
}

// Rank-N form: the index length must equal the rank (`OutOfBounds` otherwise).
Result<std::uint64_t> layout_physical_offset(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                             ShapeSpan index);
template <std::size_t N>
Result<std::uint64_t> layout_physical_offset(const StridedLayout<N>& l, const std::array<std::uint64_t, N>& index) {
  return layout_physical_offset(l.shape, l.strides, l.offset, index);
}
Result<std::uint64_t> layout2_physical_offset(const std::array<std::uint64_t, 2>& shape,
                                              const std::array<std::int64_t, 2>& strides, std::uint64_t offset,
                                              std::pair<std::uint64_t, std::uint64_t> index);

inline bool shape_is_empty(ShapeSpan shape) {
  for (auto e : shape)
    if (e == 0) return true;
  return false;
}

}  // namespace nusk
