#include "nusk_ops/application/linalg/balance.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <vector>

namespace nusk_ops::application::linalg {
namespace {

// Bounds of the exponents: a weighted norm term |a|·2^±768 of an f32 entry lies
// within 2^-917 … 2^896 and a sum of up to 2^64 of them below 2^960, inside the normal
// f64 range.
constexpr double kMaxExponent = kMaxBalanceExponent;
// An index whose step is shorter than this is balanced: far below the rounding of the
// factors to whole exponents.
constexpr double kTolerance = 1.0 / 64.0;
// Plain coordinate steps balance a dense matrix in a few sweeps. Where they have not
// settled, the scale is travelling along a long path of the pattern (a chain or a cycle),
// where steps past the balance of each index by half of their length again
// shorten the sweeps several times over. The function is symmetric about each index's
// balance in log scale, so such a step still lowers it.
constexpr int kPlainSweeps = 8;
constexpr double kRelaxation = 1.5;
// Entries read over all sweeps, at least: a small block may sweep as long as a chain
// needs; a large one up to about n³ entries, the cost of its iteration.
constexpr double kMinWork = 0x1p26;

// The transpose of the n × n row-major a, by square tiles so both sides stay in cache.
std::vector<float> transposed(std::span<const float> a, std::uint64_t n) {
  constexpr std::uint64_t kTile = 32;
  std::vector<float> t(n * n);
  for (std::uint64_t i0 = 0; i0 < n; i0 += kTile)
    for (std::uint64_t j0 = 0; j0 < n; j0 += kTile)
      for (std::uint64_t i = i0; i < std::min(i0 + kTile, n); ++i)
        for (std::uint64_t j = j0; j < std::min(j0 + kTile, n); ++j) t[j * n + i] = a[i * n + j];
  return t;
}

// Σ |x[j]|·w[j] over j ≠ skip, in f64 by four chains (a fixed order).
double weighted_sum(const float* __restrict x, const double* __restrict w, std::uint64_t n,
                    std::uint64_t skip) {
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  const auto add = [&](std::uint64_t j0, std::uint64_t j1) {
    std::uint64_t j = j0;
    for (; j + 4 <= j1; j += 4)
      for (int l = 0; l < 4; ++l) acc[l] += std::fabs(static_cast<double>(x[j + l])) * w[j + l];
    for (; j < j1; ++j) acc[0] += std::fabs(static_cast<double>(x[j])) * w[j];
  };
  add(0, skip);
  add(skip + 1, n);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

// count[j] += (x[j] ≠ 0) for j < len; the number of non-zeros.
std::uint32_t count_nonzeros(const float* __restrict x, std::uint32_t* __restrict count, std::uint64_t len) {
  std::uint32_t total = 0;
  for (std::uint64_t j = 0; j < len; ++j) {
    const std::uint32_t nz = x[j] != 0.0f ? 1u : 0u;
    count[j] += nz;
    total += nz;
  }
  return total;
}

}  // namespace

EigenvalueIsolation isolate_eigenvalues(std::span<const float> a, std::uint64_t n) {
  EigenvalueIsolation out;
  // Off-diagonal non-zeros of every row and column among the active indices, counted in
  // one pass along the rows.
  // (32-bit counts: an order of 2^32 would hold 2^64 entries.)
  std::vector<std::uint32_t> row_count(n, 0);
  std::vector<std::uint32_t> col_count(n, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = a.data() + i * n;
    row_count[i] = count_nonzeros(row, col_count.data(), i) +
                   count_nonzeros(row + i + 1, col_count.data() + i + 1, n - i - 1);
  }
  std::vector<char> active(n, 1);
  // Columns: an index whose column is empty goes to the top; taking it away empties no
  // other column's entries but those in its own row.
  std::deque<std::uint64_t> ready;
  for (std::uint64_t i = 0; i < n; ++i)
    if (col_count[i] == 0) ready.push_back(i);
  while (!ready.empty()) {
    const std::uint64_t i = ready.front();
    ready.pop_front();
    active[i] = 0;
    out.top.push_back(i);
    const float* row = a.data() + i * n;
    for (std::uint64_t j = 0; j < n; ++j)
      if (active[j] && j != i && row[j] != 0.0f && --col_count[j] == 0) ready.push_back(j);
  }
  // Rows: an index whose row is empty among the active columns goes to the bottom. The
  // columns taken away above held no entry in an active row, so the counts still hold.
  // Its column is read with a stride, once.
  for (std::uint64_t i = n; i-- > 0;)
    if (active[i] && row_count[i] == 0) ready.push_back(i);
  while (!ready.empty()) {
    const std::uint64_t i = ready.front();
    ready.pop_front();
    active[i] = 0;
    out.bottom.push_back(i);
    for (std::uint64_t j = 0; j < n; ++j)
      if (active[j] && j != i && a[j * n + i] != 0.0f && --row_count[j] == 0) ready.push_back(j);
  }
  std::reverse(out.bottom.begin(), out.bottom.end());  // the first one sunk is the lowest
  for (std::uint64_t i = 0; i < n; ++i)
    if (active[i]) out.active.push_back(i);
  return out;
}

namespace {

// Moves the exponents x so that their extremes lie symmetrically about 0: only their
// differences matter, and the bound ±kMaxExponent then admits any spread up to twice it.
void centre(std::vector<double>& x) {
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double mid = 0.5 * (*lo + *hi);
  for (double& v : x) v -= mid;
}

// The exact balance of a block whose pattern is a tree with both directions of every
// link: from index 0 outwards, each link (i, j) made symmetric in magnitude,
// |a(i, j)|·2^(x_j − x_i) = |a(j, i)|·2^(x_i − x_j). Nothing when the pattern is not
// such a tree (a tree of n indices holds exactly 2(n − 1) off-diagonal entries).
std::optional<std::vector<double>> tree_balance(std::span<const float> a, std::uint64_t n) {
  std::vector<std::uint64_t> start(n + 1, 0), next;
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j)
      if (j != i && a[i * n + j] != 0.0f) {
        if (next.size() == 2 * (n - 1)) return std::nullopt;
        next.push_back(j);
      }
    start[i + 1] = next.size();
  }
  if (next.size() != 2 * (n - 1)) return std::nullopt;
  std::vector<double> x(n, 0.0);
  std::vector<char> seen(n, 0);
  std::vector<std::uint64_t> queue{0};
  seen[0] = 1;
  for (std::uint64_t q = 0; q < queue.size(); ++q) {
    const std::uint64_t i = queue[q];
    for (std::uint64_t p = start[i]; p < start[i + 1]; ++p) {
      const std::uint64_t j = next[p];
      if (seen[j]) continue;
      const float back = a[j * n + i];
      if (back == 0.0f) return std::nullopt;
      x[j] = x[i] + 0.5 * (std::log2(std::fabs(static_cast<double>(back))) -
                           std::log2(std::fabs(static_cast<double>(a[i * n + j]))));
      seen[j] = 1;
      queue.push_back(j);
    }
  }
  if (queue.size() != n) return std::nullopt;
  centre(x);
  return x;
}

// Coordinate steps to the balance of one index at a time (see kPlainSweeps), a sweep
// reading `cost` entries: row_sum(i, w) is Σ_j |a(i, j)|·w[j] and col_sum(i, w) is
// Σ_k |a(k, i)|·w[k], both over the off-diagonal entries.
template <typename RowSum, typename ColSum>
std::vector<double> sweeps(std::uint64_t n, double cost, RowSum&& row_sum, ColSum&& col_sum) {
  std::vector<double> x(n, 0.0), up(n, 1.0), down(n, 1.0);  // x, 2^x and 2^-x
  const double budget = std::max(kMinWork, static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(n));
  for (int sweep = 0; cost * sweep < budget; ++sweep) {
    const double omega = sweep < kPlainSweeps ? 1.0 : kRelaxation;
    double moved = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      // The balance of i: 2^(2x_i) = Σ_j |a(i, j)|·2^x_j / Σ_k |a(k, i)|·2^-x_k.
      const double r = row_sum(i, up.data());
      const double c = col_sum(i, down.data());
      if (r == 0.0 || c == 0.0) continue;  // no similarity of this index alone helps
      const double to = std::clamp(x[i] + omega * (0.5 * std::log2(r / c) - x[i]), -kMaxExponent, kMaxExponent);
      moved = std::max(moved, std::fabs(to - x[i]));
      x[i] = to;
      up[i] = std::exp2(x[i]);
      down[i] = std::exp2(-x[i]);
    }
    if (moved < kTolerance) break;
    centre(x);
    for (std::uint64_t i = 0; i < n; ++i) {
      up[i] = std::exp2(x[i]);
      down[i] = std::exp2(-x[i]);
    }
  }
  return x;
}

