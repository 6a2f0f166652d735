#include "nusk_ops/application/linalg/balance.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <tuple>
#include <utility>
#include <vector>

#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg {
namespace {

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

// ---- Sums along a row, in one fixed order on every path -------------------------

// The sixteen chains of a sum (chain l takes the entries j ≡ l mod 16), added l with
// l + 8, then l with l + 4, l + 2 and l + 1.
double combine16(const double* acc) {
  double s[8];
  for (int l = 0; l < 8; ++l) s[l] = acc[l] + acc[l + 8];
  for (int l = 0; l < 4; ++l) s[l] = s[l] + s[l + 4];
  for (int l = 0; l < 2; ++l) s[l] = s[l] + s[l + 2];
  return s[0] + s[1];
}

// Σ x[j]·w[j] over j < len in sixteen chains, each a rounded product then a rounded
// sum, the tail padded with zeros: the same bits on every path.
double dot_portable(const float* x, const double* w, std::uint64_t len) {
  double acc[16] = {};
  for (std::uint64_t j = 0; j < len; j += 16)
    for (std::uint64_t l = 0; l < 16; ++l) acc[l] += j + l < len ? static_cast<double>(x[j + l]) * w[j + l] : 0.0;
  return combine16(acc);
}

// Eight floats widened to doubles, by the zero-masking conversion: the plain one goes
// through an "undefined" vector that g++ 12 reports as maybe-uninitialised.
PAVIK_TARGET_AVX512 inline __m512d widen(const float* xs) {
  return _mm512_maskz_cvtps_pd(__mmask8(0xFF), _mm256_loadu_ps(xs));
}

PAVIK_TARGET_AVX512 double dot_avx512(const float* x, const double* w, std::uint64_t len) {
  __m512d lo = _mm512_setzero_pd();
  __m512d hi = _mm512_setzero_pd();
  const auto step = [&](const float* xs, const double* ws) PAVIK_TARGET_AVX512 {
    lo = _mm512_add_pd(lo, _mm512_mul_pd(widen(xs), _mm512_loadu_pd(ws)));
    hi = _mm512_add_pd(hi, _mm512_mul_pd(widen(xs + 8), _mm512_loadu_pd(ws + 8)));
  };
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) step(x + j, w + j);
  if (j < len) {
    float xt[16] = {};
    double wt[16] = {};
    std::copy(x + j, x + len, xt);
    std::copy(w + j, w + len, wt);
    step(xt, wt);
  }
  double acc[16];
  _mm512_storeu_pd(acc, lo);
  _mm512_storeu_pd(acc + 8, hi);
  return combine16(acc);
}

PAVIK_TARGET_AVX2_FMA double dot_avx2(const float* x, const double* w, std::uint64_t len) {
  __m256d acc4[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  const auto step = [&](const float* xs, const double* ws) PAVIK_TARGET_AVX2_FMA {
    for (int q = 0; q < 4; ++q)
      acc4[q] = _mm256_add_pd(acc4[q], _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(xs + 4 * q)), _mm256_loadu_pd(ws + 4 * q)));
  };
  std::uint64_t j = 0;
  for (; j + 16 <= len; j += 16) step(x + j, w + j);
  if (j < len) {
    float xt[16] = {};
    double wt[16] = {};
    std::copy(x + j, x + len, xt);
    std::copy(w + j, w + len, wt);
    step(xt, wt);
  }
  double acc[16];
  for (int q = 0; q < 4; ++q) _mm256_storeu_pd(acc + 4 * q, acc4[q]);
  return combine16(acc);
}

double dot(const float* x, const double* w, std::uint64_t len) {
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: return dot_avx512(x, w, len);
    case pavik_simd_core::SimdPath::avx2_fma: return dot_avx2(x, w, len);
    case pavik_simd_core::SimdPath::portable: break;
  }
  return dot_portable(x, w, len);
}

// ---- A block's off-diagonal magnitudes, along its rows and along its columns ------

