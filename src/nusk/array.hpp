#pragma once
// Owned host arrays (a float vector plus the layout that describes it) and the
// C-contiguous (row-major) layouts their shape constructors produce.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nusk/layout.hpp"

namespace nusk {

template <std::size_t N>
struct OwnedArray {
  std::vector<float> data;
  StridedLayout<N> layout;
};
using OwnedArray1 = OwnedArray<1>;
using OwnedArray2 = OwnedArray<2>;

namespace detail {
// Fills `out` (same length as `shape`) with row-major strides.
Result<void> c_contiguous_strides_into(ShapeSpan shape, std::span<std::int64_t> out);
}  // namespace detail

// Row-major strides: the last axis has stride 1, each outer axis the product of the
// extents inside it. Every extent must fit a signed word ("C-contiguous dimension
// conversion") and the full product must not overflow ("C-contiguous stride
// multiplication"), although only partial products become strides.
template <std::size_t N>
Result<std::array<std::int64_t, N>> c_contiguous_strides(const std::array<std::uint64_t, N>& shape) {
  std::array<std::int64_t, N> strides{};
  if (auto r = detail::c_contiguous_strides_into(shape, strides); !r) return fail(std::move(r.error()));
  return strides;
}

// Validated row-major layout with offset 0.
template <std::size_t N>
Result<StridedLayout<N>> layout_c_contiguous(const std::array<std::uint64_t, N>& shape) {
  auto strides = c_contiguous_strides(shape);
  if (!strides) return fail(std::move(strides.error()));
  return layout_new<N>(shape, *strides, 0);
}
inline Result<Layout2> layout2_c_contiguous(std::array<std::uint64_t, 2> shape) { return layout_c_contiguous(shape); }
inline Result<Layout3> layout3_c_contiguous(std::array<std::uint64_t, 3> shape) { return layout_c_contiguous(shape); }

// Error-returning constructors. Each consumes its vector; on an error the vector is
// released and the caller does not get it back.
//
// Row-major array of the given shape; the data length must equal the element count
// ("Vector length {0} does not match layout size {1}").
Result<OwnedArray2> array2_from_shape_vec(std::array<std::uint64_t, 2> shape, std::vector<float> data);
Result<OwnedArray1> array1_from_vec(std::uint64_t n, std::vector<float> data);
// Any validated layout; the data must cover every offset it reaches (longer is fine).
Result<OwnedArray2> array2_from_layout_vec(const Layout2& layout, std::vector<float> data);

// Stops with "capacity overflow" when `count` floats exceed the largest allocation
// size (2^63-1 bytes); a smaller request the allocator refuses throws std::bad_alloc.
void require_float_capacity(std::uint64_t count);

// Stopping constructors, for shapes the caller already knows to be sound. A byte size
// above 2^63-1 stops with "capacity overflow"; a refused allocation throws
// std::bad_alloc.
OwnedArray1 array1_zeros(std::uint64_t n);
OwnedArray2 array2_zeros(std::array<std::uint64_t, 2> shape);
// Every element equal to `value`; -0.0 keeps its sign bit.
OwnedArray2 array2_from_elem(std::array<std::uint64_t, 2> shape, float value);

}  // namespace nusk
