/*
 * Reads strided two-dimensional float views element by element in row-major order, gathers them
 * into vectors, and transposes dense matrices. A view is checked against its storage when it is
 * formed, and element_iter2_new then picks one of two walks: a plain cursor over a dense run, or
 * an index counter that follows the strides. The collect functions take iterators by value and
 * drain their own copies, while element_iter_fold advances the caller's iterator. dense_transpose
 * stands apart and works on raw spans whose lengths it checks itself.
 */
#include "nusk/iter.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/stop.hpp"

namespace nusk {
namespace {

// Extents above this cannot be converted to the signed type used for strides.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kTile = 64;

// Dense test walking the axes in the given order: each non-trivial axis must have the
// running product of the extents already walked as its stride.
bool dense_along(const Layout2& l, std::array<std::size_t, 2> order) {
  // With shape {3, 4}, strides {4, 1} and order {1, 0}, axis 1 must have stride 1, then axis 0
  // must have stride 4. An extent of 0 makes the next expected stride 0, so an empty layout may
  // fail the test.
  std::int64_t expected = 1;
  for (std::size_t k : order) {
    if (l.shape[k] == 1) continue;
    if (l.shape[k] > kI64Max) return false;
    if (l.strides[k] != expected) return false;
    // A product too large for a signed stride counts as not dense rather than as an error.
    if (__builtin_mul_overflow(expected, static_cast<std::int64_t>(l.shape[k]), &expected)) return false;
  }
  return true;
}

// Pairs two iterators until either runs out and reserves for the shorter one, so the loop does not
// reallocate.
template <typename Combine>
std::vector<float> collect_zip(ElementIter a, ElementIter b, Combine combine) {
  std::vector<float> out;
  const std::uint64_t n = std::min(element_iter_remaining(a), element_iter_remaining(b));
  require_float_capacity(n);
  out.reserve(n);
  for (;;) {
    // Both sides advance before either is tested, so the longer one may lose an extra element.
    // That is harmless because both are local copies.
    auto x = element_iter2_next(a);
    auto y = element_iter2_next(b);
    if (!x || !y) break;
    out.push_back(combine(*x, *y));
  }
  return out;
}

// Visits every (x, y) of an nx × ny grid in 64 × 64 tiles, tiles and positions in
// row-major order, y fastest.
template <typename Visit>
void for_each_tiled(std::uint64_t nx, std::uint64_t ny, Visit visit) {
  // An extent of 100 is cut into [0, 64) and [64, 100). The caller has already matched nx · ny to
  // a span's length, so adding the tile size cannot wrap.
  for (std::uint64_t xb = 0; xb < nx; xb += kTile) {
    const std::uint64_t xe = std::min(nx, xb + kTile);
    for (std::uint64_t yb = 0; yb < ny; yb += kTile) {
      const std::uint64_t ye = std::min(ny, yb + kTile);
      for (std::uint64_t x = xb; x < xe; ++x)
        for (std::uint64_t y = yb; y < ye; ++y) visit(x, y);
    }
  }
}

NuskError transpose_length_error(const char* which, std::size_t len, std::uint64_t expected) {
  return StorageError{fmt::format("dense transpose {0} length {1} does not match expected {2}", which, len, expected)};
}

}  // namespace

Result<ArrayView> array_view_new(std::span<const float> storage, const Layout2& layout) {
  if (auto r = check_layout_in_storage(layout, storage.size()); !r) return fail(std::move(r.error()));
  return ArrayView{storage.data(), storage.size(), layout};
}

ArrayView array2_view(const OwnedArray2& array) { return ArrayView{array.data.data(), array.data.size(), array.layout}; }

// An index outside the extents comes back as an error from the offset calculation, before any
// storage is touched.
Result<float> array_view_get(const ArrayView& view, std::uint64_t i, std::uint64_t j) {
  const auto& l = view.layout;
  auto off = layout2_physical_offset(l.shape, l.strides, l.offset, {i, j});
  if (!off) return fail(std::move(off.error()));
  // An accepted index can miss the storage only if the view itself breaks its invariant, so this
  // is a check on the view and not on the caller's index.
  DRAVENT_INVARIANT(*off < view.storage_len);
  return view.data[*off];
}

bool layout2_is_c_contiguous(const Layout2& layout) { return dense_along(layout, {1, 0}); }
bool layout2_is_f_contiguous(const Layout2& layout) { return dense_along(layout, {0, 1}); }

ElementIter element_iter2_new(const ArrayView& view) {
  ElementIter it;
  it.view = view;
  const auto& l = view.layout;
  const auto [e0, e1] = l.shape;
  it.extents = l.shape;
  // Chooses the walk. The run is checked against the storage here, once, because
  // element_iter2_next reads a contiguous run without a bounds test.
  if (layout2_is_c_contiguous(l)) {
    const std::uint64_t n = shape_element_count(l.shape);
    if (n != 0) {
      std::uint64_t end;
      if (__builtin_add_overflow(l.offset, n, &end) || end > view.storage_len)
        base::stop("invariant: contiguous run lies within storage");
      it.contiguous = true;
      it.cursor = l.offset;
      it.end = end;
    } else {
      // Nothing to read: an empty run, whatever the offset.
      it.contiguous = true;
    }
  }
  // The counter's fields are filled in for contiguous views too, but that walk never advances
  // them.
  it.total = shape_element_count(l.shape);
  // The guard matters because `e0 - 1` or `e1 - 1` would wrap to 2^64 - 1 for an empty shape.
  if (it.total != 0) {
    auto last = layout2_physical_offset(l.shape, l.strides, l.offset, {e0 - 1, e1 - 1});
    if (!last) base::stop_with("invariant: last index is valid", last.error());
    it.last_index = {e0 - 1, e1 - 1};
    it.last_offset = static_cast<std::int64_t>(*last);
  } else {
    it.last_index = {0, 0};
    it.last_offset = static_cast<std::int64_t>(l.offset);
  }
  it.index = {0, 0};
  it.offset = static_cast<std::int64_t>(l.offset);
  return it;
}

std::optional<float> element_iter2_next(ElementIter& it) {
  if (it.contiguous) {
    // An empty run has cursor and end both 0, so it finishes here on the first call.
    if (it.cursor == it.end) return std::nullopt;
    return it.view.data[it.cursor++];
  }
  if (it.yielded >= it.total) return std::nullopt;
  // A negative offset turns into a huge unsigned value, so the one comparison below catches both
  // ends of the range.
  const auto pos = static_cast<std::uint64_t>(it.offset);
  if (pos >= it.view.storage_len) base::stop("invariant: element offset lies within storage");
  const float value = it.view.data[pos];

  // Last axis fastest. Offsets move in wrapping arithmetic; they are in range for every
  // index that is read, and the final rewind returns them to the origin.
  const auto [e0, e1] = it.extents;
  // A stride of -1 becomes 2^64 - 1, and adding that steps back by one. Unsigned types keep the
  // wraparound well defined.
  const auto s0 = static_cast<std::uint64_t>(it.view.layout.strides[0]);
  const auto s1 = static_cast<std::uint64_t>(it.view.layout.strides[1]);
  auto off = static_cast<std::uint64_t>(it.offset);
  // With shape {2, 3}, strides {1, 2} and offset 0, the reads go 0, 2, 4, then rewind by 2 · 2 and
  // step by 1 to give 1, 3, 5.
  if (++it.index[1] < e1) {
    off += s1;
  } else {
    it.index[1] = 0;
    off -= (e1 - 1) * s1;
    if (++it.index[0] < e0) {
      off += s0;
    } else {
      it.index[0] = 0;
      off -= (e0 - 1) * s0;
    }
  }
  it.offset = static_cast<std::int64_t>(off);
  // This count ends the walk; the index cannot, because it is back at {0, 0} after the last
  // element.
  ++it.yielded;
  return value;
}

std::uint64_t element_iter_remaining(const ElementIter& it) {
  return it.contiguous ? it.end - it.cursor : it.total - it.yielded;
}

// A contiguous run is appended in one block and the cursor moved to the end, which leaves the
// iterator exhausted just as the element-wise path does.
void element_iter_fold(ElementIter& it, std::vector<float>& out) {
  if (it.contiguous) {
    out.insert(out.end(), it.view.data + it.cursor, it.view.data + it.end);
    it.cursor = it.end;
    return;
  }
  const std::uint64_t n = element_iter_remaining(it);
  require_float_capacity(n);
  require_float_capacity(out.size() + n);  // both below 2^61: the sum cannot wrap
  out.reserve(out.size() + n);
  while (auto v = element_iter2_next(it)) out.push_back(*v);
}

std::vector<float> collect_elements(ElementIter it) {
  std::vector<float> out;
  element_iter_fold(it, out);
  return out;
}

std::vector<float> collect_view_mapped(ElementIter it, float scalar) {
  std::vector<float> out;
  require_float_capacity(element_iter_remaining(it));
  out.reserve(element_iter_remaining(it));
  while (auto v = element_iter2_next(it)) out.push_back(*v * scalar);
  return out;
}

std::vector<float> collect_zip_add(ElementIter a, ElementIter b) {
  return collect_zip(std::move(a), std::move(b), [](float x, float y) { return x + y; });
}

std::vector<float> collect_zip_sub(ElementIter a, ElementIter b) {
  return collect_zip(std::move(a), std::move(b), [](float x, float y) { return x - y; });
}

Result<void> dense_transpose(std::span<const float> src, std::span<float> dst, std::uint64_t rows,
                             std::uint64_t cols) {
  std::uint64_t n;
  // Must precede the length tests: 2^32 × 2^32 would wrap to 0 and match two empty spans.
  if (__builtin_mul_overflow(rows, cols, &n)) return fail(Overflow{"dense transpose element count"});
  if (src.size() != n) return fail(transpose_length_error("source", src.size(), n));
  if (dst.size() != n) return fail(transpose_length_error("destination", dst.size(), n));
  if (n == 0) return {};
  const float* s = src.data();
  float* d = dst.data();
  // Both branches apply the same mapping and differ only in visiting order, with the shorter side
  // as the outer loop. For 2 × 3, source element (1, 0) moves from position 1 · 3 + 0 = 3 to 0 · 2
  // + 1 = 1.
  if (rows < cols) {
    // Along source rows: contiguous reads, writes stride by `rows`.
    for_each_tiled(rows, cols, [&](std::uint64_t i, std::uint64_t j) { d[j * rows + i] = s[i * cols + j]; });
  } else {
    // Along source columns: contiguous writes, reads stride by `cols`.
    for_each_tiled(cols, rows, [&](std::uint64_t j, std::uint64_t i) { d[j * rows + i] = s[i * cols + j]; });
  }
  return {};
}

}  // namespace nusk