// Side 0 holds row i of |A| as row i, side 1 column i of |A| (row i of |Aᵀ|). A block
// where more than one entry in eight is a non-zero keeps both as dense m × m arrays
// with a zero diagonal; a sparser one as lists of its non-zeros, ascending.
struct Side {
  std::vector<float> dense;
  std::vector<std::uint64_t> start;
  std::vector<std::uint32_t> index;
  std::vector<float> value;
};

struct Block {
  std::uint64_t m = 0;
  bool dense = false;
  std::uint64_t nonzeros = 0;
  std::vector<std::uint64_t> global;  // the index in the whole matrix of each local one
  Side side[2];

  // |a(i, j)| (side 0) or |a(j, i)| (side 1), for i ≠ j.
  float at(int k, std::uint64_t i, std::uint64_t j) const {
    const Side& s = side[k];
    if (dense) return s.dense[i * m + j];
    const auto first = s.index.begin() + static_cast<std::ptrdiff_t>(s.start[i]);
    const auto last = s.index.begin() + static_cast<std::ptrdiff_t>(s.start[i + 1]);
    const auto p = std::lower_bound(first, last, static_cast<std::uint32_t>(j));
    return p != last && *p == j ? s.value[static_cast<std::uint64_t>(p - s.index.begin())] : 0.0f;
  }
};

// The transpose of the m × m row-major t, by square tiles so both sides stay in cache.
std::vector<float> transposed(const std::vector<float>& t, std::uint64_t m) {
  constexpr std::uint64_t kTile = 32;
  std::vector<float> out(m * m);
  for (std::uint64_t i0 = 0; i0 < m; i0 += kTile)
    for (std::uint64_t j0 = 0; j0 < m; j0 += kTile)
      for (std::uint64_t i = i0; i < std::min(i0 + kTile, m); ++i)
        for (std::uint64_t j = j0; j < std::min(j0 + kTile, m); ++j) out[j * m + i] = t[i * m + j];
  return out;
}

// The block of the n × n row-major a at the indices `global`.
Block make_block(std::span<const float> a, std::uint64_t n, std::vector<std::uint64_t> global) {
  Block b;
  b.m = global.size();
  b.global = std::move(global);
  const std::uint64_t m = b.m;
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* row = a.data() + b.global[i] * n;
    for (std::uint64_t j = 0; j < m; ++j) b.nonzeros += (j != i && row[b.global[j]] != 0.0f) ? 1 : 0;
  }
  b.dense = b.nonzeros * 8 > m * m;
  if (b.dense) {
    std::vector<float>& rows = b.side[0].dense;
    rows.assign(m * m, 0.0f);
    for (std::uint64_t i = 0; i < m; ++i) {
      const float* row = a.data() + b.global[i] * n;
      for (std::uint64_t j = 0; j < m; ++j) rows[i * m + j] = j == i ? 0.0f : std::fabs(row[b.global[j]]);
    }
    b.side[1].dense = transposed(rows, m);
    return b;
  }
  Side& r = b.side[0];
  Side& c = b.side[1];
  r.start.assign(m + 1, 0);
  c.start.assign(m + 1, 0);
  r.index.reserve(b.nonzeros);
  r.value.reserve(b.nonzeros);
  for (std::uint64_t i = 0; i < m; ++i) {
    const float* row = a.data() + b.global[i] * n;
    for (std::uint64_t j = 0; j < m; ++j)
      if (j != i && row[b.global[j]] != 0.0f) {
        r.index.push_back(static_cast<std::uint32_t>(j));
        r.value.push_back(std::fabs(row[b.global[j]]));
        ++c.start[j + 1];
      }
    r.start[i + 1] = r.index.size();
  }
  for (std::uint64_t j = 0; j < m; ++j) c.start[j + 1] += c.start[j];
  c.index.resize(b.nonzeros);
  c.value.resize(b.nonzeros);
  std::vector<std::uint64_t> fill(c.start.begin(), c.start.end() - 1);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t p = r.start[i]; p < r.start[i + 1]; ++p) {
      const std::uint64_t q = fill[r.index[p]]++;
      c.index[q] = static_cast<std::uint32_t>(i);
      c.value[q] = r.value[p];
    }
  return b;
}

