#pragma once
// Layout derivations and judgements that never touch element data: right-aligned
// broadcasting, axis permutation, and the zero-stride alias and injectivity tests that
// writers use to refuse outputs whose elements overlap.
#include <array>
#include <cstdint>
#include <span>

#include "nusk/layout.hpp"

namespace nusk {

// Strides that read a source of extents `src_shape` under `target` (right-aligned);
// broadcast axes get stride 0. `out` must have the target's length and is overwritten
// (its contents are meaningless after a failure). `IncompatibleBroadcast` carries both
// complete extent lists.
Result<void> broadcast_strides(ShapeSpan src_shape, StrideSpan src_strides, ShapeSpan target,
                               std::span<std::int64_t> out);

// One-dimensional layout broadcast to length n, validated unless n is 0.
Result<Layout1> layout1_broadcast_to(const Layout1& layout, std::uint64_t n);

// Reorders the two axes; [1, 0] is the transpose as a view.
Result<Layout2> layout2_permute_axes(const Layout2& layout, std::array<std::uint64_t, 2> axes);

// True when an axis of extent 2 or more has stride 0, so that several indices read
// one storage element. Empty layouts never alias.
bool layout2_has_zero_stride_alias(const Layout2& layout);

// Exactly whether distinct multi-indices reach distinct physical offsets. Fails only
// with `Overflow`.
Result<bool> layout_is_injective(ShapeSpan shape, StrideSpan strides);
template <std::size_t N>
Result<bool> layout_is_injective(const StridedLayout<N>& l) {
  return layout_is_injective(l.shape, l.strides);
}

}  // namespace nusk
