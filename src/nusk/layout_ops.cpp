/*
 * Derives new layouts by broadcasting and axis permutation, and decides whether a layout maps two
 * indices to the same offset. Broadcasting works on strides alone, giving repeated axes a stride
 * of 0, and the derived layouts are range-checked before they are returned. Aliasing has two
 * tests: a cheap one that looks only for zero strides, and layout_is_injective, which is exact.
 * The exact one tries a greedy pass over the strides first and turns to CollisionSearch only when
 * that pass cannot decide.
 */
#include "nusk/layout_ops.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace nusk {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Bit 127 alone is the most negative 128-bit value, the one whose negation does not fit.
constexpr i128 kI128Min = static_cast<i128>(static_cast<u128>(1) << 127);

// |stride| as an unsigned word: the most negative stride has magnitude 2^63.
std::uint64_t magnitude(std::int64_t s) {
  const auto u = static_cast<std::uint64_t>(s);
  // Negating in unsigned arithmetic avoids signed overflow: -3 is held as 2^64 - 3, and 0 minus
  // that is 3.
  return s < 0 ? 0 - u : u;
}

NuskError broadcast_error(ShapeSpan from, ShapeSpan to) {
  return IncompatibleBroadcast{Dims(from.begin(), from.end()), Dims(to.begin(), to.end())};
}

// Exact search for two distinct multi-indices at one offset. The largest axis is the
// pivot: every combination of index differences on the other axes is enumerated, and
// the pivot difference that would cancel their offset difference is solved for.
class CollisionSearch {
 public:
  // Solving for the widest axis instead of looping over it removes the largest factor from the
  // search. For shape {1000, 3} that leaves 5 differences to try rather than 1999.
  CollisionSearch(ShapeSpan shape, StrideSpan strides) : shape_(shape), strides_(strides) {
    std::uint64_t widest = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      const std::uint64_t bound = shape[k] == 0 ? 0 : shape[k] - 1;
      if (bound >= widest) {  // the last of equal axes wins
        widest = bound;
        pivot_ = k;
      }
    }
  }

  // True when a collision exists.
  Result<bool> run() { return visit(0, 0, false); }

 private:
  // Recurses over the non-pivot axes. `diff` is the offset difference built up so far, and
  // `nonzero` records whether any index difference chosen so far is not 0.
  Result<bool> visit(std::size_t axis, i128 diff, bool nonzero) {
    if (axis == pivot_) ++axis;
    if (axis >= shape_.size()) return leaf(diff, nonzero);
    // Relies on non-zero extents, which layout_is_injective ensures before it starts the search.
    const i128 bound = static_cast<i128>(shape_[axis] - 1);
    const i128 stride = strides_[axis];
    // Two indices in 0..bound can differ by anything from -bound to bound.
    for (i128 d = -bound; d <= bound; ++d) {
      i128 term;
      i128 sum;
      if (__builtin_mul_overflow(d, stride, &term) || __builtin_add_overflow(diff, term, &sum))
        return fail(Overflow{"layout injectivity difference sum"});
      auto hit = visit(axis + 1, sum, nonzero || d != 0);
      // The first collision or error ends the whole search.
      if (!hit || *hit) return hit;
    }
    return false;
  }

  // Asks whether a pivot difference can cancel `diff`. The sign of the quotient does not matter
  // because the allowed range is symmetric.
  Result<bool> leaf(i128 diff, bool nonzero) const {
    const i128 sp = strides_[pivot_];
    // Keeps the division below from dividing by zero. The greedy pass has already answered for a
    // zero stride on an axis of extent 2 or more, and the pivot is such an axis whenever the
    // search runs.
    if (sp == 0) return false;
    // ±1 divides everything; asking the remainder of the most negative value by -1
    // would overflow.
    if (sp != 1 && sp != -1 && diff % sp != 0) return false;
    // Dividing this value by -1 would overflow.
    if (diff == kI128Min) return fail(Overflow{"layout injectivity solved difference"});
    const i128 q = diff / sp;
    const u128 q_mag = q < 0 ? static_cast<u128>(0) - static_cast<u128>(q) : static_cast<u128>(q);
    // A hit needs a reachable pivot difference and two distinct indices. For shape {2, 3} and
    // strides {2, 1}, a difference of -1 on axis 0 gives -2, within the pivot's bound of 2: (1, 0)
    // and (0, 2) share offset 2.
    return q_mag <= static_cast<u128>(shape_[pivot_] - 1) && (nonzero || q != 0);
  }

  ShapeSpan shape_;
  StrideSpan strides_;
  std::size_t pivot_ = 0;
};

}  // namespace

// Aligns the shapes at their last axes. Source {3, 1} with strides {1, 7} and target {2, 3, 4}
// gives {0, 1, 0}. On a mismatch `out` may already be partly written.
Result<void> broadcast_strides(ShapeSpan src_shape, StrideSpan src_strides, ShapeSpan target,
                               std::span<std::int64_t> out) {
  require_strides(src_shape, src_strides);
  DRAVENT_INVARIANT(out.size() == target.size());
  const std::size_t n = src_shape.size();
  const std::size_t m = target.size();
  if (m < n) return fail(broadcast_error(src_shape, target));
  // Added leading axes and stretched axes keep this 0, so each step along them rereads the same
  // element.
  for (auto& s : out) s = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t t = (m - n) + i;
    // Equality is tested before the extent-1 case, so an axis of 1 that stays 1 keeps its own
    // stride.
    if (src_shape[i] == target[t])
      out[t] = src_strides[i];
    else if (src_shape[i] != 1)
      return fail(broadcast_error(src_shape, target));
  }
  return {};
}

