// The rotation process of the symmetric Jacobi solver, in blocks. The indices are cut
// into blocks of kBlock. A sweep first rotates every block's own entries (each block a
// subproblem of its own), then the entries between blocks in rounds of disjoint block
// pairs (the round-robin order: block 0 stays, the others turn one place a round; with
// an odd count one place is empty and its partner waits), so that every pair of
// indices is visited once a sweep. A subproblem's rotations (jacobi_pair.cpp), taken
// only for entries above their threshold, are gathered into Q = I + D; then every
// other entry of W, tile by tile, becomes Q₁ᵀ·X·Q₂ = X + Dᵀ₁·X + (X + Dᵀ₁·X)·D₂ and
// V's columns V·Q, through the host GEMM. A group that rotated nothing leaves its tiles
// alone, and a tile of zeros stays zero. The process ends after a sweep that rotated
// nothing: every entry was then seen below its threshold in the final W.
//
// The diagonal of W is held apart in double: the rotations change it by t·w_pq, and in
// f32 its roundings (each of the order of the eigenvalue) would add up over the
// thousands of rotations every index takes part in.
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/eigen/jacobi_pair.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

// A multiple of the AVX2 GEMM's 24 columns: the tiles between pairs are 48 × 48.
constexpr std::uint64_t kBlock = 24;

// The walk of the strict upper triangle behind `jacobi_select_pivot`.
JacobiPivot pivot_walk(std::span<const float> w, std::uint64_t n, std::uint64_t ld, JacobiThreshold rule,
                       std::span<float> scratch) {
  for (std::uint64_t i = 0; i < n; ++i) scratch[i] = std::sqrt(std::fabs(w[i * ld + i]));
  JacobiPivot best;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float* row = w.data() + i * ld;
    for (std::uint64_t k = i + 1; k < n; ++k) {
      const float m = std::fabs(row[k]);
      if (best.magnitude >= m) continue;
      if (jacobi_significant(m, scratch[i], scratch[k], rule)) best = {true, i, k, m};
    }
  }
  return best;
}

// Rows of W lie this far apart: n rounded up to whole cache lines, one line more when
// that makes the distance a multiple of 1 KiB, so that a column's entries do not all
// fall into the same few cache sets.
std::uint64_t working_stride(std::uint64_t n) {
  std::uint64_t ld = (n + 15) / 16 * 16;
  if (ld % 256 == 0) ld += 16;
  return ld;
}

// The indices of a group: block I's, then block J's (J empty for a block alone).
struct Group {
  std::uint64_t i0 = 0, i1 = 0, j0 = 0, j1 = 0;
  std::uint64_t size() const { return (i1 - i0) + (j1 - j0); }
  // The k-th index of the group.
  std::uint64_t at(std::uint64_t k) const { return k < i1 - i0 ? i0 + k : j0 + (k - (i1 - i0)); }
};

