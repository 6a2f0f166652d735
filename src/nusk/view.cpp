#include "nusk/view.hpp"

#include "base/stop.hpp"

namespace nusk {
namespace {

// The storage run [o, o + n) of a dense view, when it lies inside the storage.
bool dense_run_fits(const ArrayView& view, std::uint64_t& n) {
  const auto& l = view.layout;
  std::uint64_t end;
  return !__builtin_mul_overflow(l.shape[0], l.shape[1], &n) && !__builtin_add_overflow(l.offset, n, &end) &&
         end <= view.storage_len;
}

}  // namespace

Result<ArrayViewMut> array_view_mut_new(std::span<float> storage, const Layout2& layout, bool shared_window) {
  if (auto r = check_layout_in_storage(layout, storage.size()); !r) return fail(std::move(r.error()));
  return ArrayViewMut{storage.data(), layout, storage.size(), shared_window};
}

ArrayViewMut array2_view_mut(OwnedArray2& array) {
  return ArrayViewMut{array.data.data(), array.layout, array.data.size(), false};
}

ArrayView array_view_of(const ArrayViewMut& view) { return ArrayView{view.data, view.storage_len, view.layout}; }

std::span<float> array_view_mut_window(const ArrayViewMut& view) {
  if (view.shared_window)
    base::stop(
        "window is shared with sibling lane/axis views; a whole-window slice would alias their elements (use "
        "per-element access instead)");
  if (view.layout.offset >= view.storage_len) return {};
  return {view.data + view.layout.offset, view.storage_len - view.layout.offset};
}

Result<void> array_view_mut_set(const ArrayViewMut& view, std::uint64_t i, std::uint64_t j, float value) {
  const auto& l = view.layout;
  auto off = layout2_physical_offset(l.shape, l.strides, l.offset, {i, j});
  if (!off) return fail(std::move(off.error()));
  DRAVENT_INVARIANT(*off < view.storage_len);
  view.data[*off] = value;
  return {};
}

OwnedArray2 view_to_owned(const ArrayView& view) {
  const auto& l = view.layout;
  std::vector<float> data;
  std::uint64_t n = 0;
  if (layout2_is_c_contiguous(l) && dense_run_fits(view, n)) {
    const float* run = view.data + l.offset;
    data.assign(run, run + n);
  } else if (layout2_is_f_contiguous(l) && dense_run_fits(view, n)) {
    // The run, read row-major, is the e1 × e0 matrix whose transpose is the view.
    data.resize(n);
    if (auto r = dense_transpose({view.data + l.offset, n}, data, l.shape[1], l.shape[0]); !r)
      base::stop_with("invariant: dense view fits its transpose storage", r.error());
  } else {
    n = shape_element_count(l.shape);
    require_float_capacity(n);
    data.reserve(n);
    auto it = element_iter2_new(view);
    element_iter_fold(it, data);
  }
  auto owned = array2_from_shape_vec(l.shape, std::move(data));
  if (!owned) base::stop_with("logical row-major materialization has matching shape and storage", owned.error());
  return std::move(*owned);
}

}  // namespace nusk
