#include "nusk_ops/application/linalg/bunch_kaufman.hpp"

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
// Relative symmetry tolerance: f32(1e-9) = 9.99999972e-10.
constexpr float kSymmetryTolerance = 1e-9f;

// 1 × 1 pivot at k with elimination of the rows below.
void pivot_1x1(std::span<float> w, std::span<float> l, std::span<float> d, std::uint64_t k, std::uint64_t n) {
  const float p = w[k * n + k];
  d[k * n + k] = p;
  for (std::uint64_t i = k + 1; i < n; ++i) l[i * n + k] = w[i * n + k] / p;
  const std::span<const float> pivot_tail = w.subspan(k * n + k + 1, n - k - 1);
  for (std::uint64_t i = k + 1; i < n; ++i)
    axpy_slice(0.0f - l[i * n + k], pivot_tail, w.subspan(i * n + k + 1, n - k - 1));
}

}  // namespace

void symmetric_interchange(std::span<float> w, std::span<float> l, std::span<std::uint64_t> perm, std::uint64_t n,
                           std::uint64_t i, std::uint64_t j, std::uint64_t c) {
  if (i == j) return;
  swap_rows(w, n, i, j);
  swap_columns(w, n, n, i, j);
  std::swap_ranges(l.begin() + static_cast<std::ptrdiff_t>(i * n), l.begin() + static_cast<std::ptrdiff_t>(i * n + c),
                   l.begin() + static_cast<std::ptrdiff_t>(j * n));
  std::swap(perm[i], perm[j]);
}

nusk::Result<void> bunch_kaufman_pivot_2x2(std::span<float> w, std::span<float> l, std::span<float> d,
                                           std::span<std::uint8_t> markers, std::uint64_t k, std::uint64_t n) {
  const float dk = w[k * n + k];
  const float e = w[k * n + k + 1];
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
  for (std::uint64_t i = k + 2; i < n; ++i) {
    const float t = w[i * n + k];
    const float s = w[i * n + k + 1];
    l[i * n + k] = (u1 * s) + (u3 * t);
    l[i * n + k + 1] = (u2 * s) + (u1 * t);
  }
  const std::uint64_t len = n - k - 2;
  const std::span<const float> row_k = w.subspan(k * n + k + 2, len);
  const std::span<const float> row_k1 = w.subspan((k + 1) * n + k + 2, len);
  for (std::uint64_t i = k + 2; i < n; ++i) {
    const float m0 = l[i * n + k];
    const float m1 = l[i * n + k + 1];
    const std::span<float> tail = w.subspan(i * n + k + 2, len);
    axpy_slice(0.0f - m0, row_k, tail);
    axpy_slice(0.0f - m1, row_k1, tail);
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
  const float tol = kSymmetryTolerance * in->max_abs;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j)
      if (std::fabs(w[i * n + j] - w[j * n + i]) > tol)
        return nusk::fail(storage_error("Bunch-Kaufman requires a symmetric matrix"));

  f.n = n;
  f.l.assign(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) f.l[i * n + i] = 1.0f;
  f.d.assign(n * n, 0.0f);
  f.perm.resize(n);
  std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
  f.markers.assign(n, 0);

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
      pivot_1x1(w, f.l, f.d, k, n);
      k += 1;
      continue;
    }
    float sigma = 0.0f;
    for (std::uint64_t i = k; i < n; ++i) {
      if (i == r) continue;
      const float mag = std::fabs(w[i * n + r]);
      if (mag > sigma) sigma = mag;
    }
    if (akk * sigma >= lambda * (lambda * kAlpha)) {
      pivot_1x1(w, f.l, f.d, k, n);
      k += 1;
    } else if (std::fabs(w[r * n + r]) >= kAlpha * sigma) {
      symmetric_interchange(w, f.l, f.perm, n, k, r, k);
      pivot_1x1(w, f.l, f.d, k, n);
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