Result<Layout1> layout1_broadcast_to(const Layout1& layout, std::uint64_t n) {
  const std::array<std::uint64_t, 1> target{n};
  std::array<std::int64_t, 1> stride{};
  if (auto r = broadcast_strides(layout.shape, layout.strides, target, stride); !r) return fail(std::move(r.error()));
  const Layout1 out{{n}, stride, layout.offset};
  // An empty target reaches no element, so its offset range is not checked.
  if (n == 0) return out;
  if (layout.offset > kI64Max) return fail(Overflow{"layout base offset conversion"});
  if (n - 1 > kI64Max) return fail(Overflow{"layout dimension bound conversion"});
  std::int64_t span;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(n - 1), stride[0], &span))
    return fail(Overflow{"layout dimension bound multiplication"});
  // One axis moves only one end of the range, as its span has a single sign; stretching an extent
  // of 1 gives a span of 0.
  const auto o = static_cast<std::int64_t>(layout.offset);
  std::int64_t hi;
  if (__builtin_add_overflow(o, span > 0 ? span : 0, &hi)) return fail(Overflow{"layout maximum offset accumulation"});
  // o is non-negative, so adding a non-positive span cannot overflow.
  const std::int64_t lo = o + (span < 0 ? span : 0);
  if (lo < 0) return fail(StorageError{fmt::format("layout accesses negative physical offset {0}", lo)});
  return out;
}

Result<Layout2> layout2_permute_axes(const Layout2& layout, std::array<std::uint64_t, 2> axes) {
  bool seen[2] = {false, false};
  for (std::uint64_t a : axes) {
    // The range test must come before `seen[a]`, which has only two slots.
    if (a >= 2) return fail(StorageError{fmt::format("Axis {0} out of range for transposition", a)});
    if (seen[a]) return fail(StorageError{fmt::format("Duplicate axis {0} in transposition", a)});
    seen[a] = true;
  }
  // Shape and strides move together, so the same elements are reached: {3, 4} with strides {4, 1}
  // and axes {1, 0} becomes {4, 3} with {1, 4}.
  return layout2_new({layout.shape[axes[0]], layout.shape[axes[1]]},
                     {layout.strides[axes[0]], layout.strides[axes[1]]}, layout.offset);
}

// Finds only repeats caused by a zero stride. Shape {2, 3} with strides {2, 1} also overlaps but
// gives false here. A zero stride on an axis of extent 1 repeats nothing.
bool layout2_has_zero_stride_alias(const Layout2& layout) {
  const auto [e0, e1] = layout.shape;
  if (e0 == 0 || e1 == 0) return false;
  shape_element_count(layout.shape);  // stops if the element count does not fit
  if (e0 != 1 && layout.strides[0] == 0) return true;
  return e1 != 1 && layout.strides[1] == 0;
}

Result<bool> layout_is_injective(ShapeSpan shape, StrideSpan strides) {
  require_strides(shape, strides);
  if (shape.empty() || shape_is_empty(shape)) return true;
  auto count = checked_shape_product(shape);
  if (!count) return fail(std::move(count.error()));
  // One element has nothing to collide with.
  if (*count < 2) return true;

  // Greedy pass: taken in increasing magnitude, each live stride must exceed the span
  // that all smaller ones can cover; then no index difference can cancel it.
  std::uint64_t covered = 0;
  // Magnitude accepted in the last round; later rounds consider only larger ones. Shape {3, 4}
  // with strides {4, 1} takes 1 and covers 3, then takes 4 and covers 11, which settles it as
  // injective.
  std::uint64_t threshold = 0;
  for (;;) {
    std::optional<std::size_t> selected;
    std::uint64_t sel_mag = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      // An axis of extent 1 never moves, so its stride plays no part.
      if (shape[k] < 2) continue;
      if (strides[k] == 0) return false;
      const std::uint64_t mag = magnitude(strides[k]);
      if (mag > threshold && (!selected || mag < sel_mag)) {
        selected = k;
        sel_mag = mag;
      }
    }
    if (!selected) return true;
    // A second axis of equal magnitude would be skipped next round by the strict threshold test,
    // so ties have to be caught here.
    std::size_t equal = 0;
    for (std::size_t k = 0; k < shape.size(); ++k)
      if (shape[k] >= 2 && magnitude(strides[k]) == sel_mag) ++equal;
    // Leaving the loop means undecided, not colliding. Shape {2, 3} with strides {3, 2} covers 4
    // after the first axis, and 3 does not exceed that, yet its offsets 0, 2, 4, 3, 5, 7 are all
    // distinct.
    if (equal >= 2 || sel_mag <= covered) break;
    std::uint64_t span;
    if (__builtin_mul_overflow(shape[*selected] - 1, sel_mag, &span))
      return fail(Overflow{"layout injectivity axis span"});
    if (__builtin_add_overflow(covered, span, &covered)) return fail(Overflow{"layout injectivity covered span"});
    threshold = sel_mag;
  }

  // The cost grows with the product of 2 · extent - 1 over the non-pivot axes, up to the first
  // hit.
  auto collision = CollisionSearch(shape, strides).run();
  if (!collision) return fail(std::move(collision.error()));
  return !*collision;
}

}  // namespace nusk
