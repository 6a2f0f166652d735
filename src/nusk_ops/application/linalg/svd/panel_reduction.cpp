/*
 * Brings a column-major matrix to bidiagonal form by alternating left and right reflectors, with d
 * and e as the only result. Between flushes the true trailing block is s − V·Yᵀ − X·Uᵀ: each step
 * appends at most one (v, y) and one (u, x) pair to the PendingPanel and leaves the stored block
 * stale. So a product with s is corrected by take_off, single entries come from pp.entry, and
 * whatever must read the block directly flushes first.
 */
#include "nusk_ops/application/linalg/svd/panel_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "nusk_ops/application/linalg/svd/pending_panel.hpp"
#include "nusk_ops/application/linalg/svd/products.hpp"

namespace nusk_ops::application::linalg::svd {

// d and e must arrive with n zeros: steps past `rows`, or past an early return, write nothing to
// them.
template <typename T>
void reduce_colmajor_panels(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                            ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush,
                            T negligible, std::uint64_t panel) {
  PendingPanel<T> pp(m, n, rows, panel);
  pp.flush_results = std::is_same_v<T, float> && flush;
  std::vector<T> z(n, T(0)), pa, pb, scratch;
  std::vector<std::uint64_t> at;
  constexpr std::uint64_t kRecheck = 8;
  std::uint64_t next_check = 0;
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    const std::uint64_t len = rows - k;
    const std::uint64_t rest = n - k - 1;
    T* col = s.data() + k * m;
    const BasicInPlaceReflector<T> left = pp.left_reflector(s, k, rows, window);
    d[k] = left.beta;
    if (rest == 0) break;
    // Written as a negation so that a NaN tau still takes the update and spreads; a zero tau adds
    // no pair.
    if (!(left.tau == 0.0)) {
      // Y(:, nv) = τ·(Aᵀ·v) over columns k+1 …, A as the pending pairs leave it.
      T* v = pp.vc(pp.nv);
      v[k] = T(1);
      std::copy(col + k + 1, col + rows, v + k + 1);
      T* y = pp.yc(pp.nv);
      std::fill_n(y + k + 1, rest, T(0));
      at.clear();
      // Collection stops once more than an eighth of the entries are non-zero: with len = 80, ten
      // keep the sparse path and an eleventh ends it. Below len = 8 the leading 1 alone selects
      // the dense product.
      for (std::uint64_t i = k; i < rows && 8 * at.size() <= len; ++i)
        if (v[i] != T(0)) at.push_back(i);
      if (8 * at.size() <= len) {
        // Few non-zero entries (a band's column): only their rows are read.
        for (std::uint64_t j = 0; j < rest; ++j) {
          const T* c = s.data() + (k + 1 + j) * m;
          T sum = T(0);
          for (std::uint64_t i : at) sum += c[i] * v[i];
          y[k + 1 + j] = sum;
        }
      } else {
        gemv_add(std::span<const T>(s).subspan((k + 1) * m + k), std::span<const T>(v + k, len),
                 std::span<T>(y + k + 1, rest), rest, len, m, scratch);
      }
      // The sums above used the stale block, so the earlier pairs' share comes off before the
      // scaling by tau. The new pair counts as pending only from ++pp.nv, which must precede
      // update_row.
      pp.take_off(v, y, k, rows, k + 1, true);
      for (std::uint64_t j = k + 1; j < n; ++j) y[j] *= left.tau;
      ++pp.nv;
    }
    // Row k brought up to date (the left reflector of this step included).
    pp.update_row(s, k, k + 1);
    if (k >= next_check) {
      // Once row k's part right of the diagonal and the rows below are negligible, e[k] and
      // the bands below stay zero (see the f32 reduction). The block's first entries are read
      // as the pending pairs make them; past them the panel ends and the block is read.
      const std::uint64_t quick = std::min(rest * len, 2 * len);
      std::uint64_t read = 0;
      bool small = true;
      for (std::uint64_t q = 0; q < quick && small; ++q) {
        const std::uint64_t j = k + 1 + q / len, i = k + q % len;
        // Row k is already current in s, while the rows below still need their pending pairs. The
        // negated comparison makes a NaN count as not negligible.
        if (!(std::fabs(i == k ? s[j * m + i] : pp.entry(s, i, j)) <= negligible)) {
          read = q + 1;
          small = false;
        }
      }
      if (small) {
        pp.flush(s, rows, k + 1, k + 1, pa, pb);
        if (negligible_block(s, m, n, rows, k, negligible, read)) return;
      }
      // The quick scan leaves `read` at 2·len or less, so only a longer read of the block puts the
      // next test off, from k = 16 to 24 for instance.
      if (read > 2 * len) next_check = k + kRecheck;
    }
    for (std::uint64_t j = 0; j < rest; ++j) z[j] = s[(k + 1 + j) * m + k];
    // The columns follow the order z now has. Y and U are indexed by column, so their entries swap
    // too; V and X are indexed by row and stay. Rows above k are finished and need no swap.
    if (const std::uint64_t q = largest_first(std::span<T>(z).first(rest)); q != 0) {
      std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + k),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + rows),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1 + q) * m + k));
      for (std::uint64_t t = 0; t < pp.nv; ++t) std::swap(pp.yc(t)[k + 1], pp.yc(t)[k + 1 + q]);
      for (std::uint64_t t = 0; t < pp.nx; ++t) std::swap(pp.uc(t)[k + 1], pp.uc(t)[k + 1 + q]);
    }
    const BasicInPlaceReflector<T> right =
        right_reflector(std::span<T>(z).first(rest), d[k], window.lower, window.upper, [&](std::size_t j) {
          // The callback measures a whole column of the block, which s holds correctly only after
          // a flush.
          pp.flush(s, rows, k + 1, k + 1, pa, pb);
          const T* c = s.data() + (k + 1 + j) * m;
          T big = T(0);
          for (std::uint64_t i = k + 1; i < rows; ++i) big = std::max(big, std::fabs(c[i]));
          return big;
        });
    e[k] = right.beta;
    if (!(right.tau == 0.0) && k + 1 < rows) {
      // X(:, nx) = τ·(A·u) over rows k+1 …, A as the pending pairs leave it.
      const std::uint64_t below = rows - k - 1;
      // The slot is looked up only here because the callback above may have ended the panel and
      // changed the pair count.
      T* u = pp.uc(pp.nx);
      u[k + 1] = T(1);
      std::copy(z.begin() + 1, z.begin() + static_cast<std::ptrdiff_t>(rest), u + k + 2);
      T* x = pp.xc(pp.nx);
      std::fill_n(x + k + 1, below, T(0));
      gemv_transpose_add(std::span<const T>(s).subspan((k + 1) * m + k + 1),
                         std::span<const T>(u + k + 1, rest),
                         std::span<T>(x + k + 1, below), rest, below, m, scratch);
      // This step's left pair is among those taken off, so x belongs to the block after the left
      // reflection.
      pp.take_off(u, x, k + 1, rows, k + 1, false);
      for (std::uint64_t i = k + 1; i < rows; ++i) x[i] *= right.tau;
      ++pp.nx;
    }
    if (pp.ends(k, rows)) pp.flush(s, rows, k + 1, k + 1, pa, pb);
  }
}

// The template's body is visible only here, so another element type needs its own instantiation.
template void reduce_colmajor_panels<float>(std::vector<float>& s, std::uint64_t m, std::uint64_t n,
                                            std::uint64_t rows, ReductionWindow<float> window, std::vector<float>& d,
                                            std::vector<float>& e, bool flush, float negligible, std::uint64_t panel);
template void reduce_colmajor_panels<double>(std::vector<double>& s, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t rows, ReductionWindow<double> window,
                                             std::vector<double>& d, std::vector<double>& e, bool flush,
                                             double negligible, std::uint64_t panel);

}  // namespace nusk_ops::application::linalg::svd