// ---- Weighted sums for exponents of any span --------------------------------------

// A term of the balanced block is t(i, j) = |a(i, j)|·2^(x_j − x_i). While the exponents
// lie within kWindow of their middle s, it is |a(i, j)|·up_j·down_i with up_j = 2^(x_j − s)
// and down_i = 2^(s − x_i), each inside 2^±kWindow: a row's products stay within
// 2^±(kWindow + 150) and its sum far below the f64 maximum. Wider apart (`wide`), each
// x_j is split into a whole part and a fraction, and every term is scaled by the
// difference of the whole parts on its own.
constexpr double kWindow = 800.0;

struct Weights {
  bool wide = false;
  double s = 0.0;
  std::vector<double> up, down;       // 2^(x_j − s), 2^(s − x_j); or 2^f_j, 2^−f_j when wide
  std::vector<std::int64_t> whole;    // ⌊x_j⌋ when wide
};

Weights weights_of(std::span<const double> x) {
  Weights w;
  const std::uint64_t m = x.size();
  w.up.resize(m);
  w.down.resize(m);
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  w.wide = *hi - *lo > 2.0 * kWindow;
  if (!w.wide) {
    w.s = 0.5 * (*lo + *hi);
    for (std::uint64_t j = 0; j < m; ++j) {
      w.up[j] = std::exp2(x[j] - w.s);
      w.down[j] = std::exp2(w.s - x[j]);
    }
    return w;
  }
  w.whole.resize(m);
  for (std::uint64_t j = 0; j < m; ++j) {
    const double whole = std::floor(x[j]);
    w.whole[j] = static_cast<std::int64_t>(whole);
    w.up[j] = std::exp2(x[j] - whole);
    w.down[j] = std::exp2(whole - x[j]);
  }
  return w;
}

// 2^d·v with d clamped far beyond the f64 range, so that the result is 0 or ±inf there.
double scaled(double v, std::int64_t d) {
  return std::ldexp(v, static_cast<int>(std::clamp<std::int64_t>(d, -2200, 2200)));
}

// The sum over row i of side k (σ = +1 for side 0, −1 for side 1) of
// s(i, j)·2^(σ(x_j − x_i))·v_j, before its factor for index i: that factor is down_i
// (side 0) or up_i (side 1), also when wide. `w` holds up (side 0) or down (side 1)
// times v, as `weighted` makes it.
double row_sum(const Block& b, const Weights& wt, int k, std::uint64_t i, const double* w) {
  const Side& s = b.side[k];
  if (!wt.wide) {
    if (b.dense) return dot(s.dense.data() + i * b.m, w, b.m);
    double acc = 0.0;
    for (std::uint64_t p = s.start[i]; p < s.start[i + 1]; ++p) acc += static_cast<double>(s.value[p]) * w[s.index[p]];
    return acc;
  }
  const std::int64_t sign = k == 0 ? 1 : -1;
  const std::int64_t own = wt.whole[i];
  double acc = 0.0;
  if (b.dense) {
    const float* row = s.dense.data() + i * b.m;
    for (std::uint64_t j = 0; j < b.m; ++j)
      if (row[j] != 0.0f) acc += scaled(static_cast<double>(row[j]) * w[j], sign * (wt.whole[j] - own));
    return acc;
  }
  for (std::uint64_t p = s.start[i]; p < s.start[i + 1]; ++p) {
    const std::uint32_t j = s.index[p];
    acc += scaled(static_cast<double>(s.value[p]) * w[j], sign * (wt.whole[j] - own));
  }
  return acc;
}

// The weights of side k times v (1 when v is empty).
void weighted(const Weights& wt, int k, std::span<const double> v, std::vector<double>& w) {
  const std::vector<double>& base = k == 0 ? wt.up : wt.down;
  w.resize(base.size());
  for (std::uint64_t j = 0; j < base.size(); ++j) w[j] = v.empty() ? base[j] : base[j] * v[j];
}

