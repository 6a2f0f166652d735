#include "nusk_ops/application/linalg/eigen/balance_newton.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "nusk_ops/application/linalg/eigen/balance_kernels.hpp"
#include "nusk_ops/application/linalg/eigen/balance_trees.hpp"

namespace nusk_ops::application::linalg::eigen::balancing {
namespace {

// One sweep of exact one-index steps: index i moved to the balance of its row and column,
// 2^(2y_i) = Σ_j a(i, j)²·2^y_j / Σ_j a(j, i)²·2^−y_j (the two sums' logarithms taken
// apart: within the window their ratio can pass the f64 range), where the move pays
// (`pays`); an index where it does not stays. Within the window a move is kept inside
// it; between the old place and the balance the sum still falls. Whether any index moved.
//
// A dense block within the window reads its columns by strips of kStrip, along rows
// only. For the strip's column i its sum Σ_k |a(k, i)|·down_k is taken in three parts,
// none ever corrected by subtraction: the rows outside the strip (whose factors stay as
// they are while the strip's move), the strip's rows from i on with their factors before
// the sweep, and the strip's rows above i, which have moved, with their new factors.
constexpr std::uint64_t kStrip = 256;

// A step must lower the 2-norms of its index's row and column, the diagonal entry
// counted in both, by this share: a matrix whose rows and columns stand about as large
// as each other is left as it is, rather than graded along a shallow valley of the norm
// for a small gain (the Hessenberg form of a Gaussian matrix would be graded by 2^±9 at
// order 200 for a fifth of its norm, and its eigenvalues lose two digits).
constexpr double kGain = 0.95;

// Whether moving index i to its balance pays: lr and lc are the base-2 logarithms of its
// row's and its column's sums of squares at its present place (which may lie beyond the
// f64 range of each other), d = a(i, i)². The balance takes both to √(r·c).
bool pays(double lr, double lc, double d) {
  const double ld = d > 0.0 ? std::log2(d) : -std::numeric_limits<double>::infinity();
  const double top = std::max({lr, lc, ld});
  const double r = std::exp2(lr - top), c = std::exp2(lc - top), dd = d > 0.0 ? std::exp2(ld - top) : 0.0;
  const double before = std::sqrt(r + dd) + std::sqrt(c + dd);
  const double after = 2.0 * std::sqrt(std::sqrt(r * c) + dd);
  return after < kGain * before;
}

bool dense_sweep(const Block& b, std::vector<double>& x, Weights& wt) {
  bool moved = false;
  const std::uint64_t m = b.m;
  const float* a = b.side[0].dense.data();
  const double lo = wt.s - kWindow;
  const double hi = wt.s + kWindow;
  double outside[kStrip], below[kStrip], above[kStrip];
  for (std::uint64_t i0 = 0; i0 < m; i0 += kStrip) {
    const std::uint64_t i1 = std::min(i0 + kStrip, m);
    const std::uint64_t width = i1 - i0;
    std::fill(outside, outside + kStrip, 0.0);
    std::fill(below, below + kStrip, 0.0);
    std::fill(above, above + kStrip, 0.0);
    for (std::uint64_t k = 0; k < m; ++k) {
      if (k == i0) k = i1;
      if (k >= m) break;
      axpy(a + k * m + i0, wt.down[k], outside, width);
    }
    // Rows k ≥ i of the strip for column i: the rows from the strip's last up, each
    // into the columns up to its own.
    for (std::uint64_t k = i1; k-- > i0;) axpy(a + k * m + i0, wt.down[k], below, k - i0 + 1);
    for (std::uint64_t i = i0; i < i1; ++i) {
      const std::uint64_t t = i - i0;
      const double r = dot(a + i * m, wt.up.data(), m);
      const double c = (outside[t] + below[t]) + above[t];
      if (r > 0.0 && c > 0.0 && std::isfinite(r) && std::isfinite(c)) {
        const double lr = std::log2(r), lc = std::log2(c);
        if (pays(lr + wt.s - x[i], lc - wt.s + x[i], b.diag[i])) {
          x[i] = std::clamp(wt.s + 0.5 * (lr - lc), lo, hi);
          wt.up[i] = std::exp2(x[i] - wt.s);
          wt.down[i] = std::exp2(wt.s - x[i]);
          moved = true;
        }
      }
      // Row i, moved, into the columns after it.
      axpy(a + i * m + i + 1, wt.down[i], above + t + 1, width - t - 1);
    }
  }
  return moved;
}

// The sweep for any block.
bool one_index_sweep(const Block& b, std::vector<double>& x) {
  Weights wt = weights_of(x);
  if (b.dense && !wt.wide) return dense_sweep(b, x, wt);
  const double lo = wt.s - kWindow;
  const double hi = wt.s + kWindow;
  bool moved = false;
  for (std::uint64_t i = 0; i < b.m; ++i) {
    const double r = row_sum(b, wt, 0, i, wt.up.data());
    const double c = row_sum(b, wt, 1, i, wt.down.data());
    if (!(r > 0.0 && c > 0.0) || !std::isfinite(r) || !std::isfinite(c)) continue;
    // The sums are taken about `ref`: the middle, or the index's whole part when wide.
    const double ref = wt.wide ? static_cast<double>(wt.whole[i]) : wt.s;
    const double lr = std::log2(r), lc = std::log2(c);
    if (!pays(lr + ref - x[i], lc - ref + x[i], b.diag[i])) continue;
    moved = true;
    if (!wt.wide) {
      x[i] = std::clamp(wt.s + 0.5 * (lr - lc), lo, hi);
      wt.up[i] = std::exp2(x[i] - wt.s);
      wt.down[i] = std::exp2(wt.s - x[i]);
    } else {
      x[i] = ref + 0.5 * (lr - lc);
      const double whole = std::floor(x[i]);
      wt.whole[i] = static_cast<std::int64_t>(whole);
      wt.up[i] = std::exp2(x[i] - whole);
      wt.down[i] = std::exp2(whole - x[i]);
    }
  }
  return moved;
}

// The sum F(y) = Σ t(i, j) is convex in y, its gradient ln2·(c − r) and its Hessian
// ln2²·L, L the Laplacian of the links weighted by t(i, j) + t(j, i). Newton's step d
// solves L·d = (r − c)/ln2, here by conjugate gradients to 1/16 of the right side.
//
// It stops when a step promises to lower F by less than kFlat of it and every index is
// balanced to within 2^kLocal (the balanced norms then stand within that share of their
// least; measured against the exactly balanced matrix on graded dense, sparse and
// background families, even 2^-7 left the eigenvalues as accurate as 2^-40, the
// exponents then differing by one in a few indices), or when a step moves no index by
// kStep. Work is bounded by kWork passes of a dense block's size over the non-zeros
// (passes over lists of non-zeros cost little, and get as many as that buys), the sweeps
// before it (at most kSweeps) included, as long as the steps gain little (below).
constexpr int kSweeps = 16;
constexpr int kMaxSolve = 24;
constexpr int kRebuild = 2;
constexpr int kMaxTrials = 8;
constexpr double kStep = 1.0 / 16.0;
constexpr double kFlat = 0x1p-16;
constexpr double kWork = 64.0;
constexpr double kLn2 = 0.69314718055994530942;

// The preconditioner: the tree's links with the Laplacian's full diagonal, a tree-shaped
// matrix solved exactly by elimination from the leaves; before a tree is built, the
// diagonal alone.
struct TreeSolver {
  const Forest& tree;
  std::vector<double> link;  // weight of the link to the parent
  std::vector<double> diag;
  std::vector<double> d, y;

