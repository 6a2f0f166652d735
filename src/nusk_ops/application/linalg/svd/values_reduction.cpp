#include "nusk_ops/application/linalg/svd/values_reduction.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "nusk_ops/application/linalg/svd/panel_reduction.hpp"
#include "nusk_ops/application/linalg/svd/products.hpp"
#include "platform/float_environment.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

// Step k of a reduction of the column-major copy's first `rows` rows from the left: the row
// holding column k's largest entry (rows k … rows−1) swapped into place, the reflector H
// generated in place in column k, and A(k…, k+1…) ← H·A(k…, k+1…) (row j of P is column
// k+1+j of A from row k down), its rank-1 update flushing results below 2^-126 when
// `flush`. The reflector's vector is left in u (u[0] = 1); w and scratch are work space.
// The first half of step k: the pivot row swapped into place (and the same entries of
// `pending`, a vector over the rows k … rows−1 still to be added to the columns, when given)
// and the reflector generated, its vector in u.
template <typename T>
BasicInPlaceReflector<T> left_generate(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                       std::uint64_t k, ReductionWindow<T> window, std::vector<T>& u,
                                       T* pending = nullptr) {
  if (const std::uint64_t p = largest_below(s, m, k, rows); p != k) {
    for (std::uint64_t j = k; j < n; ++j) std::swap(s[j * m + k], s[j * m + p]);
    if (pending != nullptr) std::swap(pending[0], pending[p - k]);
  }
  const BasicInPlaceReflector<T> left =
      householder_generate_in_place(std::span<T>(s).subspan(k * m + k, rows - k), window.lower, window.upper);
  u[0] = T(1);
  for (std::uint64_t i = 1; i < rows - k; ++i) u[i] = s[k * m + k + i];
  return left;
}

template <typename T>
BasicInPlaceReflector<T> left_step(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                   std::uint64_t k, ReductionWindow<T> window, bool flush, std::vector<T>& u,
                                   std::vector<T>& w, std::vector<T>& scratch) {
  const std::span<T> sv(s);
  const BasicInPlaceReflector<T> left = left_generate(s, m, n, rows, k, window, u);
  const std::uint64_t rest = n - k - 1;
  if (!(left.tau == T(0)) && rest > 0) {
    const std::span<T> p = sv.subspan((k + 1) * m + k);
    if constexpr (std::is_same_v<T, double>)
      if (sparse_left_update(p, std::span<const T>(u), rows - k, rest, m, left.tau)) return left;
    std::fill_n(w.begin(), rest, T(0));
    gemv_add(p, u, w, rest, rows - k, m, scratch);
    for (std::uint64_t j = 0; j < rest; ++j) w[j] = T(0) - w[j] * left.tau;
    const platform::FlushSubnormalResults guard(flush);
    rank1_add(std::span<const T>(w).first(rest), std::span<const T>(u).first(rows - k), p, m, rest, rows - k);
  }
  return left;
}

}  // namespace

template <typename T>
void reduce_colmajor(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<T> window, std::vector<T>& d, std::vector<T>& e, bool flush, T negligible) {
  const T lower = window.lower;
  const T upper = window.upper;

  std::vector<T> u(m, T(0)), z(n, T(0)), w(n, T(0)), y(m, T(0)), scratch;
  const std::span<T> sv(s);
  // A check that read more than the block's first two columns and failed is not repeated
  // for the next kRecheck steps: a block small but for its last columns costs one more
  // read of the block every kRecheck steps, beside the four reads of each step's products.
  constexpr std::uint64_t kRecheck = 8;
  std::uint64_t next_check = 0;
  // Past `rows` (fewer than n only for an R whose later rows are zero) the bands stay zero.
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    const BasicInPlaceReflector<T> left = left_step(s, m, n, rows, k, window, flush, u, w, scratch);
    d[k] = left.beta;

    const std::uint64_t rest = n - k - 1;  // columns right of the diagonal
    if (rest == 0) continue;
    // Once row k's part right of the diagonal and the rows below are negligible, e[k] and
    // the bands below stay zero: the bidiagonal then ends in a clean split at d[k] rather
    // than in a zero diagonal entry beneath a non-zero e[k − 1], which its iteration would
    // have to chase out with rotations that round the values above.
    if (k >= next_check) {
      std::uint64_t read = 0;
      if (negligible_block(s, m, n, rows, k, negligible, read)) return;
      if (read > 2 * (rows - k)) next_check = k + kRecheck;
    }

    for (std::uint64_t j = 0; j < rest; ++j) z[j] = s[(k + 1 + j) * m + k];
    if (const std::uint64_t p = largest_first(std::span<T>(z).first(rest)); p != 0)
      std::swap_ranges(s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + k),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1) * m + rows),
                       s.begin() + static_cast<std::ptrdiff_t>((k + 1 + p) * m + k));
    const BasicInPlaceReflector<T> right =
        right_reflector(std::span<T>(z).first(rest), d[k], lower, upper, [&](std::size_t j) {
          const T* c = s.data() + (k + 1 + j) * m;
          T big = T(0);
          for (std::uint64_t i = k + 1; i < rows; ++i) big = std::max(big, std::fabs(c[i]));
          return big;
        });
    e[k] = right.beta;
    z[0] = T(1);
    if (!(right.tau == T(0)) && k + 1 < rows) {
      // Row j of P₂ is column k+1+j of A from row k+1 down: A(k+1…, k+1…) ← A(k+1…, k+1…)·G.
      const std::uint64_t below = rows - k - 1;
      const std::span<T> p2 = sv.subspan((k + 1) * m + k + 1);
      std::fill_n(y.begin(), below, T(0));
      gemv_transpose_add(p2, z, y, rest, below, m, scratch);
      for (std::uint64_t j = 0; j < rest; ++j) w[j] = T(0) - z[j] * right.tau;
      const platform::FlushSubnormalResults guard(flush);
      rank1_add(std::span<const T>(w).first(rest), std::span<const T>(y).first(below), p2, m, rest, below);
    }
  }
}

void reduce_colmajor(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                     ReductionWindow<double> window, std::vector<double>& d, std::vector<double>& e, bool,
                     double negligible) {
  reduce_colmajor_panels(s, m, n, rows, window, d, e, false, negligible, kPanel);
}

template void reduce_colmajor<float>(std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                     ReductionWindow<float> window, std::vector<float>& d, std::vector<float>& e,
                                     bool flush, float negligible);

}  // namespace nusk_ops::application::linalg::svd
