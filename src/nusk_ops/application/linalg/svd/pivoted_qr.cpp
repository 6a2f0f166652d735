/*
 * Reduces a column-major matrix to upper triangular form in place, one Householder step at a time,
 * the remaining column of largest norm coming first. A reflector with few non-zero entries goes
 * straight into the block; a denser one becomes a pending pair, and the stored block stays behind
 * until a flush. Each step therefore brings its own column and row up to date before using them,
 * and flushes before it sums a norm afresh. The steps end early once what remains is negligible.
 */
#include "nusk_ops/application/linalg/svd/pivoted_qr.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "nusk_ops/application/linalg/svd/pending_panel.hpp"
#include "nusk_ops/application/linalg/svd/products.hpp"
#include "platform/float_environment.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

// The squares of the columns' norms over rows `from` … rows−1, kept in double (where no
// square of a float over- or underflows) for the QR steps' column pivoting.
template <typename T>
double column_norm2(const std::vector<T>& s, std::uint64_t m, std::uint64_t j, std::uint64_t from,
                    std::uint64_t rows) {
  double sum = 0.0;
  for (std::uint64_t i = from; i < rows; ++i) sum += static_cast<double>(s[j * m + i]) * s[j * m + i];
  return sum;
}

// Swaps the column of largest norm among k … n−1 into place k (the first such), with its
// norm and its last sum; returns where it was.
template <typename T>
std::uint64_t pivot_column(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                           std::uint64_t k, std::vector<double>& norm2, std::vector<double>& summed) {
  // The strict comparison keeps the first of equal norms: squares 4, 9, 9 from k on pick k + 1.
  std::uint64_t pc = k;
  for (std::uint64_t j = k + 1; j < n; ++j)
    if (norm2[j] > norm2[pc]) pc = j;
  if (pc != k) {
    const auto at = [&](std::uint64_t i) { return static_cast<std::ptrdiff_t>(i); };
    // Swapped from row 0 rather than row k, so that the finished rows of R move with their
    // columns.
    std::swap_ranges(s.begin() + at(k * m), s.begin() + at(k * m + rows), s.begin() + at(pc * m));
    std::swap(norm2[k], norm2[pc]);
    std::swap(summed[k], summed[pc]);
  }
  return pc;
}

}  // namespace