  void solve(std::span<const double> rhs, std::span<double> z) {
    if (tree.order.empty()) {
      for (std::uint64_t v = 0; v < diag.size(); ++v) z[v] = diag[v] > 0.0 ? rhs[v] / diag[v] : 0.0;
      return;
    }
    d = diag;
    y.assign(rhs.begin(), rhs.end());
    for (std::uint64_t q = tree.order.size(); q-- > 0;) {
      const std::uint64_t v = tree.order[q];
      const std::uint64_t p = tree.parent[v];
      if (p == v || !(d[v] > 0.0)) continue;
      const double f = link[v] / d[v];
      d[p] -= link[v] * f;
      y[p] += f * y[v];
    }
    for (std::uint64_t v : tree.order) {
      const std::uint64_t p = tree.parent[v];
      if (!(d[v] > 0x1p-30 * diag[v])) {
        z[v] = p == v ? 0.0 : z[p];  // the root of a tree that is all there is: singular
        continue;
      }
      z[v] = (y[v] + (p == v ? 0.0 : link[v] * z[p])) / d[v];
    }
  }
};

// Whether every index's row and column sums lie within 2^kLocal of each other. The
// promised decrease measures the sum as a whole, which weighs a misbalance of one index
// by that index's share of it.
constexpr double kLocal = 0.25;

bool locally_balanced(const Sums& at) {
  const double limit = std::exp2(kLocal);
  for (std::uint64_t v = 0; v < at.r.size(); ++v) {
    const double hi = std::max(at.r[v], at.c[v]), lo = std::min(at.r[v], at.c[v]);
    if (lo > 0.0 && hi > limit * lo) return false;
  }
  return true;
}

double inner(std::span<const double> u, std::span<const double> v) {
  double acc = 0.0;
  for (std::uint64_t i = 0; i < u.size(); ++i) acc += u[i] * v[i];
  return acc;
}

// Whether some index lies more than kNear steps along the rows from index 0: a pattern
// with long paths (a band, a cycle), over which exact one-index steps and Newton's from
// the block as given would have to carry the scale a long way. A search by levels that
// stops as soon as it has seen every index (after one row of a dense block).
constexpr int kNear = 4;

bool far_reaching(const Block& b) {
  std::vector<char> seen(b.m, 0);
  std::vector<std::uint64_t> level{0}, next;
  seen[0] = 1;
  std::uint64_t count = 1;
  for (int depth = 0; count < b.m; ++depth) {
    if (depth == kNear || level.empty()) return count < b.m && !level.empty();
    next.clear();
    for (std::uint64_t i : level)
      each_nonzero(b, 0, i, [&](std::uint64_t j) {
        if (!seen[j]) {
          seen[j] = 1;
          ++count;
          next.push_back(j);
        }
      });
    level.swap(next);
  }
  return false;
}

}  // namespace

std::vector<double> newton_balance(const Block& b) {
  const std::uint64_t m = b.m;
  const double pass = b.dense ? static_cast<double>(m) * static_cast<double>(m)
                              : 2.0 * static_cast<double>(b.nonzeros) + 8.0 * static_cast<double>(m);
  const double budget = kWork * static_cast<double>(m) * static_cast<double>(m);
  double work = 0.0;
  std::vector<double> scratch;
  // Where paths are long, start from the balance of the heaviest forest of the two-way
  // links if that already lowers the sum (a band or a cycle of steep links: the far
  // phase would otherwise have to cover the whole span), else from the block as given.
  // (A dense block whose every index lies near every other, most of them, costs the
  // forest more than it saves.)
  std::vector<double> x(m, 0.0);
  if (!b.dense || far_reaching(b)) {
    std::vector<double> forest = two_way_forest_exponents(b);
    if (std::any_of(forest.begin(), forest.end(), [](double v) { return v != 0.0; })) {
      const double here = total_at(b, x, scratch);
      const double there = total_at(b, forest, scratch);
      work += 3.0 * pass;
      if (there < here) x = std::move(forest);
    }
  }
  // Far from the balance, where a few entries outweigh all others, exact one-index steps
  // gain more than Newton's, which moves such an entry by about 1/ln2 binary orders. They
  // settle where no step pays: every index's row and column as large as each other as far
  // as that matters to them. Newton's method then seeks the least norm, from there or,
  // where kSweeps did not settle (a steep grading, or one carried along long paths, as a
  // chain over a background), from where they left off.
  std::vector<double> settled;
  for (int s = 0; s < kSweeps && settled.empty(); ++s) {
    work += 2.0 * pass;
    if (!one_index_sweep(b, x)) settled = x;
  }

  Sums sums, trial, best;
  sums_at(b, x, scratch, sums);
  work += pass;
  // The diagonal alone serves a block whose links are spread over many indices (a dense
  // one); the tree is built when a solve needs it, and again when it no longer serves.
  Forest tree;
  bool rebuild = false;
  std::vector<double> rhs(m), d(m), res(m), z(m), p(m), q(m), tp, tq, xt(m), bestx(m);
  // The bound on work holds only while the steps gain little: a step that at least halves
  // the sum is far from the balance still, and stopping there would leave a steep grading
  // half undone (a band of width 2 with gaps graded by 2^40 an index, order 30, needs a
  // dozen such steps). Such steps are bounded by the sum's binary orders.
  bool falling = false;
  while (work < budget || falling) {
    if (rebuild) {
      tree = heaviest_tree(b, x, sums.wt);
      work += pass;
    }
    TreeSolver pre{tree, std::vector<double>(m, 0.0), std::vector<double>(m), {}, {}};
    for (std::uint64_t v = 0; v < m; ++v) {
      pre.diag[v] = sums.r[v] + sums.c[v];
      if (!tree.order.empty() && tree.parent[v] != v) pre.link[v] = link_weight(b, x, v, tree.parent[v]);
      rhs[v] = (sums.r[v] - sums.c[v]) / kLn2;
    }
    std::fill(d.begin(), d.end(), 0.0);
    res = rhs;
    pre.solve(res, z);
    p = z;
    double rz = inner(res, z);
    const double target = 0x1p-4 * std::sqrt(inner(rhs, rhs));
    int k = 0;
    while (k < kMaxSolve) {
      // L·p = diag·p − Σ_j t(i, j)·p_j − Σ_j t(j, i)·p_j; p moved to its middle first,
      // which L does not see, so that the differences keep their digits.
      const auto [lo, hi] = std::minmax_element(p.begin(), p.end());
      const double mid = 0.5 * (*lo + *hi);
      for (double& v : p) v -= mid;
      both_sums(b, sums.wt, p, scratch, tp, tq);
      ++k;
      work += pass;
      for (std::uint64_t v = 0; v < m; ++v) q[v] = pre.diag[v] * p[v] - tp[v] - tq[v];
      const double pq = inner(p, q);
      if (!(pq > 0.0)) break;
      const double alpha = rz / pq;
      for (std::uint64_t v = 0; v < m; ++v) {
        d[v] += alpha * p[v];
        res[v] -= alpha * q[v];
      }
      if (!(std::sqrt(inner(res, res)) > target)) break;
      pre.solve(res, z);
      const double rz_next = inner(res, z);
      const double beta = rz_next / rz;
      rz = rz_next;
      for (std::uint64_t v = 0; v < m; ++v) p[v] = z[v] + beta * p[v];
    }
    rebuild = k > kRebuild;
    // The decrease the step promises: ln2·(r − c)·d, the square of Newton's decrement.
    double promise = 0.0;
    for (std::uint64_t v = 0; v < m; ++v) promise += (sums.r[v] - sums.c[v]) * d[v];
    promise *= kLn2;
    if (!(promise > kFlat * sums.total) && locally_balanced(sums)) break;
    const auto [dlo, dhi] = std::minmax_element(d.begin(), d.end());
    const double reach = std::max(std::fabs(*dlo), std::fabs(*dhi));
    if (!std::isfinite(reach)) break;
    if (reach < kStep) {
      for (std::uint64_t v = 0; v < m; ++v) x[v] += d[v];
      break;
    }
    // The sum along d, φ(s) = F(x + s·d), is convex: its minimum is searched for from
    // s = 1 by its slope φ′(s) = ln2·Σ (c − r)·d, which every trial gives with the sums,
    // widening the step while the sum still falls steeply (far from the balance a few
    // entries outweigh the rest, and Newton's step moves them by about 1/ln2 binary
    // orders), then closing in on the slope's zero by secants.
    const auto slope = [&](const Sums& at) {
      double g = 0.0;
      for (std::uint64_t v = 0; v < m; ++v) g += (at.c[v] - at.r[v]) * d[v];
      return g * kLn2;
    };
    const double g0 = -promise;
    double lo = 0.0, glo = g0, hi = 0.0, ghi = 0.0;
    double s = 1.0, taken = 0.0;
    bool bracket = false;
    for (int t = 0; t < kMaxTrials; ++t) {
      for (std::uint64_t v = 0; v < m; ++v) xt[v] = x[v] + s * d[v];
      sums_at(b, xt, scratch, trial);
      work += pass;
      const bool lower = trial.total < (taken > 0.0 ? best.total : sums.total);
      const double g = lower || !bracket ? slope(trial) : 0.0;
      if (lower) {
        taken = s;
        std::swap(best, trial);
        bestx.swap(xt);
      }
      if (lower && std::fabs(g) <= 0.25 * std::fabs(g0)) break;  // near enough its minimum
      if (lower && g < 0.0 && !bracket) {  // still falling: the minimum lies further on
        lo = s;
        glo = g;
        s *= 4.0;
        continue;
      }
      if (!bracket) {
        bracket = true;
        hi = s;
        ghi = lower ? g : std::numeric_limits<double>::infinity();
      } else if (lower && g < 0.0) {
        lo = s;
        glo = g;
      } else {
        hi = s;
        ghi = lower ? g : std::numeric_limits<double>::infinity();
      }
      if (taken > 0.0 && t >= 2) break;
      // The secant's zero where the slopes give one, else the middle, kept off the ends.
      const double w = hi - lo;
      const double next = std::isfinite(ghi) && ghi > glo ? lo - glo * w / (ghi - glo) : lo + 0.5 * w;
      s = std::clamp(next, lo + 0.1 * w, hi - 0.1 * w);
    }
    if (!(taken > 0.0)) break;
    falling = best.total <= 0.5 * sums.total;
    x.swap(bestx);
    std::swap(sums, best);
    if (taken * reach < kStep) break;
  }
  // Where the sweeps settled, Newton's least norm may lie along a shallow valley that
  // grades the block further for little (an upper Hessenberg pattern: 2^±9 more for a
  // sixth of the norm at order 200), or it may be a better balance of a steep one that
  // the local steps left unfinished along long paths (a sparse cycle graded by 2^±126,
  // whose norm it halves at the same span). It is taken only where the norm falls by
  // more binary orders than the span of the factors widens, or by at least a factor √2:
  // the rounding errors the iteration makes are measured against the norm, and the
  // eigenvalues' sensitivity to them grows at most with the span; a cycle graded by 2^±20
  // a link, left half balanced by the sweeps, needs a far wider span to lose its norm.
  if (!settled.empty()) {
    const double gain = 0.5 * std::log2(total_at(b, settled, scratch) / total_at(b, x, scratch));
    work += 2.0 * pass;
    const auto span = [](const std::vector<double>& v) {
      const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
      return *hi - *lo;
    };
    if (!(gain > 0.5 * (span(x) - span(settled)) || gain >= 0.5)) return settled;
  }
  return x;
}

}  // namespace nusk_ops::application::linalg::eigen::balancing