// out_i = Σ_j t(i, j)·v_j (side 0) or Σ_j t(j, i)·v_j (side 1).
void side_sums(const Block& b, const Weights& wt, int k, std::span<const double> v, std::vector<double>& scratch,
               std::vector<double>& out) {
  weighted(wt, k, v, scratch);
  const std::vector<double>& own = k == 0 ? wt.down : wt.up;
  out.resize(b.m);
  for (std::uint64_t i = 0; i < b.m; ++i) out[i] = row_sum(b, wt, k, i, scratch.data()) * own[i];
}

// The row and column sums of the balanced block's off-diagonal magnitudes, and their
// total, the quantity balancing minimises.
struct Sums {
  std::vector<double> r, c;
  double total = 0.0;
};

void sums_at(const Block& b, std::span<const double> x, std::vector<double>& scratch, Sums& out) {
  const Weights wt = weights_of(x);
  side_sums(b, wt, 0, {}, scratch, out.r);
  side_sums(b, wt, 1, {}, scratch, out.c);
  out.total = 0.0;
  for (double v : out.r) out.total += v;
}

double total_at(const Block& b, std::span<const double> x, std::vector<double>& scratch) {
  const Weights wt = weights_of(x);
  std::vector<double> r;
  side_sums(b, wt, 0, {}, scratch, r);
  double total = 0.0;
  for (double v : r) total += v;
  return total;
}

// One sweep of exact one-index steps: index i moved to the balance of its row and column,
// 2^(2x_i) = Σ_j |a(i, j)|·2^x_j / Σ_j |a(j, i)|·2^−x_j. Within the window a move is
// kept inside it; between the old place and the balance the sum still falls.
void one_index_sweep(const Block& b, std::vector<double>& x) {
  Weights wt = weights_of(x);
  const double lo = wt.s - kWindow;
  const double hi = wt.s + kWindow;
  for (std::uint64_t i = 0; i < b.m; ++i) {
    const double r = row_sum(b, wt, 0, i, wt.up.data());
    const double c = row_sum(b, wt, 1, i, wt.down.data());
    if (!(r > 0.0 && c > 0.0) || !std::isfinite(r) || !std::isfinite(c)) continue;
    if (!wt.wide) {
      x[i] = std::clamp(wt.s + 0.5 * std::log2(r / c), lo, hi);
      wt.up[i] = std::exp2(x[i] - wt.s);
      wt.down[i] = std::exp2(wt.s - x[i]);
    } else {
      x[i] = static_cast<double>(wt.whole[i]) + 0.5 * std::log2(r / c);
      const double whole = std::floor(x[i]);
      wt.whole[i] = static_cast<std::int64_t>(whole);
      wt.up[i] = std::exp2(x[i] - whole);
      wt.down[i] = std::exp2(whole - x[i]);
    }
  }
}

// ---- Spanning trees ---------------------------------------------------------------

// A spanning forest: `order` lists every index, each tree from its root (parent[root] is
// the root itself) in breadth-first order, so a parent always comes before its children.
struct Forest {
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> parent;
};

