#include "nusk_ops/application/linalg/factor/full_piv_lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg::factor {

namespace {
// Relative rank threshold: f32(1e-12) = 9.99999996e-13.
constexpr float kRankTolerance = 1e-12f;
}  // namespace

nusk::Result<FullPivLU> full_piv_lu_decompose(const nusk::ArrayView& view) {
  auto in = square_input(view, "FullPivLU input contains a non-finite value");
  if (!in) return nusk::fail(std::move(in.error()));
  const std::uint64_t n = in->n;
  std::vector<float>& a = in->a;
  const float threshold = kRankTolerance * in->max_abs;

  FullPivLU f;
  f.n = n;
  f.rank = n;
  f.row_perm.resize(n);
  f.col_perm.resize(n);
  std::iota(f.row_perm.begin(), f.row_perm.end(), std::uint64_t{0});
  std::iota(f.col_perm.begin(), f.col_perm.end(), std::uint64_t{0});
  for (std::uint64_t k = 0; k < n; ++k) {
    // First largest magnitude of the trailing block in row-major order.
    std::uint64_t p = k, q = k;
    float best = std::fabs(a[k * n + k]);
    for (std::uint64_t i = k; i < n; ++i) {
      const float* row = a.data() + i * n;
      for (std::uint64_t j = k; j < n; ++j) {
        const float mag = std::fabs(row[j]);
        if (mag > best) {
          best = mag;
          p = i;
          q = j;
        }
      }
    }
    if (threshold >= best) {  // a NaN best does not stop
      f.rank = k;
      break;
    }
    if (p != k) {
      swap_rows(a, n, k, p);
      std::swap(f.row_perm[k], f.row_perm[p]);
      f.sign = static_cast<std::int8_t>(-f.sign);
    }
    if (q != k) {
      swap_columns(a, n, n, k, q);
      std::swap(f.col_perm[k], f.col_perm[q]);
      f.sign = static_cast<std::int8_t>(-f.sign);
    }
    const float pivot = a[k * n + k];
    const std::span<const float> pivot_tail = std::span<const float>(a).subspan(k * n + k + 1, n - k - 1);
    for (std::uint64_t i = k + 1; i < n; ++i) {
      const float l = a[i * n + k] / pivot;
      a[i * n + k] = l;
      // 0 − l, not −l: the two differ in the sign of a zero multiplier.
      domain::scalar::axpy_slice(0.0f - l, pivot_tail, std::span<float>(a).subspan(i * n + k + 1, n - k - 1));
    }
  }
  // Below the diagonal of the remainder nothing was eliminated: L is the identity there.
  // Those entries carry A's units (up to 1e-12·max|A|), not a multiplier's; read as
  // multipliers they would multiply the remainder's rows of U, an error that grows with
  // the square of A's scale. Dropped, they cost at most the threshold per entry.
  for (std::uint64_t i = f.rank + 1; i < n; ++i)
    std::fill_n(a.begin() + static_cast<std::ptrdiff_t>(i * n + f.rank), i - f.rank, 0.0f);
  if (!all_finite(a)) return nusk::fail(storage_error("FullPivLU factor contains a non-finite value"));
  f.packed = std::move(a);
  return f;
}

}  // namespace nusk_ops::application::linalg::factor
