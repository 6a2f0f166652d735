#pragma once
// The pairs of reflectors a panel of a values-only reduction (or of its QR steps) has made
// but not yet applied to the trailing block, and what the steps read through them: entries,
// columns and rows brought up to date, products with the block as the pairs leave it, and
// the matrix product that applies them all at the panel's end.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/svd/products.hpp"
#include "nusk_ops/application/linalg/svd/reduction_steps.hpp"
#include "platform/float_environment.hpp"

namespace nusk_ops::application::linalg::svd {

// The pending part of a panel of the double reduction: the trailing block's true entries are
// S(r, c) − Σ_t V(r, t)·Y(c, t) − Σ_t X(r, t)·U(c, t) over the nv left pairs (V the left
// reflectors' vectors, Y = τ·Aᵀ·v their products with the block as it stood) and the nx right
// pairs (U the right reflectors' vectors, X = τ·A·u). V and X are m × width, Y and U n × width,
// column-major; a pair's column holds values only from its step's row (V, X) or column (Y, U)
// on, which are all any later step reads.
template <typename T>
struct PendingPanel {
  std::uint64_t m, n, width;
  std::vector<T> v, x, y, u;
  std::uint64_t nv = 0, nx = 0;
  std::vector<T> coef, dots, work, scratch;  // work space
  bool flush_results = false;                // f32 only: the block update flushes results below 2^-126

  // A matrix too narrow or too short for any panel (a tall one of a few columns) keeps room
  // for one pair of each kind only.
  PendingPanel(std::uint64_t m_, std::uint64_t n_, std::uint64_t rows, std::uint64_t panel)
      : m(m_), n(n_), width(n_ > kPanelsAbove + 1 && rows > kPanelsAbove + 1 ? std::max<std::uint64_t>(panel, 1) : 1),
        v(m * width, T(0)), x(m * width, T(0)), y(n * width, T(0)), u(n * width, T(0)) {}
  T* vc(std::uint64_t t) { return v.data() + t * m; }
  T* xc(std::uint64_t t) { return x.data() + t * m; }
  T* yc(std::uint64_t t) { return y.data() + t * n; }
  T* uc(std::uint64_t t) { return u.data() + t * n; }
  // Whether the panel ends after step k: at its width, or at every step once the block left
  // after it spans kPanelsAbove rows or columns or fewer.
  bool ends(std::uint64_t k, std::uint64_t rows) const {
    const bool small = rows - k - 1 <= kPanelsAbove || n - k - 1 <= kPanelsAbove;
    return nv >= (small ? 1 : width) || nx >= (small ? 1 : width);
  }

  // Entry (r, c) of the trailing block with the pending pairs applied.
  T entry(const std::vector<T>& s, std::uint64_t r, std::uint64_t c) const {
    T a = s[c * m + r];
    for (std::uint64_t t = 0; t < nv; ++t) a -= v[t * m + r] * y[t * n + c];
    for (std::uint64_t t = 0; t < nx; ++t) a -= x[t * m + r] * u[t * n + c];
    return a;
  }

  // out[i] += Σ_t coef[t]·L(i, t) over i in [from, to) and the pending pairs, L the left
  // factors (V, then X) or the right ones (Y, then U); coef holds nv + nx values.
  void combine(bool left, const T* coef, T* out, std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    const std::uint64_t stride = left ? m : n;
    const std::vector<T>& first = left ? v : y;
    const std::vector<T>& second = left ? x : u;
    if (nv > 0)
      gemv_transpose_add(std::span<const T>(first).subspan(from), std::span<const T>(coef, nv),
                         std::span<T>(out + from, to - from), nv, to - from, stride, scratch);
    if (nx > 0)
      gemv_transpose_add(std::span<const T>(second).subspan(from), std::span<const T>(coef + nv, nx),
                         std::span<T>(out + from, to - from), nx, to - from, stride, scratch);
  }

  // dots[t] = Σ_i L(i, t)·q[i] over i in [from, to), L as in `combine`.
  void products(bool left, const T* q, std::uint64_t from, std::uint64_t to) {
    dots.assign(nv + nx, T(0));
    if (from >= to) return;
    const std::uint64_t stride = left ? m : n;
    const std::vector<T>& first = left ? v : y;
    const std::vector<T>& second = left ? x : u;
    if (nv > 0)
      gemv_add(std::span<const T>(first).subspan(from), std::span<const T>(q + from, to - from),
               std::span<T>(dots.data(), nv), nv, to - from, stride, scratch);
    if (nx > 0)
      gemv_add(std::span<const T>(second).subspan(from), std::span<const T>(q + from, to - from),
               std::span<T>(dots.data() + nv, nx), nx, to - from, stride, scratch);
  }