// The maximum spanning forest of the weights weight(i, j) = weight(j, i) ≥ 0 (0: no link),
// by Prim's method over dense rows: row(u, out) gives weight(u, v) for every v.
template <typename Row>
Forest dense_forest(std::uint64_t m, Row&& row) {
  Forest f;
  f.parent.assign(m, 0);
  std::vector<double> key(m, -1.0), w(m);
  std::vector<char> in(m, 0);
  std::vector<std::uint64_t> from(m, 0);
  std::vector<std::uint64_t> joined;  // in the order Prim takes them
  joined.reserve(m);
  for (std::uint64_t taken = 0; taken < m; ++taken) {
    std::uint64_t u = m;
    double best = 0.0;
    for (std::uint64_t v = 0; v < m; ++v)
      if (!in[v] && key[v] > best) {
        best = key[v];
        u = v;
      }
    if (u == m) {  // a new tree from the first index left
      for (u = 0; in[u]; ++u) {
      }
      from[u] = u;
    }
    in[u] = 1;
    f.parent[u] = from[u];
    joined.push_back(u);
    row(u, w);
    for (std::uint64_t v = 0; v < m; ++v)
      if (!in[v] && w[v] > key[v] && w[v] > 0.0) {
        key[v] = w[v];
        from[v] = u;
      }
  }
  // Prim's order already puts every parent before its children.
  f.order = std::move(joined);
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

// The maximum spanning forest of the links in both directions by |a(i, j)·a(j, i)|,
// which no diagonal similarity changes, and its exact balance: every link made
// symmetric in magnitude, each tree's root at 0.
std::vector<double> two_way_forest_exponents(const Block& b) {
  const std::uint64_t m = b.m;
  Forest f;
  if (b.dense) {
    f = dense_forest(m, [&](std::uint64_t u, std::vector<double>& w) {
      const float* r = b.side[0].dense.data() + u * m;
      const float* c = b.side[1].dense.data() + u * m;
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
      x[v] = x[p] + 0.5 * (std::log2(static_cast<double>(to)) - std::log2(static_cast<double>(back)));
    else
      x[v] = x[p];
  }
  return x;
}

// t(i, j) + t(j, i) at x, for one link.
double link_weight(const Block& b, std::span<const double> x, std::uint64_t i, std::uint64_t j) {
  return static_cast<double>(b.at(0, i, j)) * std::exp2(x[j] - x[i]) +
         static_cast<double>(b.at(0, j, i)) * std::exp2(x[i] - x[j]);
}

// The maximum spanning tree of the balanced block's links, t(i, j) + t(j, i).
Forest heaviest_tree(const Block& b, std::span<const double> x) {
  const std::uint64_t m = b.m;
  if (b.dense) {
    const Weights wt = weights_of(x);
    return dense_forest(m, [&](std::uint64_t u, std::vector<double>& w) {
      const float* r = b.side[0].dense.data() + u * m;
      const float* c = b.side[1].dense.data() + u * m;
      if (!wt.wide) {
        for (std::uint64_t v = 0; v < m; ++v)
          w[v] = static_cast<double>(r[v]) * wt.up[v] * wt.down[u] + static_cast<double>(c[v]) * wt.down[v] * wt.up[u];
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

// ---- Newton's method on the balanced sum ------------------------------------------

// The sum F(x) = Σ t(i, j) is convex in x, its gradient ln2·(c − r) and its Hessian
// ln2²·L, L the Laplacian of the links weighted by t(i, j) + t(j, i). Newton's step d
// solves L·d = (r − c)/ln2.
//
// Bounds: conjugate-gradient steps per Newton step (the tree is rebuilt when a solve
// took more than kRebuild), Newton steps, and passes over the non-zeros in all.
constexpr int kMaxSolve = 24;
constexpr int kRebuild = 6;
constexpr int kMaxNewton = 40;
constexpr int kMaxPasses = 100;
constexpr int kMaxHalvings = 30;
// Converged when a step moves no index by this much (the exponents are then rounded to
// whole ones); flat when the step could lower the sum by no more than this share of it.
constexpr double kStep = 1.0 / 16.0;
constexpr double kFlat = 0x1p-40;
constexpr double kLn2 = 0.69314718055994530942;

// The preconditioner: the tree's links with the Laplacian's full diagonal, a tree-shaped
// matrix solved exactly by elimination from the leaves.
struct TreeSolver {
  const Forest& tree;
  std::vector<double> link;  // weight of the link to the parent
  std::vector<double> diag;
  std::vector<double> d, y;

  void solve(std::span<const double> rhs, std::span<double> z) {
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
        z[v] = p == v ? 0.0 : z[p];  // a tree alone: singular at its root
        continue;
      }
      z[v] = (y[v] + (p == v ? 0.0 : link[v] * z[p])) / d[v];
    }
  }
};

double inner(std::span<const double> u, std::span<const double> v) {
  double acc = 0.0;
  for (std::uint64_t i = 0; i < u.size(); ++i) acc += u[i] * v[i];
  return acc;
}

std::vector<double> newton_balance(const Block& b) {
  const std::uint64_t m = b.m;
  std::vector<double> scratch;
  // Start from the balance of the two-way links' heaviest forest where that already
  // lowers the sum (a cycle of steep links), else from the block as given.
  std::vector<double> x(m, 0.0);
  int passes = 0;
  {
    std::vector<double> forest = two_way_forest_exponents(b);
    if (std::any_of(forest.begin(), forest.end(), [](double v) { return v != 0.0; })) {
      const double here = total_at(b, x, scratch);
      const double there = total_at(b, forest, scratch);
      passes += 1;
      if (there < here) x = std::move(forest);
    }
  }
  // Far from the balance, where a few entries outweigh all others, exact one-index steps
  // gain more than Newton's, which moves such an entry by about 1/ln2 binary orders.
  for (int s = 0; s < 2; ++s) one_index_sweep(b, x);
  passes += 2;

  Sums sums, trial;
  sums_at(b, x, scratch, sums);
  passes += 1;
  Forest tree;
  bool rebuild = true;
  std::vector<double> rhs(m), d(m), res(m), z(m), p(m), q(m), tp, tq, xt(m);
  for (int step = 0; step < kMaxNewton && passes < kMaxPasses; ++step) {
    if (rebuild) {
      tree = heaviest_tree(b, x);
      passes += 1;
    }
    TreeSolver pre{tree, std::vector<double>(m, 0.0), std::vector<double>(m), {}, {}};
    for (std::uint64_t v = 0; v < m; ++v) {
      pre.diag[v] = sums.r[v] + sums.c[v];
      if (tree.parent[v] != v) pre.link[v] = link_weight(b, x, v, tree.parent[v]);
      rhs[v] = (sums.r[v] - sums.c[v]) / kLn2;
    }
    // Conjugate gradients on L·d = rhs.
    std::fill(d.begin(), d.end(), 0.0);
    res = rhs;
    pre.solve(res, z);
    p = z;
    double rz = inner(res, z);
    const double target = 0x1p-7 * std::sqrt(inner(rhs, rhs));
    const Weights wt = weights_of(x);
    int k = 0;
    while (k < kMaxSolve) {
      // L·p = diag·p − Σ_j t(i, j)·p_j − Σ_j t(j, i)·p_j; p moved to its middle first,
      // which L does not see, so that the differences keep their digits.
      const auto [lo, hi] = std::minmax_element(p.begin(), p.end());
      const double mid = 0.5 * (*lo + *hi);
      for (double& v : p) v -= mid;
      side_sums(b, wt, 0, p, scratch, tp);
      side_sums(b, wt, 1, p, scratch, tq);
      ++k;
      ++passes;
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
    if (!(promise > kFlat * sums.total)) break;
    const auto [dlo, dhi] = std::minmax_element(d.begin(), d.end());
    const double reach = std::max(std::fabs(*dlo), std::fabs(*dhi));
    if (!std::isfinite(reach)) break;
    if (reach < kStep) {
      for (std::uint64_t v = 0; v < m; ++v) x[v] += d[v];
      break;
    }
    // Halved until the sum falls.
    double s = 1.0;
    bool taken = false;
    for (int h = 0; h <= kMaxHalvings && passes < kMaxPasses + kMaxHalvings; ++h, s *= 0.5) {
      for (std::uint64_t v = 0; v < m; ++v) xt[v] = x[v] + s * d[v];
      sums_at(b, xt, scratch, trial);
      ++passes;
      if (trial.total <= sums.total) {
        taken = true;
        break;
      }
    }
    if (!taken) break;
    x.swap(xt);
    std::swap(sums, trial);
    if (s * reach < kStep) break;
  }
  return x;
}

// ---- The strongly connected parts, and the trees that hang from them ---------------

// The strongly connected components of the pattern of the n × n a (off the diagonal),
// by Tarjan's method without recursion.
std::vector<std::vector<std::uint64_t>> strong_components(std::span<const float> a, std::uint64_t n) {
  constexpr std::uint64_t kUnseen = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> index(n, kUnseen), low(n, 0), next(n, 0), stack, calls;
  std::vector<char> on_stack(n, 0);
  std::vector<std::vector<std::uint64_t>> out;
  std::uint64_t counter = 0;
  for (std::uint64_t root = 0; root < n; ++root) {
    if (index[root] != kUnseen) continue;
    const auto open = [&](std::uint64_t v) {
      index[v] = low[v] = counter++;
      stack.push_back(v);
      on_stack[v] = 1;
      calls.push_back(v);
    };
    open(root);
    while (!calls.empty()) {
      const std::uint64_t v = calls.back();
      const float* row = a.data() + v * n;
      std::uint64_t& j = next[v];
      while (j < n && (j == v || row[j] == 0.0f || (index[j] != kUnseen && !on_stack[j]))) ++j;
      if (j < n) {
        const std::uint64_t w = j++;
        if (index[w] == kUnseen)
          open(w);
        else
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

// The links by which trees hang from the rest of a strongly connected block: pairs
// (leaf, its neighbour) in the order they were taken off, each leaf's only link in
// both directions (a strongly connected leaf has no other). `core` marks what remains:
// one index when the block is a tree.
struct Hanging {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> links;
  std::vector<char> core;
};

Hanging hanging_trees(const Block& b) {
  const std::uint64_t m = b.m;
  Hanging h;
  h.core.assign(m, 1);
  std::vector<std::uint64_t> degree(m, 0);
  const auto neighbours = [&](std::uint64_t i, auto&& visit) {
    if (b.dense) {
      const float* r = b.side[0].dense.data() + i * m;
      const float* c = b.side[1].dense.data() + i * m;
      for (std::uint64_t j = 0; j < m; ++j)
        if (r[j] != 0.0f || c[j] != 0.0f) visit(j);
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
  for (std::uint64_t i = 0; i < m; ++i) {
    neighbours(i, [&](std::uint64_t) { ++degree[i]; });
    if (degree[i] == 1) leaves.push_back(i);
  }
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

// The balance of one strongly connected block.
std::vector<double> component_balance(std::span<const float> a, std::uint64_t n, std::vector<std::uint64_t> part) {
  const Block b = make_block(a, n, std::move(part));
  const std::uint64_t m = b.m;
  const Hanging h = hanging_trees(b);
  std::vector<double> x(m, 0.0);
  std::vector<std::uint64_t> core;
  for (std::uint64_t i = 0; i < m; ++i)
    if (h.core[i]) core.push_back(i);
  if (core.size() >= 2) {
    std::vector<double> xc;
    if (core.size() == m) {
      xc = newton_balance(b);
    } else {
      std::vector<std::uint64_t> global(core.size());
      for (std::uint64_t p = 0; p < core.size(); ++p) global[p] = b.global[core[p]];
      xc = newton_balance(make_block(a, n, std::move(global)));
    }
    for (std::uint64_t p = 0; p < core.size(); ++p) x[core[p]] = xc[p];
  }
  // Each hanging link made symmetric, from the core outwards.
  for (auto it = h.links.rbegin(); it != h.links.rend(); ++it) {
    const auto [leaf, to] = *it;
    x[leaf] = x[to] + 0.5 * (std::log2(static_cast<double>(b.at(0, leaf, to))) -
                             std::log2(static_cast<double>(b.at(0, to, leaf))));
  }
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double mid = 0.5 * (*lo + *hi);
  for (double& v : x) v -= mid;
  return x;
}

}  // namespace

std::vector<std::int64_t> balancing_exponents(std::span<const float> a, std::uint64_t n) {
  std::vector<std::int64_t> e(n, 0);
  if (n < 2) return e;
  for (std::vector<std::uint64_t>& part : strong_components(a, n)) {
    if (part.size() < 2) continue;
    const std::vector<std::uint64_t> where = part;
    const std::vector<double> x = component_balance(a, n, std::move(part));
    for (std::uint64_t p = 0; p < where.size(); ++p) e[where[p]] = std::llround(x[p]);
  }
  return e;
}

}  // namespace nusk_ops::application::linalg
