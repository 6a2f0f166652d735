#include "nusk_ops/application/linalg/factor/bunch_kaufman.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg::factor {

namespace {

using domain::scalar::axpy_slice;

// (1 + √17)/8 as an f32 (bits 0x3F23F07B): the growth bound of the pivot rule.
constexpr float kAlpha = 0.6403882f;

// The working matrix keeps the lower triangle only, transposed: a(i, j) for i ≥ j lives
// at w[j·n + i], so a column below the diagonal is a contiguous row segment. The other
// triangle is read by symmetry and never stored: updating both would let them drift
// apart by rounding, and later steps would take multipliers from one and update rows
// from the other.
float& at(std::span<float> w, std::uint64_t n, std::uint64_t i, std::uint64_t j) { return w[j * n + i]; }

// Column k below the diagonal, a(k+1 … n−1, k), as a contiguous segment.
std::span<float> below(std::span<float> w, std::uint64_t n, std::uint64_t k, std::uint64_t from) {
  return w.subspan(k * n + from, n - from);
}

// The trailing update of column j from row j down by one finished pivot column:
// a(i, j) += (0 − a(j, c))·L(i, c) for i ≥ j, with the multipliers of column c held
// contiguously in `mult` (mult[i − first] = L(i, c)).
void update_column(std::span<float> w, std::uint64_t n, std::uint64_t j, float a_jc, std::span<const float> mult,
                   std::uint64_t first) {
  axpy_slice(0.0f - a_jc, mult.subspan(j - first), below(w, n, j, j));
}

// 1 × 1 pivot at k with elimination of the trailing block.
void pivot_1x1(std::span<float> w, std::span<float> l, std::span<float> d, std::span<float> mult,
               std::uint64_t k, std::uint64_t n) {
  const float p = at(w, n, k, k);
  d[k * n + k] = p;
  const std::span<const float> col = below(w, n, k, k + 1);
  const std::span<float> m = mult.first(n - k - 1);
  for (std::uint64_t i = k + 1; i < n; ++i) {
    m[i - k - 1] = col[i - k - 1] / p;
    l[i * n + k] = m[i - k - 1];
  }
  for (std::uint64_t j = k + 1; j < n; ++j) update_column(w, n, j, col[j - k - 1], m, k + 1);
}

// x·2^-e, rounded once (ldexp): exact unless the result leaves the normal range.
float unscale(float x, std::int32_t e) { return std::ldexp(x, -e); }

// The pivot rule's test |a(k, k)|·σ ≥ λ·(λ·α) in units of 2^e, 2^e ≤ λ < 2^(e+1). The
// products of entries near 1e20 overflow, those of entries near 1e-20 are subnormal (and
// two products that underflow to zero pass the test for a zero pivot); moved by a power
// of two, each product is exactly the unscaled one times 2^-2e wherever that one was a
// normal number, so the decision is unchanged there.
bool one_by_one_suffices(float akk, float sigma, float lambda) {
  const std::int32_t e = float_exponent(lambda);
  const float l = unscale(lambda, e);
  return unscale(akk, e) * unscale(sigma, e) >= l * (l * kAlpha);
}

// The largest |a(i, r)| over i = k … n−1, i ≠ r: row r left of the diagonal, then
// column r below it.
float column_max_off_diagonal(std::span<float> w, std::uint64_t n, std::uint64_t k, std::uint64_t r) {
  float sigma = 0.0f;
  for (std::uint64_t i = k; i < r; ++i) sigma = std::max(sigma, std::fabs(at(w, n, r, i)));
  for (float x : below(w, n, r, r + 1)) sigma = std::max(sigma, std::fabs(x));
  return sigma;
}

}  // namespace

void symmetric_interchange(std::span<float> w, std::span<float> l, std::span<std::uint64_t> perm, std::uint64_t n,
                           std::uint64_t i, std::uint64_t j, std::uint64_t c) {
  if (i == j) return;
  const std::uint64_t p = std::min(i, j);
  const std::uint64_t q = std::max(i, j);
  // The lower triangle of the trailing block [c, n) after exchanging rows and columns p
  // and q; a(q, p) keeps its place.
  for (std::uint64_t t = c; t < p; ++t) std::swap(at(w, n, p, t), at(w, n, q, t));
  std::swap(at(w, n, p, p), at(w, n, q, q));
  for (std::uint64_t t = p + 1; t < q; ++t) std::swap(at(w, n, t, p), at(w, n, q, t));
  for (std::uint64_t t = q + 1; t < n; ++t) std::swap(at(w, n, t, p), at(w, n, t, q));
  std::swap_ranges(l.begin() + static_cast<std::ptrdiff_t>(i * n), l.begin() + static_cast<std::ptrdiff_t>(i * n + c),
                   l.begin() + static_cast<std::ptrdiff_t>(j * n));
  std::swap(perm[i], perm[j]);
}

