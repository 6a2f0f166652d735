/*
 * Turns a row-major copy of the input into its lower factor in place, each row built from the
 * finished rows above it, and hands that same buffer over as the result.
 */
#include "nusk_ops/application/linalg/factor/cholesky.hpp"

#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg::factor {

nusk::Result<CholeskyFactor> cholesky_decompose(const nusk::ArrayView& view) {
  auto order = require_square(view.layout.shape[0], view.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> a = row_major_copy(view);
  // Only the lower triangle is read, so only it is checked; the upper one is overwritten.
  for (std::uint64_t i = 0; i < n; ++i)
    if (!all_finite(std::span<const float>(a.data() + i * n, i + 1)))
      return nusk::fail(storage_error("Cholesky input contains a non-finite value"));

  for (std::uint64_t i = 0; i < n; ++i) {
    float* row_i = a.data() + i * n;
    for (std::uint64_t k = 0; k <= i; ++k) {
      const float* row_k = a.data() + k * n;
      // Both rows hold finished factor entries before column k. At k = i they are the same row, so
      // its squares are subtracted: [[4, 2], [2, 5]] gives 2, then 2/2 = 1, then √(5 − 1·1) = 2.
      const float s =
          row_i[k] - domain::scalar::dot_slice(std::span<const float>(row_i, k), std::span<const float>(row_k, k));
      if (k < i) {
        // The divisor is never zero, since row k passed the pivot test earlier.
        row_i[k] = s / row_k[k];
      } else if (s <= 0.0f) {
        return nusk::fail(
            storage_error(fmt::format("Cholesky pivot {0} is non-positive: matrix is not positive-definite", i)));
      } else {
        row_i[i] = std::sqrt(s);
      }
    }
    // The unchecked upper entries may be NaN, which the final scan of the whole buffer would
    // reject.
    std::fill(row_i + i + 1, row_i + n, 0.0f);
  }
  // A NaN pivot passes the test above; it and any overflow surface here.
  if (!all_finite(a)) return nusk::fail(storage_error("Cholesky factor contains a non-finite value"));
  return CholeskyFactor{wrap_row_major(std::move(a), n, n, "square factor storage"), n};
}

}  // namespace nusk_ops::application::linalg::factor
