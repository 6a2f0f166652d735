#include "nusk_ops/application/linalg/eigen/balance_trees.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>

#include "nusk_ops/application/linalg/eigen/balance_kernels.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {
namespace {

// The maximum spanning forest of the weights weight(i, j) = weight(j, i) ≥ 0 (0: no link),
// by Prim's method over dense rows: row(u, out) gives weight(u, v) for every v.
template <typename Row>
Forest dense_forest(std::uint64_t m, Row&& row) {
  Forest f;
  f.parent.assign(m, 0);
  f.order.reserve(m);
  std::vector<double> key(m, 0.0), w(m);
  std::vector<std::uint64_t> from(m), left(m);
  std::iota(from.begin(), from.end(), std::uint64_t{0});
  std::iota(left.begin(), left.end(), std::uint64_t{0});
  while (!left.empty()) {
    // The heaviest link to the tree; none (a new tree) from the first index left.
    std::uint64_t at = 0;
    for (std::uint64_t p = 1; p < left.size(); ++p)
      if (key[left[p]] > key[left[at]]) at = p;
    const std::uint64_t u = left[at];
    left[at] = left.back();
    left.pop_back();
    f.parent[u] = from[u];
    f.order.push_back(u);  // Prim's order puts every parent before its children
    row(u, w);
    for (const std::uint64_t v : left)
      if (w[v] > key[v]) {
        key[v] = w[v];
        from[v] = u;
      }
  }
  return f;
}

// The same by Kruskal's method over a list of candidate links (weight, i, j).
Forest list_forest(std::uint64_t m, std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> links) {
  std::sort(links.begin(), links.end(), [](const auto& p, const auto& q) {
    return std::get<0>(p) > std::get<0>(q) ||
           (std::get<0>(p) == std::get<0>(q) && std::make_pair(std::get<1>(p), std::get<2>(p)) <
                                                   std::make_pair(std::get<1>(q), std::get<2>(q)));
  });
  std::vector<std::uint64_t> root(m);
  std::iota(root.begin(), root.end(), std::uint64_t{0});
  const auto find = [&](std::uint64_t v) {
    while (root[v] != v) v = root[v] = root[root[v]];
    return v;
  };
  std::vector<std::uint64_t> start(m + 1, 0), next;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
  for (const auto& [w, i, j] : links) {
    if (!(w > 0.0)) break;
    const std::uint64_t ri = find(i), rj = find(j);
    if (ri == rj) continue;
    root[ri] = rj;
    kept.emplace_back(i, j);
  }
  for (const auto& [i, j] : kept) {
    ++start[i + 1];
    ++start[j + 1];
  }
  for (std::uint64_t v = 0; v < m; ++v) start[v + 1] += start[v];
  next.resize(start[m]);
  std::vector<std::uint64_t> fill(start.begin(), start.end() - 1);
  for (const auto& [i, j] : kept) {
    next[fill[i]++] = j;
    next[fill[j]++] = i;
  }
  Forest f;
  f.parent.assign(m, m);
  f.order.reserve(m);
  for (std::uint64_t r = 0; r < m; ++r) {
    if (f.parent[r] != m) continue;
    f.parent[r] = r;
    f.order.push_back(r);
    for (std::uint64_t q = f.order.size() - 1; q < f.order.size(); ++q) {
      const std::uint64_t u = f.order[q];
      for (std::uint64_t p = start[u]; p < start[u + 1]; ++p)
        if (f.parent[next[p]] == m) {
          f.parent[next[p]] = u;
          f.order.push_back(next[p]);
        }
    }
  }
  return f;
}

}  // namespace

std::vector<double> two_way_forest_exponents(const Block& b) {
  const std::uint64_t m = b.m;
  Forest f;
  if (b.dense) {
    f = dense_forest(m, [&](std::uint64_t u, std::vector<double>& w) {
      const float* r = b.dense_row(0, u);
      const float* c = b.dense_row(1, u);
      for (std::uint64_t v = 0; v < m; ++v) w[v] = static_cast<double>(r[v]) * static_cast<double>(c[v]);
    });
  } else {
    std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> links;
    const Side& r = b.side[0];
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t p = r.start[i]; p < r.start[i + 1]; ++p) {
        const std::uint64_t j = r.index[p];
        if (j < i) continue;
        const float back = b.at(1, i, j);
        if (back != 0.0f) links.emplace_back(static_cast<double>(r.value[p]) * static_cast<double>(back), i, j);
      }
    f = list_forest(m, std::move(links));
  }
  std::vector<double> x(m, 0.0);
  for (std::uint64_t v : f.order) {
    const std::uint64_t p = f.parent[v];
    if (p == v) continue;
    const float to = b.at(0, v, p), back = b.at(0, p, v);
    if (to != 0.0f && back != 0.0f)
      x[v] = x[p] + (std::log2(static_cast<double>(to)) - std::log2(static_cast<double>(back)));
    else
      x[v] = x[p];
  }
  return x;
}