template <typename T>
std::uint64_t pivoted_qr(std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                         ReductionWindow<T> window, bool flush, T negligible, std::uint64_t panel) {
  PendingPanel<T> pp(m, n, rows, panel);
  pp.flush_results = std::is_same_v<T, float> && flush;
  std::vector<T> u(m, T(0)), pa, pb, scratch;
  std::vector<double> norm2(n, 0.0), summed(n, 0.0);
  std::vector<std::uint64_t> again;
  const auto at = [&](std::uint64_t i) { return static_cast<std::ptrdiff_t>(i); };
  for (std::uint64_t j = 0; j < n; ++j) norm2[j] = summed[j] = column_norm2(s, m, j, 0, rows);
  const double level = static_cast<double>(negligible) * static_cast<double>(negligible);
  for (std::uint64_t k = 0; k < n && k < rows; ++k) {
    // The stored columns do not contain the pending pairs yet, so each pair's Y values must move
    // with the columns they belong to. This has to come before left_reflector, which reads Y at k
    // to bring the column up to date; it swaps the rows of V itself. No right pairs are made here,
    // so U needs no swap.
    if (const std::uint64_t pc = pivot_column(s, m, n, rows, k, norm2, summed); pc != k)
      for (std::uint64_t t = 0; t < pp.nv; ++t) std::swap(pp.yc(t)[k], pp.yc(t)[pc]);
    const std::uint64_t len = rows - k;
    const std::uint64_t rest = n - k - 1;
    T* col = s.data() + k * m;
    const BasicInPlaceReflector<T> left = pp.left_reflector(s, k, rows, window);
    if (!(left.tau == T(0)) && rest > 0) {
      u[0] = T(1);
      std::copy(col + k + 1, col + rows, u.begin() + 1);
      // Entries of u past len are left over from earlier, longer steps and must not be counted.
      const auto nonzero = static_cast<std::uint64_t>(
          std::count_if(u.begin(), u.begin() + at(len), [](T x) { return x != T(0); }));
      const std::span<T> block = std::span<T>(s).subspan((k + 1) * m + k);
      // With len = 80, up to 10 non-zero entries take the direct way and 11 make a pending pair.
      if (8 * nonzero <= len) {
        // The direct update changes the stored block, which must hold the earlier pairs first. Row
        // k is included, so the row update further down finds no pairs and subtracts nothing.
        pp.flush(s, rows, k, k + 1, pa, pb);
        const platform::FlushSubnormalResults guard(pp.flush_results);
        sparse_left_update(block, std::span<const T>(u), len, rest, m, left.tau);
      } else {
        T* v = pp.vc(pp.nv);
        std::copy_n(u.begin(), len, v + k);
        T* y = pp.yc(pp.nv);
        std::fill_n(y + k + 1, rest, T(0));
        // Each column of the block is read as a row of stride m, so this forms Aᵀ·v from the
        // stored entries, which take_off then corrects for the earlier pairs. The new pair is
        // counted only after that, or it would be taken off its own product.
        gemv_add(block, std::span<const T>(v + k, len), std::span<T>(y + k + 1, rest), rest, len, m, scratch);
        pp.take_off(v, y, k, rows, k + 1, true);
        for (std::uint64_t j = k + 1; j < n; ++j) y[j] *= left.tau;
        ++pp.nv;
      }
    }
    // The reflector's tail lies in this column until here, so it may be cleared only now that u
    // holds a copy.
    col[k] = left.beta;
    std::fill(col + k + 1, col + rows, T(0));
    // Row k of R brought up to date.
    pp.update_row(s, k, k + 1);
    // A downdated square above 2^-30 of its last sum is within 2^-20 of the true one, and
    // one below it is summed again, so the test below never keeps a non-negligible column.
    again.clear();
    for (std::uint64_t j = k + 1; j < n; ++j) {
      norm2[j] -= static_cast<double>(s[j * m + k]) * static_cast<double>(s[j * m + k]);
      // With a last sum of 1, a square down to 2^-31 is summed again. The negated test also
      // catches zero, negative and NaN values.
      if (!(norm2[j] > summed[j] * 0x1p-30)) again.push_back(j);
    }
    // column_norm2 reads stored entries, so the pairs go in first. Row k is left out because
    // update_row has already applied them there; a second time would be wrong.
    if (!again.empty()) pp.flush(s, rows, k + 1, k + 1, pa, pb);
    for (std::uint64_t j : again) norm2[j] = summed[j] = column_norm2(s, m, j, k + 1, rows);
    bool rest_negligible = true;
    for (std::uint64_t j = k + 1; j < n && rest_negligible; ++j) rest_negligible = norm2[j] <= level;
    if (rest_negligible && k + 1 < n) {
      // Pending pairs can be dropped here, since the entries they would still change are all
      // cleared. Row k stays as part of R.
      for (std::uint64_t j = k + 1; j < n; ++j) std::fill_n(s.begin() + at(j * m + k + 1), rows - k - 1, T(0));
      return k + 1;
    }
    if (pp.ends(k, rows)) pp.flush(s, rows, k + 1, k + 1, pa, pb);
  }
  return n;
}

template std::uint64_t pivoted_qr<float>(std::vector<float>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                                         ReductionWindow<float> window, bool flush, float negligible,
                                         std::uint64_t panel);
template std::uint64_t pivoted_qr<double>(std::vector<double>& s, std::uint64_t m, std::uint64_t n,
                                          std::uint64_t rows, ReductionWindow<double> window, bool flush,
                                          double negligible, std::uint64_t panel);

}  // namespace nusk_ops::application::linalg::svd