class BlockedJacobi {
 public:
  BlockedJacobi(std::span<const float> w, std::span<const float> v, std::uint64_t n, JacobiThreshold rule)
      : n_(n), ld_(working_stride(n)), rule_(rule), blocks_((n + kBlock - 1) / kBlock),
        places_(blocks_ + blocks_ % 2), order_(places_), w_(n * ld_, 0.0f), diag_(n), vt_(n * n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      std::memcpy(w_.data() + i * ld_, w.data() + i * n, n * sizeof(float));
      diag_[i] = w[i * n + i];
      for (std::uint64_t j = 0; j < n; ++j) vt_[j * n + i] = v[i * n + j];
    }
    std::iota(order_.begin(), order_.end(), std::uint64_t{0});
    const std::uint64_t m = 2 * kBlock;
    const std::uint64_t groups = std::max(blocks_, places_ / 2);
    group_.resize(groups);
    active_.resize(groups);
    dt_.resize(groups * m * m);
    qt_.resize(groups * m * m);
    q_.resize(groups * m * m);
    s_.resize(m * m);
    sdiag_.resize(m);
    work_.resize(2 * m);
    scratch_.resize(std::max(3 * m, n));
    x_.resize(m * m);
    t_.resize(m * m);
    vx_.resize(m * n);
  }

  // Each block's own entries: one round of every block alone.
  PairSweep block_round(std::uint64_t budget) {
    for (std::uint64_t k = 0; k < blocks_; ++k) group_[k] = indices(k, blocks_);
    return round(blocks_, false, budget);
  }

  // The entries between blocks: `cross_rounds` rounds, each pairing every block with
  // another (or with none).
  std::uint64_t cross_rounds() const { return places_ - 1; }
  PairSweep cross_round(std::uint64_t budget) {
    const std::uint64_t pairs = places_ / 2;
    for (std::uint64_t k = 0; k < pairs; ++k) group_[k] = indices(order_[k], order_[places_ - 1 - k]);
    const PairSweep r = round(pairs, true, budget);
    // Block 0 stays in place 0; the others turn one place.
    std::rotate(order_.begin() + 1, order_.end() - 1, order_.end());
    return r;
  }

  JacobiPivot search() { return pivot_walk(w_, n_, ld_, rule_, scratch_); }

  // W, exactly symmetric from its upper triangle, and V, n × n row-major. (Inside a
  // diagonal block the two triangles may differ in the last bit: a step of the cross
  // sweep turns rows before columns.)
  void store(std::span<float> w, std::span<float> v) const {
    for (std::uint64_t i = 0; i < n_; ++i) {
      for (std::uint64_t j = 0; j < n_; ++j) {
        w[i * n_ + j] = j >= i ? w_[i * ld_ + j] : w_[j * ld_ + i];
        v[i * n_ + j] = vt_[j * n_ + i];
      }
    }
  }

 private:
  // One round over `groups` disjoint groups: each group's subproblem (its own entries,
  // or those between its two blocks when `cross`), then the tiles between groups and
  // V. At most `budget` rotations.
  PairSweep round(std::uint64_t groups, bool cross, std::uint64_t budget) {
    PairSweep total;
    for (std::uint64_t k = 0; k < groups; ++k) {
      const PairSweep r = solve(k, cross, budget - total.rotations);
      total.rotations += r.rotations;
      total.budget_spent = total.budget_spent || r.budget_spent;
    }
    for (std::uint64_t k1 = 0; k1 < groups; ++k1)
      for (std::uint64_t k2 = k1 + 1; k2 < groups; ++k2)
        if (active_[k1] || active_[k2]) update_tile(k1, k2);
    for (std::uint64_t k = 0; k < groups; ++k)
      if (active_[k]) update_vectors(k);
    return total;
  }

  Group indices(std::uint64_t a, std::uint64_t b) const {
    if (a > b) std::swap(a, b);
    auto begin = [&](std::uint64_t blk) { return blk < blocks_ ? std::min(blk * kBlock, n_) : n_; };
    auto end = [&](std::uint64_t blk) { return blk < blocks_ ? std::min((blk + 1) * kBlock, n_) : n_; };
    return {begin(a), end(a), begin(b), end(b)};
  }

  float* dt(std::uint64_t k) { return dt_.data() + k * (4 * kBlock * kBlock); }
  float* qt(std::uint64_t k) { return qt_.data() + k * (4 * kBlock * kBlock); }
  float* q(std::uint64_t k) { return q_.data() + k * (4 * kBlock * kBlock); }

  // W is kept in its blocks on and above the diagonal (x ≤ y for block rows x and
  // block columns y, the diagonal blocks whole); an entry below is read from its
  // mirror. The rectangle of rows [r0, r1) and columns [c0, c1), each inside one block,
  // to and from x (row-major, `stride` apart).
  void read_rect(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, float* x,
                 std::uint64_t stride) const {
    if (r0 <= c0) {
      for (std::uint64_t i = r0; i < r1; ++i)
        std::memcpy(x + (i - r0) * stride, w_.data() + i * ld_ + c0, (c1 - c0) * sizeof(float));
    } else {
      for (std::uint64_t j = c0; j < c1; ++j) {
        const float* col = w_.data() + j * ld_;
        for (std::uint64_t i = r0; i < r1; ++i) x[(i - r0) * stride + (j - c0)] = col[i];
      }
    }
  }
  void write_rect(std::uint64_t r0, std::uint64_t r1, std::uint64_t c0, std::uint64_t c1, const float* x,
                  std::uint64_t stride) {
    if (r0 <= c0) {
      for (std::uint64_t i = r0; i < r1; ++i)
        std::memcpy(w_.data() + i * ld_ + c0, x + (i - r0) * stride, (c1 - c0) * sizeof(float));
    } else {
      for (std::uint64_t j = c0; j < c1; ++j) {
        float* col = w_.data() + j * ld_;
        for (std::uint64_t i = r0; i < r1; ++i) col[i] = x[(i - r0) * stride + (j - c0)];
      }
    }
  }

  // W's entries at the rows of group a and the columns of group b into x (row-major,
  // |a| × |b|), and back.
  void gather(const Group& a, const Group& b, float* x) const {
    const std::uint64_t nb = b.size();
    const std::uint64_t ai = a.i1 - a.i0, bi = b.i1 - b.i0;
    read_rect(a.i0, a.i1, b.i0, b.i1, x, nb);
    read_rect(a.i0, a.i1, b.j0, b.j1, x + bi, nb);
    read_rect(a.j0, a.j1, b.i0, b.i1, x + ai * nb, nb);
    read_rect(a.j0, a.j1, b.j0, b.j1, x + ai * nb + bi, nb);
  }
  void scatter(const Group& a, const Group& b, const float* x) {
    const std::uint64_t nb = b.size();
    const std::uint64_t ai = a.i1 - a.i0, bi = b.i1 - b.i0;
    write_rect(a.i0, a.i1, b.i0, b.i1, x, nb);
    write_rect(a.i0, a.i1, b.j0, b.j1, x + bi, nb);
    write_rect(a.j0, a.j1, b.i0, b.i1, x + ai * nb, nb);
    write_rect(a.j0, a.j1, b.j0, b.j1, x + ai * nb + bi, nb);
  }

  static bool any_nonzero(std::span<const float> x) {
    std::uint32_t bits = 0;
    for (float v : x) {
      std::uint32_t u;
      std::memcpy(&u, &v, sizeof u);
      bits |= u << 1;  // all but the sign: −0 counts as zero
    }
    return bits != 0;
  }

  PairSweep solve(std::uint64_t k, bool cross, std::uint64_t budget) {
    const Group& p = group_[k];
    const std::uint64_t m = p.size();
    active_[k] = false;
    if (m < 2 || (cross && p.j1 == p.j0)) return {};
    gather(p, p, s_.data());
    for (std::uint64_t r = 0; r < m; ++r) sdiag_[r] = diag_[p.at(r)];
    std::span<float> dtk(dt(k), m * m);
    std::fill(dtk.begin(), dtk.end(), 0.0f);
    const JacobiBlock blk{std::span(s_).first(m * m), std::span(sdiag_).first(m), dtk, m, scratch_, work_};
    const PairSweep r =
        cross ? jacobi_cross_sweep(blk, p.i1 - p.i0, rule_, budget) : jacobi_block_sweep(blk, rule_, budget);
    if (r.rotations == 0) return r;
    active_[k] = true;
    for (std::uint64_t a = 0; a < m; ++a) diag_[p.at(a)] = sdiag_[a];
    scatter(p, p, s_.data());
    // Qᵀ = I + Dᵀ and Q for the products.
    float* qt = this->qt(k);
    float* q = this->q(k);
    for (std::uint64_t a = 0; a < m; ++a)
      for (std::uint64_t c = 0; c < m; ++c) {
        const float x = dtk[a * m + c] + (a == c ? 1.0f : 0.0f);
        qt[a * m + c] = x;
        q[c * m + a] = x;
      }
    return r;
  }

  // The tile of W at the rows of group k1 and the columns of group k2: Q₁ᵀ·X·Q₂, each
  // product only where its group rotated; a tile of zeros stays as it is.
  void update_tile(std::uint64_t k1, std::uint64_t k2) {
    const Group& a = group_[k1];
    const Group& b = group_[k2];
    const std::uint64_t ma = a.size();
    const std::uint64_t mb = b.size();
    if (ma == 0 || mb == 0) return;
    const std::uint64_t len = ma * mb;
    std::span<float> x(x_.data(), len);
    std::span<float> t(t_.data(), len);
    gather(a, b, x.data());
    if (!any_nonzero(x)) return;
    if (active_[k1]) {
      std::fill(t.begin(), t.end(), 0.0f);
      gemm_accumulate(std::span<const float>(qt(k1), ma * ma), x, t, ma, mb, ma);
      std::swap(x, t);
    }
    if (active_[k2]) {
      std::fill(t.begin(), t.end(), 0.0f);
      gemm_accumulate(x, std::span<const float>(q(k2), mb * mb), t, ma, mb, mb);
      std::swap(x, t);
    }
    scatter(a, b, x.data());
  }

  // Vᵀ's rows of group k (V's columns): Vᵀ_P += Dᵀ·Vᵀ_P.
  void update_vectors(std::uint64_t k) {
    const Group& p = group_[k];
    const std::uint64_t m = p.size();
    const std::uint64_t ni = p.i1 - p.i0;
    const std::uint64_t nj = p.j1 - p.j0;
    std::span<float> x(vx_.data(), m * n_);
    std::memcpy(x.data(), vt_.data() + p.i0 * n_, ni * n_ * sizeof(float));
    std::memcpy(x.data() + ni * n_, vt_.data() + p.j0 * n_, nj * n_ * sizeof(float));
    gemm_accumulate(std::span<const float>(dt(k), ni * m), x, std::span(vt_.data() + p.i0 * n_, ni * n_), ni, n_,
                    m);
    if (nj > 0)
      gemm_accumulate(std::span<const float>(dt(k) + ni * m, nj * m), x,
                      std::span(vt_.data() + p.j0 * n_, nj * n_), nj, n_, m);
  }

  std::uint64_t n_;
  std::uint64_t ld_;
  JacobiThreshold rule_;
  std::uint64_t blocks_;
  std::uint64_t places_;              // blocks, one more when odd: an empty place
  std::vector<std::uint64_t> order_;  // the block at each place
  std::vector<float> w_;              // W, rows ld_ apart
  std::vector<double> diag_;          // W's diagonal
  std::vector<float> vt_;             // Vᵀ, n × n
  std::vector<Group> group_;          // this round's groups of indices
  std::vector<bool> active_;          // whether group k rotated this round
  std::vector<float> dt_, qt_, q_;    // Dᵀ, Qᵀ and Q of each group, (2·kBlock)² apart
  std::vector<float> s_;
  std::vector<double> sdiag_, work_;
  std::vector<float> scratch_;
  std::vector<float> x_, t_, vx_;
};

}  // namespace

