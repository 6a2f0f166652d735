/*
 * Checks an operand's shape, strides and offset before a decomposition touches its data: one entry
 * point yields the order of a square matrix, the other admits only dense row-major storage
 * starting at element zero.
 */
#include "dravent_core/domain/decomposition/operand.hpp"

#include <limits>
#include <span>

#include <fmt/format.h>

#include "base/format.hpp"

namespace dravent_core::domain::decomposition {

namespace {

// Walks from the last axis, keeping the stride a dense layout would have there. Shape [3, 4] needs
// strides [4, 1]; shape [1, 4] passes whatever its first stride is.
bool is_c_contiguous(const nusk::Layout2& l) {
  std::int64_t expected = 1;
  for (std::size_t d = 2; d-- > 0;) {
    if (l.shape[d] == 1) continue;
    if (l.strides[d] != expected) return false;
    // The extent is unsigned, so it must be known to fit before the signed cast below could turn
    // it negative.
    if (l.shape[d] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    if (__builtin_mul_overflow(expected, static_cast<std::int64_t>(l.shape[d]), &expected)) return false;
  }
  return true;
}

}  // namespace

AccelResult<std::uint64_t> require_square_operand(const nusk::Layout2& layout, std::uint64_t storage_len) {
  const auto [rows, cols] = layout.shape;
  if (rows != cols)
    return fail(Dispatch{fmt::format("Decomposition requires a square matrix, got shape [{0}, {1}]", rows, cols)});
  if (rows == 0) return 0;
  if (auto r = nusk::check_layout_in_storage(layout, storage_len); !r) return fail(layout_rejected_error(r.error()));
  return rows;
}

AccelResult<void> require_dense_operand(std::string_view operation, const nusk::Layout2& layout) {
  if (layout.offset == 0 && is_c_contiguous(layout)) return {};
  return fail(Dispatch{fmt::format(
      "{0} blocked decomposition requires a dense C-contiguous zero-offset operand; got shape {1}, strides {2}, "
      "offset {3} \u2014 materialize the view first (e.g. an identity strided copy into a fresh buffer)",
      operation, base::format_list(std::span<const std::uint64_t>(layout.shape)),
      base::format_list(std::span<const std::int64_t>(layout.strides)), layout.offset)});
}

}  // namespace dravent_core::domain::decomposition
