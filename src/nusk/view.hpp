#pragma once
// Writable windows onto host storage, and the row-major copy of any view that dense
// host algorithms take before they run.
#include <cstdint>
#include <span>

#include "nusk/array.hpp"
#include "nusk/iter.hpp"
#include "nusk/layout.hpp"

namespace nusk {

// A writable window onto storage owned elsewhere. Same invariant as `ArrayView`.
// `shared_window` marks sibling lane/axis views that split one window between them:
// they may write element by element, never through one mutable run.
struct ArrayViewMut {
  float* data = nullptr;
  Layout2 layout;
  std::uint64_t storage_len = 0;
  bool shared_window = false;
};

// A window over `storage`, refused unless the layout fits it.
Result<ArrayViewMut> array_view_mut_new(std::span<float> storage, const Layout2& layout, bool shared_window);
// The whole array, exclusively.
ArrayViewMut array2_view_mut(OwnedArray2& array);
// Read-only view of the same window.
ArrayView array_view_of(const ArrayViewMut& view);

// Whole-window access: the storage from the base offset to its end, as one mutable
// run. Stops for a shared window, whose siblings' elements the run would alias.
std::span<float> array_view_mut_window(const ArrayViewMut& view);
// Writes element (i, j) through the layout; allowed on shared windows too.
// `OutOfBounds` for an index outside the extents.
Result<void> array_view_mut_set(const ArrayViewMut& view, std::uint64_t i, std::uint64_t j, float value);

// Fresh row-major copy (C-contiguous strides, offset 0) of the view's elements: one
// block copy for a C-contiguous view, a tiled transpose for an F-contiguous one, an
// element walk otherwise.
OwnedArray2 view_to_owned(const ArrayView& view);

}  // namespace nusk
