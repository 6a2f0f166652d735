/*
 * Does the checked arithmetic behind strided layouts: element counts, the lowest and highest
 * offset a layout reaches, and the offset of one index. Validation and the storage check share one
 * range helper, and both public index functions share one offset helper, so each pair reports the
 * same errors. Empty shapes are settled before the range helper runs, because it subtracts one
 * from each extent. Bad values come back as errors, while too few strides, or an overflow in
 * shape_element_count, stops the program.
 */
#include "nusk/layout.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace nusk {
namespace {

// Offsets, extents and indices are unsigned but are combined with signed strides, so each is held
// to this limit before conversion.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Steps 2-5 of the offset range, for a non-empty layout.
Result<std::pair<std::int64_t, std::int64_t>> nonempty_range(ShapeSpan shape, StrideSpan strides,
                                                             std::uint64_t offset) {
  // Every extent must be at least 1, or `shape[k] - 1` below would wrap.
  require_strides(shape, strides);
  if (offset > kI64Max) return fail(Overflow{"layout base offset conversion"});
  std::int64_t lo = static_cast<std::int64_t>(offset);
  std::int64_t hi = lo;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    std::uint64_t bound = shape[k] - 1;
    if (bound > kI64Max) return fail(Overflow{"layout dimension bound conversion"});
    std::int64_t span;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(bound), strides[k], &span))
      return fail(Overflow{"layout dimension bound multiplication"});
    // An axis moves only one end: a negative stride lowers the minimum, a positive one raises the
    // maximum. Shape {3, 4} with strides {-4, 1} and offset 8 spans 8 - 8 = 0 to 8 + 3 = 11.
    if (span < 0 && __builtin_add_overflow(lo, span, &lo)) return fail(Overflow{"layout minimum offset accumulation"});
    if (span > 0 && __builtin_add_overflow(hi, span, &hi)) return fail(Overflow{"layout maximum offset accumulation"});
  }
  // Tested after all axes, so an overflow on a later axis is reported ahead of a negative minimum.
  if (lo < 0) return fail(StorageError{fmt::format("layout accesses negative physical offset {0}", lo)});
  return std::pair{lo, hi};
}

}  // namespace

void require_strides(ShapeSpan shape, StrideSpan strides) {
  if (strides.size() < shape.size())
    base::stopf("index out of bounds: the len is {} but the index is {}", strides.size(), strides.size());
}

Result<std::uint64_t> checked_shape_product(ShapeSpan shape) {
  // Looking for a zero first lets {2^40, 2^40, 0} count as 0; multiplying in order would overflow
  // before reaching it.
  if (shape_is_empty(shape)) return 0;
  std::uint64_t p = 1;
  for (auto e : shape)
    if (__builtin_mul_overflow(p, e, &p)) return fail(Overflow{"layout shape product"});
  return p;
}

std::uint64_t shape_element_count(ShapeSpan shape) {
  auto r = checked_shape_product(shape);
  if (!r) base::stop_with("layout shape product must fit in usize", r.error());
  return *r;
}

Result<std::pair<std::int64_t, std::int64_t>> layout_offset_range(ShapeSpan shape, StrideSpan strides,
                                                                   std::uint64_t offset) {
  // Strides are not examined on this path, not even their number.
  if (shape_is_empty(shape)) {
    auto o = static_cast<std::int64_t>(offset);  // unchecked by design: never used for empty layouts
    return std::pair{o, o};
  }
  return nonempty_range(shape, strides, offset);
}

Result<void> validate_layout(ShapeSpan shape, StrideSpan strides, std::uint64_t offset) {
  if (shape_is_empty(shape)) return {};
  // The range check alone is not enough: {2^40, 2^40} with zero strides touches a single offset,
  // yet its element count overflows.
  if (auto p = checked_shape_product(shape); !p) return fail(std::move(p.error()));
  if (auto r = nonempty_range(shape, strides, offset); !r) return fail(std::move(r.error()));
  return {};
}

Result<void> check_layout_in_storage(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                     std::uint64_t storage_len) {
  // An empty layout reads nothing, so it fits any storage, even with an offset past the end.
  if (shape_is_empty(shape)) return {};
  if (auto p = checked_shape_product(shape); !p) return fail(std::move(p.error()));
  auto r = nonempty_range(shape, strides, offset);
  if (!r) return fail(std::move(r.error()));
  // The casts keep the values, since the helper refuses a negative minimum and the maximum is
  // never below it.
  auto lo = static_cast<std::uint64_t>(r->first);
  auto hi = static_cast<std::uint64_t>(r->second);
  // The maximum is inclusive, so a maximum of 11 needs a storage length of at least 12.
  if (hi >= storage_len || lo >= storage_len)
    return fail(StorageError{
        fmt::format("storage length {0} does not cover layout physical offsets {1}..={2}", storage_len, lo, hi)});
  return {};
}

namespace {

// Adds index times stride per axis onto the base offset. `index` must have at least as many
// entries as `shape`, which both callers ensure.
Result<std::uint64_t> physical_offset(ShapeSpan shape, StrideSpan strides, std::uint64_t offset, ShapeSpan index) {
  require_strides(shape, strides);
  if (offset > kI64Max) return fail(Overflow{"layout base offset conversion"});
  std::int64_t acc = static_cast<std::int64_t>(offset);
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (index[k] >= shape[k]) return fail(OutOfBounds{Dims(index.begin(), index.end()), Dims(shape.begin(), shape.end())});
    if (index[k] > kI64Max) return fail(Overflow{"layout index conversion"});
    std::int64_t term;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(index[k]), strides[k], &term))
      return fail(Overflow{"layout offset multiplication"});
    if (__builtin_add_overflow(acc, term, &acc)) return fail(Overflow{"layout offset accumulation"});
  }
  // Only the final sum is tested, because a partial one may dip below zero: offset 0, index {1, 1}
  // and strides {-1, 5} give -1, then 4.
  if (acc < 0) return fail(StorageError{fmt::format("layout index accesses negative physical offset {0}", acc)});
  return static_cast<std::uint64_t>(acc);
}

}  // namespace

Result<std::uint64_t> layout_physical_offset(ShapeSpan shape, StrideSpan strides, std::uint64_t offset,
                                             ShapeSpan index) {
  // Guards the helper's `index[k]` reads against an index of the wrong rank.
  if (index.size() != shape.size())
    return fail(OutOfBounds{Dims(index.begin(), index.end()), Dims(shape.begin(), shape.end())});
  return physical_offset(shape, strides, offset, index);
}

// Needs no rank test, as the pair always supplies two entries.
Result<std::uint64_t> layout2_physical_offset(const std::array<std::uint64_t, 2>& shape,
                                              const std::array<std::int64_t, 2>& strides, std::uint64_t offset,
                                              std::pair<std::uint64_t, std::uint64_t> index) {
  const std::array<std::uint64_t, 2> idx{index.first, index.second};
  return physical_offset(shape, strides, offset, idx);
}

}  // namespace nusk
