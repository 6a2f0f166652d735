/*
 * Two direct kernels for contiguous operands, differing in loop order. One finishes an output
 * element with each inner dot product; the other builds an output row by adding scaled rows of B.
 * Both take dimensions and offsets computed beforehand, and only the second needs a cleared output
 * when overwriting, because it adds into what is there.
 */
#include "nusk_ops/application/matrix/dot_outer_kernels.hpp"

#include "base/stop.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::matrix {

using domain::scalar::axpy_slice;
using domain::scalar::dot_slice;

void matmul_dot_form(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                     const MatmulDims& d, bool accumulate) {
  // k = 0 does not return here: the loop still runs, over empty runs, and writes each element.
  if (d.m == 0 || d.n == 0) return;
  std::span<float> storage = detail::output_storage(out);
  const auto k = static_cast<std::int64_t>(d.k);
  const auto n = static_cast<std::int64_t>(d.n);
  for (std::uint64_t i = 0; i < d.m; ++i) {
    auto a_row = detail::run(a.data, a.storage_len, static_cast<std::int64_t>(d.a_offset) + std::int64_t(i) * k, d.k);
    auto out_row = detail::run(storage, static_cast<std::int64_t>(d.out_offset) + std::int64_t(i) * n, d.n);
    for (std::uint64_t j = 0; j < d.n; ++j) {
      auto b_col = detail::run(b.data, b.storage_len, static_cast<std::int64_t>(d.b_offset) + std::int64_t(j) * k, d.k);
      const float dot = dot_slice(a_row, b_col);
      out_row[j] = accumulate ? dot + out_row[j] : dot;
    }
  }
}

void matmul_outer_form(const nusk::ArrayView& a, const nusk::ArrayView& b, const nusk::ArrayViewMut& out,
                       const MatmulDims& d, bool accumulate) {
  // Clearing comes before the empty-shape return and the loops, so an overwriting call with k = 0
  // still leaves zeros.
  if (!accumulate) {
    auto again = matmul_operand_layouts(a, b, out);
    if (!again) base::stop_with("route_matmul validated dimensions", again.error());
    zero_output(out, *again);
  }
  if (d.m == 0 || d.n == 0) return;
  std::span<float> storage = detail::output_storage(out);
  const auto m = static_cast<std::int64_t>(d.m);
  const auto n = static_cast<std::int64_t>(d.n);
  for (std::uint64_t i = 0; i < d.m; ++i) {
    auto out_row = detail::run(storage, static_cast<std::int64_t>(d.out_offset) + std::int64_t(i) * n, d.n);
    for (std::uint64_t p = 0; p < d.k; ++p) {
      // Columns of A lie m apart: with m = 3, entry (1, 2) is 1 + 2 * 3 = 7 past the offset.
      const float av = a.data[static_cast<std::int64_t>(d.a_offset) + std::int64_t(i) + std::int64_t(p) * m];
      if (av == 0.0f) continue;
      auto b_row = detail::run(b.data, b.storage_len, static_cast<std::int64_t>(d.b_offset) + std::int64_t(p) * n, d.n);
      axpy_slice(av, b_row, out_row);
    }
  }
}

}  // namespace nusk_ops::application::matrix