  // Column c, rows r0 … rows−1, brought up to date.
  void update_column(std::vector<T>& s, std::uint64_t c, std::uint64_t r0, std::uint64_t rows) {
    coef.resize(nv + nx);
    for (std::uint64_t t = 0; t < nv; ++t) coef[t] = -y[t * n + c];
    for (std::uint64_t t = 0; t < nx; ++t) coef[nv + t] = -u[t * n + c];
    combine(true, coef.data(), s.data() + c * m, r0, rows);
  }

  // Step k's left reflector: column k brought up to date, the row holding its largest entry
  // (rows k … rows−1) swapped into place with the pending pairs' rows, the reflector generated
  // in place in the column.
  BasicInPlaceReflector<T> left_reflector(std::vector<T>& s, std::uint64_t k, std::uint64_t rows,
                                               ReductionWindow<T> window) {
    update_column(s, k, k, rows);
    if (const std::uint64_t p = largest_below(s, m, k, rows); p != k) {
      for (std::uint64_t j = k; j < n; ++j) std::swap(s[j * m + k], s[j * m + p]);
      for (std::uint64_t t = 0; t < nv; ++t) std::swap(v[t * m + k], v[t * m + p]);
      for (std::uint64_t t = 0; t < nx; ++t) std::swap(x[t * m + k], x[t * m + p]);
    }
    return householder_generate_in_place(std::span<T>(s).subspan(k * m + k, rows - k), window.lower,
                                         window.upper);
  }

  // Row r, columns c0 … n−1, brought up to date: the pairs' parts summed first, so that each
  // entry (one a column, far apart) is written once.
  void update_row(std::vector<T>& s, std::uint64_t r, std::uint64_t c0) {
    coef.resize(nv + nx);
    for (std::uint64_t t = 0; t < nv; ++t) coef[t] = v[t * m + r];
    for (std::uint64_t t = 0; t < nx; ++t) coef[nv + t] = x[t * m + r];
    work.assign(n, T(0));
    combine(false, coef.data(), work.data(), c0, n);
    for (std::uint64_t j = c0; j < n; ++j) s[j * m + r] -= work[j];
  }

  // The pending pairs' part of a product with the block taken off: p −= Y·(Vᵀ·q) + U·(Xᵀ·q)
  // over columns c0 … n−1 for Aᵀ·q (q over rows r0 … rows−1, `transposed`), or p −= V·(Yᵀ·q)
  // + X·(Uᵀ·q) over rows r0 … rows−1 for A·q (q over columns c0 … n−1).
  void take_off(const T* q, T* p, std::uint64_t r0, std::uint64_t rows, std::uint64_t c0,
                bool transposed) {
    if (transposed)
      products(true, q, r0, rows);
    else
      products(false, q, c0, n);
    for (T& d : dots) d = -d;
    if (transposed)
      combine(false, dots.data(), p, c0, n);
    else
      combine(true, dots.data(), p, r0, rows);
  }

  // Applies every pending pair to rows r0 … rows−1 of columns c0 … n−1 in one matrix product
  // and empties the panel.
  void flush(std::vector<T>& s, std::uint64_t rows, std::uint64_t r0, std::uint64_t c0, std::vector<T>& pa,
             std::vector<T>& pb) {
    const std::uint64_t q = nv + nx;
    if (q == 0 || r0 >= rows || c0 >= n) {
      nv = nx = 0;
      return;
    }
    const std::uint64_t r = rows - r0, c = n - c0;
    pa.resize(r * q);
    pb.resize(c * q);
    for (std::uint64_t t = 0; t < q; ++t) {
      const T* src = (t < nv ? vc(t) : xc(t - nv)) + r0;
      std::copy_n(src, r, pa.data() + t * r);
      const T* col = (t < nv ? yc(t) : uc(t - nv)) + c0;
      for (std::uint64_t j = 0; j < c; ++j) pb[j * q + t] = col[j];
    }
    const platform::FlushSubnormalResults guard(flush_results);
    panel_update(s.data() + c0 * m + r0, m, pa.data(), pb.data(), q, r, c);
    nv = nx = 0;
  }
};

}  // namespace nusk_ops::application::linalg::svd
