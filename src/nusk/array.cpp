#include "nusk/array.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace nusk {
namespace {

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

NuskError length_mismatch(std::size_t data_len, std::uint64_t count) {
  return StorageError{fmt::format("Vector length {0} does not match layout size {1}", data_len, count)};
}

// Row-major storage for `shape`, every element `value`. All-zero bits take
// value-initialised (zeroed) memory; anything else, -0.0 included, is a fill.
template <std::size_t N>
OwnedArray<N> filled(const std::array<std::uint64_t, N>& shape, float value) {
  auto layout = layout_c_contiguous(shape);
  if (!layout) base::stop_with("C-contiguous layout must construct", layout.error());
  const std::uint64_t count = shape_element_count(shape);
  require_float_capacity(count);
  std::vector<float> data;
  if (count != 0) {
    if (std::bit_cast<std::uint32_t>(value) == 0)
      data = std::vector<float>(count);
    else
      data = std::vector<float>(count, value);
  }
  if (auto r = check_layout_in_storage(*layout, data.size()); !r) base::stop_with("Valid layout bounds", r.error());
  return OwnedArray<N>{std::move(data), *layout};
}

}  // namespace

namespace detail {

Result<void> c_contiguous_strides_into(ShapeSpan shape, std::span<std::int64_t> out) {
  DRAVENT_INVARIANT(out.size() == shape.size());
  std::int64_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    if (shape[k] > kI64Max) return fail(Overflow{"C-contiguous dimension conversion"});
    out[k] = p;
    if (__builtin_mul_overflow(p, static_cast<std::int64_t>(shape[k]), &p))
      return fail(Overflow{"C-contiguous stride multiplication"});
  }
  return {};
}

}  // namespace detail

void require_float_capacity(std::uint64_t count) {
  if (count > kI64Max / sizeof(float)) base::stop("capacity overflow");
}

Result<OwnedArray2> array2_from_shape_vec(std::array<std::uint64_t, 2> shape, std::vector<float> data) {
  auto strides = c_contiguous_strides(shape);
  if (!strides) return fail(std::move(strides.error()));
  auto layout = layout2_new(shape, *strides, 0);
  if (!layout) return fail(std::move(layout.error()));
  const std::uint64_t count = shape_element_count(shape);
  if (data.size() != count) return fail(length_mismatch(data.size(), count));
  return array2_from_layout_vec(*layout, std::move(data));
}

Result<OwnedArray1> array1_from_vec(std::uint64_t n, std::vector<float> data) {
  if (n > kI64Max) return fail(Overflow{"C-contiguous dimension conversion"});
  if (data.size() != n) return fail(length_mismatch(data.size(), n));
  const Layout1 layout{{n}, {1}, 0};
  if (auto r = check_layout_in_storage(layout, n); !r) return fail(std::move(r.error()));
  return OwnedArray1{std::move(data), layout};
}

Result<OwnedArray2> array2_from_layout_vec(const Layout2& layout, std::vector<float> data) {
  if (auto r = check_layout_in_storage(layout, data.size()); !r) return fail(std::move(r.error()));
  return OwnedArray2{std::move(data), layout};
}

OwnedArray1 array1_zeros(std::uint64_t n) { return filled<1>({n}, 0.0f); }

OwnedArray2 array2_zeros(std::array<std::uint64_t, 2> shape) { return filled<2>(shape, 0.0f); }

OwnedArray2 array2_from_elem(std::array<std::uint64_t, 2> shape, float value) { return filled<2>(shape, value); }

}  // namespace nusk