double link_weight(const Block& b, std::span<const double> x, std::uint64_t i, std::uint64_t j) {
  return squared(b.at(0, i, j)) * std::exp2(x[j] - x[i]) + squared(b.at(0, j, i)) * std::exp2(x[i] - x[j]);
}

Forest heaviest_tree(const Block& b, std::span<const double> x, const Weights& wt) {
  const std::uint64_t m = b.m;
  if (b.dense) {
    std::vector<double> p(m), q(m);
    return dense_forest(m, [&](std::uint64_t u, std::vector<double>& w) {
      const float* r = b.dense_row(0, u);
      const float* c = b.dense_row(1, u);
      if (!wt.wide) {
        // t(u, v) = a(u, v)²·up_v·down_u and t(v, u) = a(v, u)²·down_v·up_u.
        for (std::uint64_t v = 0; v < m; ++v) {
          p[v] = wt.up[v] * wt.down[u];
          q[v] = wt.down[v] * wt.up[u];
        }
        pair_row(r, c, p.data(), q.data(), w.data(), m);
      } else {
        for (std::uint64_t v = 0; v < m; ++v)
          w[v] = r[v] != 0.0f || c[v] != 0.0f ? link_weight(b, x, u, v) : 0.0;
      }
    });
  }
  std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> links;
  links.reserve(b.nonzeros);
  const Side& r = b.side[0];
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t p = r.start[i]; p < r.start[i + 1]; ++p) {
      const std::uint64_t j = r.index[p];
      // A link in both directions is offered once, from its smaller index.
      if (j < i && b.at(0, j, i) != 0.0f) continue;
      links.emplace_back(link_weight(b, x, i, j), i, j);
    }
  return list_forest(m, std::move(links));
}

Hanging hanging_trees(const Block& b) {
  const std::uint64_t m = b.m;
  Hanging h;
  h.core.assign(m, 1);
  // Undirected degrees. In a strongly connected block a leaf is an index whose row and
  // column each hold one non-zero: a dense block has them counted already, and where no
  // row holds just one there is none to take off.
  std::vector<std::uint64_t> degree(m, 0);
  const auto neighbours = [&](std::uint64_t i, auto&& visit) {
    if (b.dense) {
      const float* r = b.dense_row(0, i);
      const float* a = b.side[0].dense.data();
      for (std::uint64_t j = 0; j < m; ++j)
        if (r[j] != 0.0f || a[j * m + i] != 0.0f) visit(j);
      return;
    }
    // The two ascending lists merged, each neighbour once.
    const Side& r = b.side[0];
    const Side& c = b.side[1];
    std::uint64_t p = r.start[i], q = c.start[i];
    while (p < r.start[i + 1] || q < c.start[i + 1]) {
      const std::uint64_t jr = p < r.start[i + 1] ? r.index[p] : m;
      const std::uint64_t jc = q < c.start[i + 1] ? c.index[q] : m;
      const std::uint64_t j = std::min(jr, jc);
      if (jr == j) ++p;
      if (jc == j) ++q;
      visit(j);
    }
  };
  std::vector<std::uint64_t> leaves;
  if (b.dense && std::none_of(b.row_count.begin(), b.row_count.end(), [](std::uint32_t c) { return c == 1; }))
    return h;
  for (std::uint64_t i = 0; i < m; ++i) neighbours(i, [&](std::uint64_t) { ++degree[i]; });
  for (std::uint64_t i = 0; i < m; ++i)
    if (degree[i] == 1) leaves.push_back(i);
  std::uint64_t left = m;
  for (std::uint64_t q = 0; q < leaves.size() && left > 1; ++q) {
    const std::uint64_t i = leaves[q];
    if (!h.core[i] || degree[i] != 1) continue;
    std::uint64_t to = m;
    neighbours(i, [&](std::uint64_t j) {
      if (h.core[j]) to = j;
    });
    h.core[i] = 0;
    --left;
    h.links.emplace_back(i, to);
    if (--degree[to] == 1) leaves.push_back(to);
  }
  return h;
}

// Each hanging link made symmetric in magnitude, from the core outwards: x of every leaf
// from x of its neighbour, x of the core as it stands.
void balance_hanging_links(const Block& b, const Hanging& h, std::vector<double>& x) {
  for (auto it = h.links.rbegin(); it != h.links.rend(); ++it) {
    const auto [leaf, to] = *it;
    x[leaf] = x[to] + (std::log2(static_cast<double>(b.at(0, leaf, to))) -
                       std::log2(static_cast<double>(b.at(0, to, leaf))));
  }
}

}  // namespace nusk_ops::application::linalg::eigen::balancing