JacobiPivot jacobi_select_pivot(std::span<const float> w, std::uint64_t n, float tol, float floor,
                                std::span<float> scratch) {
  return pivot_walk(w, n, n, {tol, floor}, scratch);
}

nusk::Result<void> jacobi_rotate_until_converged(std::span<float> w, std::uint64_t n, float tol,
                                                 std::uint64_t budget, std::span<float> v) {
  if (n < 2) return {};
  const float norm = jacobi_frobenius_norm(w.first(n * n));
  BlockedJacobi run(w, v, n, {tol, tol * norm});
  nusk::Result<void> outcome;
  std::uint64_t count = 0;
  // A sweep: the blocks' own entries, then the rounds between blocks.
  for (bool rotated = true; rotated;) {
    rotated = false;
    for (std::uint64_t r = 0; r <= run.cross_rounds(); ++r) {
      const PairSweep done = r == 0 ? run.block_round(budget - count) : run.cross_round(budget - count);
      count += done.rotations;
      rotated = rotated || done.rotations > 0;
      if (!done.budget_spent) continue;
      // The budget is spent: the largest pivot left, if any, is the error's residual.
      const JacobiPivot pivot = run.search();
      if (pivot.found)
        outcome = nusk::fail(nusk::ConvergenceError{budget, static_cast<double>(pivot.magnitude / norm),
                                                    static_cast<double>(tol)});
      rotated = false;
      break;
    }
  }
  run.store(w, v);
  return outcome;
}

}  // namespace nusk_ops::application::linalg::eigen
