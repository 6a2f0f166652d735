#include "nusk_ops/application/linalg/col_piv_qr.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "base/alloc.hpp"
#include "nusk/view.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg {
namespace {

// Reflector inputs up to this length stay off the heap.
constexpr std::size_t kInlineColumn = 128;

// sums[c − k] = Σ_{i=k}^{m−1} r(i, c)² for c = k … n−1: one rounding per square and
// per addition, the rows in the blocked pairwise order. Rows outer keeps the walk on
// contiguous row segments without changing any column's order.
void column_sums_of_squares(std::span<const float> r, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                            std::vector<float>& sums, std::vector<float>& scratch) {
  sums.assign(n - k, 0.0f);
  pairwise_rows(m - k, std::span<float>(sums), scratch,
                [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
                  for (std::uint64_t i = k + r0; i < k + r1; ++i) {
                    const float* row = r.data() + i * n + k;
                    for (std::uint64_t c = 0; c < acc.size(); ++c) {
                      const float sq = row[c] * row[c];
                      acc[c] = acc[c] + sq;
                    }
                  }
                });
}

}  // namespace

nusk::Result<ColPivQR> col_piv_qr_decompose(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  std::vector<float> r = row_major_copy(a);
  if (!all_finite(r)) return nusk::fail(storage_error("ColPivQR input contains a non-finite value"));

  auto q_len = nusk::checked_shape_product(std::array<std::uint64_t, 2>{m, m});
  if (!q_len) return nusk::fail(std::move(q_len.error()));
  // An empty operand of 2^62 columns still asks for a permutation of 2^62 entries.
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / sizeof(std::uint64_t))
    return nusk::fail(nusk::Overflow{"column permutation length"});
  std::vector<float> q = base::labelled_vector(*q_len, 0.0f, "the Q factor");
  for (std::uint64_t i = 0; i < m; ++i) q[i * m + i] = 1.0f;
  std::vector<std::uint64_t> perm = base::labelled_vector(n, std::uint64_t{0}, "the column permutation");
  std::iota(perm.begin(), perm.end(), std::uint64_t{0});

  std::vector<float> sums, scratch;
  sums.reserve(n);
  float tol = 0.0f;
  if (m > 0 && n > 0) {
    column_sums_of_squares(r, m, n, 0, sums, scratch);
    float largest = 0.0f;
    for (float s : sums) {
      const float norm = std::sqrt(s);
      if (norm > largest) largest = norm;
    }
    tol = 1e-12f * largest;
  }

  std::vector<float> work;
  work.reserve(n);
  const std::uint64_t limit = std::min(m, n);
  std::uint64_t rank = limit;
  for (std::uint64_t k = 0; k < limit; ++k) {
    column_sums_of_squares(r, m, n, k, sums, scratch);
    std::uint64_t p = k;
    float best = sums[0];
    for (std::uint64_t c = k + 1; c < n; ++c) {
      if (sums[c - k] > best) {
        best = sums[c - k];
        p = c;
      }
    }
    if (tol >= std::sqrt(best)) {
      rank = k;
      break;
    }
    if (p != k) {
      swap_columns(r, m, n, k, p);
      std::swap(perm[k], perm[p]);
    }

    SmallVec<float, kInlineColumn> x(m - k);
    for (std::uint64_t i = k; i < m; ++i) x[i - k] = r[i * n + k];
    auto gen = householder_generate(x.span());
    if (!gen) continue;
    householder_apply_left(gen->reflector, r, n, k, k, n, work);
    householder_apply_right(gen->reflector, q, m, 0, m, k);
  }

  for (std::uint64_t i = 1; i < m; ++i)
    for (std::uint64_t j = 0; j < std::min(i, n); ++j) r[i * n + j] = 0.0f;
  return ColPivQR{std::move(q), std::move(r), std::move(perm), rank, m, n};
}

nusk::Result<ColPivQR> col_piv_qr_scaled(const nusk::ArrayView& a) {
  auto gate = scaling_gate_col_piv_qr(a, 2, a.layout.shape[0]);
  if (!gate) return nusk::fail(std::move(gate.error()));
  if (!*gate) return col_piv_qr_decompose(a);
  const ScaledCopy& scaled = **gate;
  auto f = col_piv_qr_decompose(nusk::array2_view(scaled.array));
  if (!f) return f;
  if (auto back = scale_by_pow2_checked(f->r, scaled.k, "R entry exceeds the scalar range"); !back)
    return nusk::fail(std::move(back.error()));
  return f;
}

nusk::OwnedArray2 col_piv_qr_q(const ColPivQR& f) { return wrap_row_major(f.q, f.m, f.m, "Q shape matches storage"); }

nusk::OwnedArray2 col_piv_qr_r(const ColPivQR& f) { return wrap_row_major(f.r, f.m, f.n, "R shape matches storage"); }

}  // namespace nusk_ops::application::linalg