// The off-diagonal non-zeros of each row (or, of the transpose, each column) as lists
// of (index, magnitude): a sparse block sweeps over these alone.
struct NonzeroLists {
  std::vector<std::uint64_t> start;
  std::vector<std::uint64_t> index;
  std::vector<double> magnitude;
  double sum(std::uint64_t i, const double* w) const {
    double acc = 0.0;
    for (std::uint64_t p = start[i]; p < start[i + 1]; ++p) acc += magnitude[p] * w[index[p]];
    return acc;
  }
};
NonzeroLists nonzero_lists(std::span<const float> a, std::uint64_t n) {
  NonzeroLists l;
  l.start.assign(n + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (std::uint64_t j = 0; j < n; ++j)
      if (j != i && a[i * n + j] != 0.0f) {
        l.index.push_back(j);
        l.magnitude.push_back(std::fabs(static_cast<double>(a[i * n + j])));
      }
    l.start[i + 1] = l.index.size();
  }
  return l;
}

// Balancing by sweeps: the rows of a and of its transpose as they are, or, where at most
// one entry in eight is an off-diagonal non-zero, as lists of their non-zeros.
std::vector<double> sweep_balance(std::span<const float> a, std::uint64_t n) {
  const std::vector<float> t = transposed(a, n);
  std::uint64_t nonzeros = 0;
  for (std::uint64_t i = 0; i < n * n; ++i) nonzeros += a[i] != 0.0f ? 1 : 0;
  if (nonzeros * 8 <= n * n) {
    const NonzeroLists rows = nonzero_lists(a, n);
    const NonzeroLists cols = nonzero_lists(t, n);
    return sweeps(n, 2.0 * static_cast<double>(rows.index.size() + n),
                  [&](std::uint64_t i, const double* w) { return rows.sum(i, w); },
                  [&](std::uint64_t i, const double* w) { return cols.sum(i, w); });
  }
  return sweeps(
      n, 2.0 * static_cast<double>(n) * static_cast<double>(n),
      [&](std::uint64_t i, const double* w) { return weighted_sum(a.data() + i * n, w, n, i); },
      [&](std::uint64_t i, const double* w) { return weighted_sum(t.data() + i * n, w, n, i); });
}

}  // namespace

std::vector<std::int32_t> balancing_exponents(std::span<const float> a, std::uint64_t n) {
  std::vector<std::int32_t> e(n, 0);
  if (n < 2) return e;
  const std::optional<std::vector<double>> tree = tree_balance(a, n);
  const std::vector<double> x = tree ? *tree : sweep_balance(a, n);
  for (std::uint64_t i = 0; i < n; ++i)
    e[i] = static_cast<std::int32_t>(std::lround(std::clamp(x[i], -kMaxExponent, kMaxExponent)));
  return e;
}

}  // namespace nusk_ops::application::linalg
