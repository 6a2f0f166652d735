#include "nusk_ops/application/linalg/bunch_kaufman.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg {

namespace {

using domain::scalar::axpy_slice;

// (1 + √17)/8 as an f32 (bits 0x3F23F07B): the growth bound of the pivot rule.
constexpr float kAlpha = 0.6403882f;

// The working matrix is kept in its lower triangle only: the entries above the diagonal
// are never read after the symmetry check. Updating both triangles would let them drift
// apart by rounding, and later steps would take multipliers from one and update rows
// from the other.

// a(from … n−1, c) of the trailing lower triangle into `out`: the contiguous copy of a
// column that the row updates read as a(c, j) by symmetry.
void gather_column(std::span<const float> w, std::uint64_t n, std::uint64_t c, std::uint64_t from,
                   std::span<float> out) {
  for (std::uint64_t i = from; i < n; ++i) out[i - from] = w[i * n + c];
}

// 1 × 1 pivot at k with elimination of the rows below: row i takes
// a(i, j) −= L(i, k)·a(j, k) for k < j ≤ i.
void pivot_1x1(std::span<float> w, std::span<float> l, std::span<float> d, std::span<float> column,
               std::uint64_t k, std::uint64_t n) {
  const float p = w[k * n + k];
  d[k * n + k] = p;
  gather_column(w, n, k, k + 1, column);
  for (std::uint64_t i = k + 1; i < n; ++i) l[i * n + k] = column[i - k - 1] / p;
  for (std::uint64_t i = k + 1; i < n; ++i)
    axpy_slice(0.0f - l[i * n + k], column.first(i - k), w.subspan(i * n + k + 1, i - k));
}

// The largest |a(i, r)| over i = k … n−1, i ≠ r, read from the lower triangle: row r
// left of the diagonal, then column r below it.
float column_max_off_diagonal(std::span<const float> w, std::uint64_t n, std::uint64_t k, std::uint64_t r) {
  float sigma = 0.0f;
  for (std::uint64_t i = k; i < r; ++i) sigma = std::max(sigma, std::fabs(w[r * n + i]));
  for (std::uint64_t i = r + 1; i < n; ++i) sigma = std::max(sigma, std::fabs(w[i * n + r]));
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
  for (std::uint64_t t = c; t < p; ++t) std::swap(w[p * n + t], w[q * n + t]);
  std::swap(w[p * n + p], w[q * n + q]);
  for (std::uint64_t t = p + 1; t < q; ++t) std::swap(w[t * n + p], w[q * n + t]);
  for (std::uint64_t t = q + 1; t < n; ++t) std::swap(w[t * n + p], w[t * n + q]);
  std::swap_ranges(l.begin() + static_cast<std::ptrdiff_t>(i * n), l.begin() + static_cast<std::ptrdiff_t>(i * n + c),
                   l.begin() + static_cast<std::ptrdiff_t>(j * n));
  std::swap(perm[i], perm[j]);
}

nusk::Result<void> bunch_kaufman_pivot_2x2(std::span<float> w, std::span<float> l, std::span<float> d,
                                           std::span<std::uint8_t> markers, std::uint64_t k, std::uint64_t n) {
  const float dk = w[k * n + k];
  const float e = w[(k + 1) * n + k];
  const float f = w[(k + 1) * n + k + 1];
  const float det = dk * f - e * e;  // two rounded products (fp-contract is off)
  if (det == 0.0f) return nusk::fail(storage_error("Bunch-Kaufman encountered a singular 2x2 pivot"));
  d[k * n + k] = dk;
  d[k * n + k + 1] = e;
  d[(k + 1) * n + k] = e;
  d[(k + 1) * n + k + 1] = f;
  markers[k] = 1;
  if (k + 2 >= n) return {};
  const float u1 = (-e) / det;
  const float u2 = dk / det;
  const float u3 = f / det;
  const std::uint64_t len = n - k - 2;
  std::vector<float> columns(2 * len);
  const std::span<float> col_k = std::span<float>(columns).first(len);
  const std::span<float> col_k1 = std::span<float>(columns).last(len);
  gather_column(w, n, k, k + 2, col_k);
  gather_column(w, n, k + 1, k + 2, col_k1);
  for (std::uint64_t i = k + 2; i < n; ++i) {
    const float t = col_k[i - k - 2];
    const float s = col_k1[i - k - 2];
    l[i * n + k] = (u1 * s) + (u3 * t);
    l[i * n + k + 1] = (u2 * s) + (u1 * t);
  }
  for (std::uint64_t i = k + 2; i < n; ++i) {
    const std::uint64_t width = i - k - 1;  // columns k+2 … i
    const std::span<float> row = w.subspan(i * n + k + 2, width);
    axpy_slice(0.0f - l[i * n + k], col_k.first(width), row);
    axpy_slice(0.0f - l[i * n + k + 1], col_k1.first(width), row);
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

  f.n = n;
  f.l.assign(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) f.l[i * n + i] = 1.0f;
  f.d.assign(n * n, 0.0f);
  f.perm.resize(n);
  std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
  f.markers.assign(n, 0);
  std::vector<float> column(n);

  std::uint64_t k = 0;
  while (k < n) {
    // λ: the largest subdiagonal magnitude of column k (a NaN never raises it), r its first row.
    float lambda = 0.0f;
    std::uint64_t r = k + 1;
    for (std::uint64_t i = k + 1; i < n; ++i) {
      const float mag = std::fabs(w[i * n + k]);
      if (mag > lambda) {
        lambda = mag;
        r = i;
      }
    }
    if (k == n - 1 || lambda == 0.0f) {
      // Nothing to eliminate; a zero pivot is accepted without a division.
      f.d[k * n + k] = w[k * n + k];
      k += 1;
      continue;
    }
    const float akk = std::fabs(w[k * n + k]);
    if (akk >= kAlpha * lambda) {
      pivot_1x1(w, f.l, f.d, column, k, n);
      k += 1;
      continue;
    }
    const float sigma = column_max_off_diagonal(w, n, k, r);
    if (akk * sigma >= lambda * (lambda * kAlpha)) {
      pivot_1x1(w, f.l, f.d, column, k, n);
      k += 1;
    } else if (std::fabs(w[r * n + r]) >= kAlpha * sigma) {
      symmetric_interchange(w, f.l, f.perm, n, k, r, k);
      pivot_1x1(w, f.l, f.d, column, k, n);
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

}  // namespace nusk_ops::application::linalg
