// The strongly connected parts of a matrix's pattern: the isolation of the eigenvalues
// that its zeros expose, the parts in block triangular order, and the balance of each.
#include "nusk_ops/application/linalg/eigen/balance.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/eigen/balance_block.hpp"
#include "nusk_ops/application/linalg/eigen/balance_kernels.hpp"
#include "nusk_ops/application/linalg/eigen/balance_newton.hpp"
#include "nusk_ops/application/linalg/eigen/balance_trees.hpp"

namespace nusk_ops::application::linalg::eigen {

using balancing::Block;
using balancing::count_nonzeros;
using balancing::each_nonzero;
using balancing::Hanging;
using balancing::Side;
using balancing::total_at;
using balancing::make_block;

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

// Whether every index reaches every other along the block's non-zeros: a search from
// index 0 along the rows and one along the columns, each ending as soon as it has seen
// every index (after one row of a dense block).
bool strongly_connected(const Block& b) {
  for (int k = 0; k < 2; ++k) {
    std::vector<char> seen(b.m, 0);
    std::vector<std::uint64_t> queue{0};
    seen[0] = 1;
    for (std::uint64_t q = 0; q < queue.size() && queue.size() < b.m; ++q)
      each_nonzero(b, k, queue[q], [&](std::uint64_t j) {
        if (!seen[j]) {
          seen[j] = 1;
          queue.push_back(j);
        }
      });
    if (queue.size() < b.m) return false;
  }
  return true;
}

// The strongly connected components of the block's pattern (local indices, ascending
// within each), by Tarjan's method without recursion, each index's row walked once.
std::vector<std::vector<std::uint64_t>> strong_components(const Block& b) {
  const std::uint64_t n = b.m;
  constexpr std::uint64_t kUnseen = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> index(n, kUnseen), low(n, 0), at(n, 0), stack, calls;
  std::vector<char> on_stack(n, 0);
  std::vector<std::vector<std::uint64_t>> out;
  // The next successor of v from its walk's place on, or n when there is none.
  const auto next = [&](std::uint64_t v) -> std::uint64_t {
    std::uint64_t& j = at[v];
    if (b.dense) {
      const float* row = b.side[0].dense.data() + v * n;
      while (j < n && row[j] == 0.0f) ++j;
      return j < n ? j++ : n;
    }
    const Side& r = b.side[0];
    return r.start[v] + j < r.start[v + 1] ? r.index[r.start[v] + j++] : n;
  };
  std::uint64_t counter = 0;
  const auto open = [&](std::uint64_t v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = 1;
    calls.push_back(v);
  };
  for (std::uint64_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    open(root);
    while (!calls.empty()) {
      const std::uint64_t v = calls.back();
      if (const std::uint64_t w = next(v); w < n) {
        if (index[w] == kUnseen)
          open(w);
        else if (on_stack[w])
          low[v] = std::min(low[v], index[w]);
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back()] = std::min(low[calls.back()], low[v]);
      if (low[v] == index[v]) {
        std::vector<std::uint64_t> part;
        std::uint64_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = 0;
          part.push_back(w);
        } while (w != v);
        std::sort(part.begin(), part.end());
        out.push_back(std::move(part));
      }
    }
  }
  return out;
}

// The balance of one strongly connected block: the exponents of D (half those the
// balancing works with, which are D²'s), centred on 0.
std::vector<double> component_balance(std::span<const float> a, std::uint64_t n, const Block& b) {
  const std::uint64_t m = b.m;
  const Hanging h = hanging_trees(b);
  std::vector<double> x(m, 0.0);
  std::vector<std::uint64_t> core;
  for (std::uint64_t i = 0; i < m; ++i)
    if (h.core[i]) core.push_back(i);
  if (core.size() == m) {
    x = newton_balance(b);
  } else if (core.size() >= 2) {
    std::vector<std::uint64_t> global(core.size());
    for (std::uint64_t p = 0; p < core.size(); ++p) global[p] = b.global[core[p]];
    const std::vector<double> xc = newton_balance(make_block(a, n, std::move(global)));
    for (std::uint64_t p = 0; p < core.size(); ++p) x[core[p]] = xc[p];
  }
  balance_hanging_links(b, h, x);
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double mid = 0.5 * (*lo + *hi);
  for (double& v : x) v = 0.5 * (v - mid);
  return x;
}

// The exponents rounded to whole ones, or none (all 0) where the rounded balance does
// not lower the block's Frobenius norm: such a similarity only moves the entries' sizes
// apart, and the eigenvalues would be computed no better for it.
std::vector<std::int64_t> rounded_if_lower(const Block& b, std::span<const double> x) {
  const std::uint64_t m = x.size();
  std::vector<std::int64_t> e(m, 0);
  std::vector<double> y(m, 0.0), scratch;
  bool any = false;
  for (std::uint64_t p = 0; p < m; ++p) {
    e[p] = std::llround(x[p]);
    y[p] = 2.0 * static_cast<double>(e[p]);
    any = any || e[p] != 0;
  }
  if (!any) return e;
  const double before = total_at(b, std::vector<double>(m, 0.0), scratch);
  if (!(total_at(b, y, scratch) < before)) std::fill(e.begin(), e.end(), 0);
  return e;
}

}  // namespace

std::vector<BalancedPart> balanced_parts(std::span<const float> a, std::uint64_t n) {
  std::vector<BalancedPart> out;
  if (n == 0) return out;
  std::vector<std::uint64_t> all(n);
  std::iota(all.begin(), all.end(), std::uint64_t{0});
  if (n == 1) {
    out.push_back({std::move(all), {0}});
    return out;
  }
  const Block whole = make_block(a, n, all);
  const auto balanced = [&](const Block& b, std::vector<std::uint64_t> indices) {
    return BalancedPart{std::move(indices), rounded_if_lower(b, component_balance(a, n, b))};
  };
  if (strongly_connected(whole)) {
    out.push_back(balanced(whole, std::move(all)));
    return out;
  }
  // Tarjan's method closes a part only after every part it leads to: the reverse of its
  // order puts every link between two parts above the diagonal blocks.
  std::vector<std::vector<std::uint64_t>> parts = strong_components(whole);
  std::reverse(parts.begin(), parts.end());
  for (std::vector<std::uint64_t>& part : parts) {
    if (part.size() < 2) {
      out.push_back({std::move(part), {0}});
      continue;
    }
    const Block b = make_block(a, n, part);
    out.push_back(balanced(b, std::move(part)));
  }
  return out;
}

std::vector<std::int64_t> balancing_exponents(std::span<const float> a, std::uint64_t n) {
  std::vector<std::int64_t> e(n, 0);
  for (const BalancedPart& part : balanced_parts(a, n))
    for (std::uint64_t p = 0; p < part.indices.size(); ++p) e[part.indices[p]] = part.exponents[p];
  return e;
}

}  // namespace nusk_ops::application::linalg::eigen
