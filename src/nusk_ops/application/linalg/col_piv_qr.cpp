#include "nusk_ops/application/linalg/col_piv_qr.hpp"

#include <algorithm>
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

// Below this a plain sum of squares may have lost terms to underflow: every entry is
// under 2^-50, so its square is subnormal or near it.
constexpr float kPlainSquaresFloor = 0x1p-100f;

bool plain_sum_stands(double s) { return s >= kPlainSquaresFloor && s <= std::numeric_limits<float>::max(); }

// The pivot keys of columns c = k … n−1: keys[c − k] = Σ_{i=k}^{m−1} r(i, c)², the plain
// f32 sums where they lie in [kPlainSquaresFloor, f32 max], else the sum formed again in
// units of the column's largest magnitude 2^e and moved back by 2^2e in double. Columns
// far below the largest one are thereby ordered by their norms, not by what of their
// squares survived (and columns of an ungated view by more than +inf); the plain sums
// of every other column stand unchanged.
void pivot_keys(std::span<const float> r, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                std::vector<float>& sums, std::vector<float>& scratch, std::vector<double>& keys) {
  column_sums_of_squares(r, m, n, k, sums, scratch);
  keys.assign(sums.begin(), sums.end());
  for (std::uint64_t c = k; c < n; ++c) {
    if (plain_sum_stands(sums[c - k])) continue;
    float largest = 0.0f;
    for (std::uint64_t i = k; i < m; ++i) largest = std::max(largest, std::fabs(r[i * n + c]));
    if (largest == 0.0f) continue;
    const int e = std::ilogb(largest);
    const float t = pairwise_sum(m - k, [&](std::uint64_t i) {
      const float x = std::ldexp(r[(k + i) * n + c], -e);
      const float sq = x * x;
      return sq;
    });
    keys[c - k] = std::ldexp(static_cast<double>(t), 2 * e);
  }
}

// √key: the f32 root of a plain sum (the same bits as the norm formed in f32), the
// double one of a key formed again.
double key_norm(double key) {
  if (plain_sum_stands(key)) return std::sqrt(static_cast<float>(key));
  return std::sqrt(key);
}

// True when every remaining column's squared norm below row k, keys[c − k], is at most
// (1e-12)² times its squared norm in A, own[perm[c]].
bool remainder_negligible(std::span<const double> keys, std::span<const double> own,
                          std::span<const std::uint64_t> perm, std::uint64_t k) {
  constexpr double kOwnShare = 1e-24;
  for (std::uint64_t c = k; c < perm.size(); ++c)
    if (!(keys[c - k] <= kOwnShare * own[perm[c]])) return false;
  return true;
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
  std::vector<double> keys, own;
  sums.reserve(n);
  keys.reserve(n);
  float tol = 0.0f;
  if (m > 0 && n > 0) {
    pivot_keys(r, m, n, 0, sums, scratch, keys);
    own = keys;  // each column's own squared norm, by its index in A
    double largest = 0.0;
    for (double key : keys) largest = std::max(largest, key_norm(key));
    // Exact in double and rounded once: the f32 product wherever the norm is an f32.
    tol = static_cast<float>(static_cast<double>(1e-12f) * largest);
  }

  std::vector<float> work;
  work.reserve(n);
  const std::uint64_t limit = std::min(m, n);
  std::uint64_t rank = limit;
  bool stopped = false;
  for (std::uint64_t k = 0; k < limit; ++k) {
    pivot_keys(r, m, n, k, sums, scratch, keys);
    std::uint64_t p = k;
    double best = keys[0];
    for (std::uint64_t c = k + 1; c < n; ++c) {
      if (keys[c - k] > best) {
        best = keys[c - k];
        p = c;
      }
    }
    // The rank is the step at which every remaining column has fallen to the tolerance.
    // Those columns are small beside the largest one, not beside themselves: the
    // reduction goes on past the rank until what is left below the diagonal (which the
    // clearing at the end drops) is within the same factor 1e-12 of each column's own
    // norm, so that every column is rebuilt to its own accuracy.
    if (!stopped && static_cast<double>(tol) >= key_norm(best)) {
      rank = k;
      stopped = true;
    }
    if (stopped && remainder_negligible(keys, own, perm, k)) break;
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