nusk::Result<void> bunch_kaufman_pivot_2x2(std::span<float> w, std::span<float> l, std::span<float> d,
                                           std::span<std::uint8_t> markers, std::uint64_t k, std::uint64_t n) {
  const float dk = at(w, n, k, k);
  const float e = at(w, n, k + 1, k);
  const float f = at(w, n, k + 1, k + 1);
  // The block in units of 2^x, 2^x ≤ |e| < 2^(x+1): e² overflows from |e| ≈ 1.8e19 and is
  // subnormal below 1e-19. Every product below is then the unscaled one times a power of
  // two wherever that one is a normal number, so the bits are those of the plain
  // formulas there: det = det′·2^2x, u = u′·2^-x, and u·s = u′·(s·2^-x).
  const std::int32_t x = e == 0.0f ? 0 : float_exponent(e);
  // For the column entries, a product with 2^-x where that is a float: rounded once, as
  // ldexp is, and vectorisable.
  const float factor = x >= -127 ? std::ldexp(1.0f, -x) : 0.0f;
  auto unscale_entry = [&](float v) { return x >= -127 ? v * factor : unscale(v, x); };
  const float dk_x = unscale(dk, x);
  const float e_x = unscale(e, x);
  const float f_x = unscale(f, x);
  const float det = dk_x * f_x - e_x * e_x;  // two rounded products (fp-contract is off)
  if (det == 0.0f) return nusk::fail(storage_error("Bunch-Kaufman encountered a singular 2x2 pivot"));
  d[k * n + k] = dk;
  d[k * n + k + 1] = e;
  d[(k + 1) * n + k] = e;
  d[(k + 1) * n + k + 1] = f;
  markers[k] = 1;
  if (k + 2 >= n) return {};
  const float u1 = (-e_x) / det;
  const float u2 = dk_x / det;
  const float u3 = f_x / det;
  const std::uint64_t len = n - k - 2;
  const std::span<const float> col_k = below(w, n, k, k + 2);
  const std::span<const float> col_k1 = below(w, n, k + 1, k + 2);
  std::vector<float> mult(2 * len);
  const std::span<float> m0 = std::span<float>(mult).first(len);
  const std::span<float> m1 = std::span<float>(mult).last(len);
  for (std::uint64_t i = 0; i < len; ++i) {
    const float t = unscale_entry(col_k[i]);
    const float s = unscale_entry(col_k1[i]);
    m0[i] = (u1 * s) + (u3 * t);
    m1[i] = (u2 * s) + (u1 * t);
    l[(k + 2 + i) * n + k] = m0[i];
    l[(k + 2 + i) * n + k + 1] = m1[i];
  }
  for (std::uint64_t j = k + 2; j < n; ++j) {
    update_column(w, n, j, col_k[j - k - 2], m0, k + 2);
    update_column(w, n, j, col_k1[j - k - 2], m1, k + 2);
  }
  return {};
}

nusk::Result<BunchKaufmanFactors> bunch_kaufman_decompose(const nusk::ArrayView& view) {
  auto in = square_input(view, "Bunch-Kaufman input contains a non-finite value");
  if (!in) return nusk::fail(std::move(in.error()));
  const std::uint64_t n = in->n;
  BunchKaufmanFactors f;
  if (n == 0) return f;
  std::vector<float>& w = in->a;
  if (first_asymmetric_pair(w, n)) return nusk::fail(storage_error("Bunch-Kaufman requires a symmetric matrix"));
  // The lower triangle is the one factored; its transpose goes where the working layout
  // keeps it.
  constexpr std::uint64_t kTile = 32;  // square tiles, so both sides stay in cache
  for (std::uint64_t i0 = 0; i0 < n; i0 += kTile)
    for (std::uint64_t j0 = 0; j0 <= i0; j0 += kTile)
      for (std::uint64_t i = i0; i < std::min(i0 + kTile, n); ++i)
        for (std::uint64_t j = j0; j < std::min({j0 + kTile, i, n}); ++j) w[j * n + i] = w[i * n + j];

  f.n = n;
  f.l.assign(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) f.l[i * n + i] = 1.0f;
  f.d.assign(n * n, 0.0f);
  f.perm.resize(n);
  std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
  f.markers.assign(n, 0);
  std::vector<float> mult(n);

  std::uint64_t k = 0;
  while (k < n) {
    // λ: the largest subdiagonal magnitude of column k (a NaN never raises it), r its first row.
    float lambda = 0.0f;
    std::uint64_t r = k + 1;
    const std::span<const float> col = below(w, n, k, k + 1);
    for (std::uint64_t i = 0; i < col.size(); ++i) {
      const float mag = std::fabs(col[i]);
      if (mag > lambda) {
        lambda = mag;
        r = k + 1 + i;
      }
    }
    if (k == n - 1 || lambda == 0.0f) {
      // Nothing to eliminate; a zero pivot is accepted without a division.
      f.d[k * n + k] = at(w, n, k, k);
      k += 1;
      continue;
    }
    const float akk = std::fabs(at(w, n, k, k));
    if (akk >= kAlpha * lambda) {
      pivot_1x1(w, f.l, f.d, mult, k, n);
      k += 1;
      continue;
    }
    const float sigma = column_max_off_diagonal(w, n, k, r);
    if (one_by_one_suffices(akk, sigma, lambda)) {
      pivot_1x1(w, f.l, f.d, mult, k, n);
      k += 1;
    } else if (std::fabs(at(w, n, r, r)) >= kAlpha * sigma) {
      symmetric_interchange(w, f.l, f.perm, n, k, r, k);
      pivot_1x1(w, f.l, f.d, mult, k, n);
      k += 1;
    } else {
      symmetric_interchange(w, f.l, f.perm, n, k + 1, r, k);
      if (auto res = bunch_kaufman_pivot_2x2(w, f.l, f.d, f.markers, k, n); !res)
        return nusk::fail(std::move(res.error()));
      k += 2;
    }
  }
  if (!all_finite(f.l) || !all_finite(f.d))
    return nusk::fail(storage_error("Bunch-Kaufman factors contain a non-finite value"));
  return f;
}

nusk::OwnedArray2 bunch_kaufman_l(const BunchKaufmanFactors& factors) {
  return wrap_row_major(factors.l, factors.n, factors.n, "L shape matches storage");
}

nusk::OwnedArray2 bunch_kaufman_d(const BunchKaufmanFactors& factors) {
  return wrap_row_major(factors.d, factors.n, factors.n, "D shape matches storage");
}

}  // namespace nusk_ops::application::linalg::factor
