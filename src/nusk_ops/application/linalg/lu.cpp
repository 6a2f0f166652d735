/*
 * Factors a square matrix as P·A = L·U with row pivoting, and inverts it by solving for one
 * identity column at a time. lu_partial_pivot packs both factors into one buffer and keeps the row
 * order in `perm`; lu_substitute solves in place from these, and lu_inverse runs it once per
 * column.
 */
#include "nusk_ops/application/linalg/lu.hpp"

#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg {

using nusk_ops::domain::scalar::dot_slice;

nusk::Result<LuFactors> lu_partial_pivot(const nusk::ArrayView& view) {
  auto order = require_square(view.layout.shape[0], view.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> a = row_major_copy(view);
  if (!all_finite(a)) return nusk::fail(storage_error("LU input contains a non-finite value"));

  LuFactors f;
  f.perm.resize(n);
  std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
  for (std::uint64_t k = 0; k < n; ++k) {
    // The first largest magnitude wins; a NaN never replaces the candidate.
    std::uint64_t p = k;
    float best = std::fabs(a[k * n + k]);
    for (std::uint64_t i = k + 1; i < n; ++i) {
      const float mag = std::fabs(a[i * n + k]);
      if (mag > best) {
        best = mag;
        p = i;
      }
    }
    if (best == 0.0f)
      return nusk::fail(storage_error(fmt::format("LU pivot column {0} is exactly zero: matrix is singular", k)));
    if (p != k) {
      swap_rows(a, n, k, p);
      // perm[i] names the input row now at position i, and the sign flips with each swap to carry
      // the parity of the permutation.
      std::swap(f.perm[k], f.perm[p]);
      f.sign = static_cast<std::int8_t>(-f.sign);
    }
    eliminate_below_pivot(a, n, k);
  }
  // Finite input can still overflow during the elimination; that is no factorisation.
  if (!all_finite(a)) return nusk::fail(storage_error("LU factor contains a non-finite value"));
  f.packed = wrap_row_major(std::move(a), n, n, "square factor storage");
  return f;
}

// x must hold the right-hand side already reordered by `perm`, since the order is not applied
// here; the solution overwrites it.
void lu_substitute(const LuFactors& factors, std::span<float> x) {
  const std::uint64_t n = factors.perm.size();
  DRAVENT_INVARIANT(x.size() >= n);
  if (n == 0) return;
  const float* a = factors.packed.data.data();
  // L has an implied unit diagonal, so there is no division and x[0] stands as it is.
  for (std::uint64_t i = 1; i < n; ++i)
    x[i] = x[i] - dot_slice(std::span<const float>(a + i * n, i), x.first(i));
  for (std::uint64_t i = n; i-- > 0;) {
    const float s = dot_slice(std::span<const float>(a + i * n + i + 1, n - i - 1), x.subspan(i + 1, n - i - 1));
    x[i] = (x[i] - s) / a[i * n + i];
  }
}

nusk::Result<nusk::OwnedArray2> lu_inverse(const LuFactors& factors) {
  const std::uint64_t n = factors.perm.size();
  std::vector<float> out(n * n, 0.0f);
  std::vector<float> e(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    // This is column c of the identity with its rows permuted: for perm = (1, 0) and c = 0 it is
    // (0, 1).
    for (std::uint64_t j = 0; j < n; ++j) e[j] = factors.perm[j] == c ? 1.0f : 0.0f;
    lu_substitute(factors, e);
    for (std::uint64_t r = 0; r < n; ++r) out[r * n + c] = e[r];
  }
  // Finite factors can still overflow here when a pivot is tiny.
  if (!all_finite(out)) return nusk::fail(storage_error("LU inverse contains a non-finite value"));
  return nusk::array2_from_shape_vec({n, n}, std::move(out));
}

nusk::Result<nusk::OwnedArray2> lu_factor_inverse(const nusk::ArrayView& a) {
  auto factors = lu_partial_pivot(a);
  if (!factors) return nusk::fail(std::move(factors.error()));
  return lu_inverse(*factors);
}

}  // namespace nusk_ops::application::linalg
