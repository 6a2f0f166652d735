#include "nusk_ops/application/linalg/factor/col_piv_qr.hpp"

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

namespace nusk_ops::application::linalg::factor {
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

// A plain sum of squares below this may hold squares that underflowed: its entries are
// all under 2^-55, and any under 2^-63 square to below the normal range.
constexpr float kPlainSquaresFloor = 0x1p-110f;

// out[j] = Σ_{i=k}^{m−1} (r(i, cols[j])·factor[j])² in the order of
// `column_sums_of_squares`. A power-of-two factor is exact wherever the product is
// normal, and a factor of 1 gives that function's bits.
void listed_sums_of_squares(std::span<const float> r, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                            std::span<const std::uint64_t> cols, std::span<const float> factor,
                            std::vector<float>& out, std::vector<float>& partials) {
  out.assign(cols.size(), 0.0f);
  pairwise_rows(m - k, std::span<float>(out), partials,
                [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
                  for (std::uint64_t i = k + r0; i < k + r1; ++i) {
                    const float* row = r.data() + i * n;
                    for (std::size_t j = 0; j < cols.size(); ++j) {
                      const float x = row[cols[j]] * factor[j];
                      const float sq = x * x;
                      acc[j] = acc[j] + sq;
                    }
                  }
                });
}

// The state of the pivot keys, kept across the steps of one factorisation.
struct PivotKeys {
  std::vector<double> keys;   // keys[c − k] for the current step
  std::vector<char> tiny;     // by the column's index in A: its last key lay below the floor
  std::vector<float> sums, partials, listed, factor;
  std::vector<std::uint64_t> plain, moved;
};

// keys[c − k] = Σ_{i=k}^{m−1} r(i, c)² for c = k … n−1: the plain f32 sums where they reach
// kPlainSquaresFloor. The others are summed again with every entry moved by 2^100
// (below the floor no entry exceeds 2^-55, and even a subnormal one then squares to a
// normal number) and moved back in double: where no square underflowed that is the
// plain sum exactly, elsewhere the sum the underflow lost. A column found below the
// floor stays there (reflectors keep its norm), so from the next step on it is summed
// moved only: its subnormal squares would cost far more than the sum itself.
void pivot_keys(std::span<const float> r, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                std::span<const std::uint64_t> perm, PivotKeys& s) {
  bool known_tiny = false;
  for (std::uint64_t c = k; c < n; ++c) known_tiny = known_tiny || s.tiny[perm[c]];
  if (!known_tiny) {
    // The common case: every plain sum stands, and nothing else is kept.
    column_sums_of_squares(r, m, n, k, s.sums, s.partials);
    s.keys.assign(s.sums.begin(), s.sums.end());
    if (std::none_of(s.sums.begin(), s.sums.end(), [](float x) { return x < kPlainSquaresFloor; })) return;
  }
  s.plain.clear();
  s.moved.clear();
  s.factor.clear();
  for (std::uint64_t c = k; c < n; ++c) (s.tiny[perm[c]] ? s.moved : s.plain).push_back(c);
  if (known_tiny) {
    s.keys.assign(n - k, 0.0);
    s.factor.assign(s.plain.size(), 1.0f);
    listed_sums_of_squares(r, m, n, k, s.plain, s.factor, s.listed, s.partials);
    for (std::size_t j = 0; j < s.plain.size(); ++j) s.keys[s.plain[j] - k] = s.listed[j];
  }
  for (const std::uint64_t c : s.plain)
    if (s.keys[c - k] < kPlainSquaresFloor) s.moved.push_back(c);
  if (!s.moved.empty()) {
    s.factor.assign(s.moved.size(), 0x1p100f);
    listed_sums_of_squares(r, m, n, k, s.moved, s.factor, s.listed, s.partials);
    for (std::size_t j = 0; j < s.moved.size(); ++j)
      s.keys[s.moved[j] - k] = std::ldexp(static_cast<double>(s.listed[j]), -200);
  }
  for (std::uint64_t c = k; c < n; ++c) s.tiny[perm[c]] = s.keys[c - k] < kPlainSquaresFloor;
}

// √key: the f32 root of a key that is an f32 (the same bits as the norm formed in f32),
// the double one of any other.
double key_norm(double key) {
  const float f = static_cast<float>(key);
  if (static_cast<double>(f) == key) return std::sqrt(f);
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

  PivotKeys pk;
  pk.tiny.assign(n, 0);
  std::vector<double> own;
  float tol = 0.0f;
  if (m > 0 && n > 0) {
    pivot_keys(r, m, n, 0, perm, pk);
    own = pk.keys;  // each column's own squared norm, by its index in A
    double largest = 0.0;
    for (double key : own) largest = std::max(largest, key_norm(key));
    // Exact in double and rounded once: the f32 product wherever the norm is an f32.
    tol = static_cast<float>(static_cast<double>(1e-12f) * largest);
  }

  std::vector<float> work;
  work.reserve(n);
  const std::uint64_t limit = std::min(m, n);
  std::uint64_t rank = limit;
  bool stopped = false;
  for (std::uint64_t k = 0; k < limit; ++k) {
    if (k > 0) pivot_keys(r, m, n, k, perm, pk);
    const std::vector<double>& keys = pk.keys;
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

}  // namespace nusk_ops::application::linalg::factor
