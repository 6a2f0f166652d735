/*
 * Validates the operands of a matrix product and clears its output. matmul_operand_layouts checks
 * shapes, then storage bounds, then the output's exclusivity, and returns the geometry as a
 * MatmulDims; zero_output takes that result and relies on it for its offset arithmetic. Bad caller
 * input comes back as an error, while the detail helpers stop, because by then a bad offset means
 * the validated geometry was not respected.
 */
#include "nusk_ops/application/matrix/packing.hpp"

#include <cstring>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "nusk/layout_ops.hpp"

namespace nusk_ops::application::matrix {

nusk::Result<void> check_output_view(const char* label, nusk::ShapeSpan shape, nusk::StrideSpan strides,
                                     std::uint64_t offset, std::uint64_t storage_len, bool shared_window) {
  if (shared_window)
    return nusk::fail(nusk::StorageError{fmt::format(
        "{0} output must exclusively own its storage window (interleaved iterator-yielded sub-views are rejected)",
        label)});
  if (auto r = nusk::check_layout_in_storage(shape, strides, offset, storage_len); !r)
    return nusk::fail(std::move(r.error()));
  // Bounds alone do not exclude overlap: shape [2, 3] with strides [2, 1] puts (0, 2) and (1, 0)
  // both at offset 2.
  auto injective = nusk::layout_is_injective(shape, strides);
  if (!injective) return nusk::fail(std::move(injective.error()));
  if (!*injective)
    return nusk::fail(nusk::StorageError{fmt::format("{0} output layout must be injective (no aliasing)", label)});
  return {};
}

nusk::Result<MatmulDims> matmul_operand_layouts(const nusk::ArrayView& a, const nusk::ArrayView& b,
                                                const nusk::ArrayViewMut& out) {
  const nusk::Layout2& la = a.layout;
  const nusk::Layout2& lb = b.layout;
  const nusk::Layout2& lo = out.layout;
  // A 2x3 times B 3x4 into a 2x5 output fails here, with an error that names [2, 3] and [3, 4]
  // although those two agree.
  if (la.shape[1] != lb.shape[0] || la.shape[0] != lo.shape[0] || lb.shape[1] != lo.shape[1])
    return nusk::fail(nusk::ShapeMismatch{{la.shape[0], la.shape[1]}, {lb.shape[0], lb.shape[1]}});
  if (auto r = nusk::check_layout_in_storage(la, a.storage_len); !r) return nusk::fail(std::move(r.error()));
  if (auto r = nusk::check_layout_in_storage(lb, b.storage_len); !r) return nusk::fail(std::move(r.error()));
  // Only the output gets the injectivity test; the inputs are just read, so elements sharing
  // storage there cannot overwrite each other.
  if (auto r = check_output_view("matmul", lo.shape, lo.strides, lo.offset, out.storage_len, out.shared_window); !r)
    return nusk::fail(std::move(r.error()));
  MatmulDims d;
  d.m = la.shape[0];
  d.k = la.shape[1];
  d.n = lb.shape[1];
  d.a_row_stride = la.strides[0];
  d.a_col_stride = la.strides[1];
  d.b_row_stride = lb.strides[0];
  d.b_col_stride = lb.strides[1];
  d.out_row_stride = lo.strides[0];
  d.out_col_stride = lo.strides[1];
  d.a_offset = la.offset;
  d.b_offset = lb.offset;
  d.out_offset = lo.offset;
  return d;
}

namespace detail {

std::span<float> output_storage(const nusk::ArrayViewMut& out) {
  (void)nusk::array_view_mut_window(out);  // the shared-window stop
  return {out.data, static_cast<std::size_t>(out.storage_len)};
}

namespace {
void check_run(std::uint64_t storage_len, std::int64_t start, std::uint64_t len) {
  std::uint64_t end = 0;
  // The sign is tested before the cast and the overflow before the comparison, so a wrapped end
  // cannot pass. In a storage of 6, start 3 with len 3 ends at 6 and passes; start 4 ends at 7 and
  // stops.
  if (start < 0 || __builtin_add_overflow(static_cast<std::uint64_t>(start), len, &end) || end > storage_len)
    base::stopf("index out of range: run {}..+{} of a storage of {} elements", start, len, storage_len);
}
}  // namespace

std::span<const float> run(const float* data, std::uint64_t storage_len, std::int64_t start, std::uint64_t len) {
  // An empty run skips the check, so its start may be any value and no pointer is formed from it.
  if (len == 0) return {};
  check_run(storage_len, start, len);
  return {data + start, static_cast<std::size_t>(len)};
}

std::span<float> run(std::span<float> storage, std::int64_t start, std::uint64_t len) {
  if (len == 0) return {};
  check_run(storage.size(), start, len);
  return storage.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(len));
}

}  // namespace detail

void zero_output(const nusk::ArrayViewMut& out, const MatmulDims& d) {
  // Returning ahead of output_storage means an empty output does not trigger the shared-window
  // stop.
  if (d.m == 0 || d.n == 0) return;
  std::span<float> storage = detail::output_storage(out);
  const auto n_signed = static_cast<std::int64_t>(d.n);
  if (d.out_col_stride == 1 && d.out_row_stride == n_signed) {
    auto all = detail::run(storage, static_cast<std::int64_t>(d.out_offset), d.m * d.n);
    std::memset(all.data(), 0, all.size_bytes());
    return;
  }
  for (std::uint64_t i = 0; i < d.m; ++i) {
    const std::int64_t row = detail::element_offset(d.out_offset, d.out_row_stride, d.out_col_stride, i, 0);
    if (d.out_col_stride == 1) {
      auto r = detail::run(storage, row, d.n);
      std::memset(r.data(), 0, r.size_bytes());
    } else {
      // Writes only the view's own elements, so storage lying between them keeps its values.
      for (std::uint64_t j = 0; j < d.n; ++j)
        storage[static_cast<std::size_t>(row + static_cast<std::int64_t>(j) * d.out_col_stride)] = 0.0f;
    }
  }
}

}  // namespace nusk_ops::application::matrix
