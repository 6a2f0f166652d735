#include "nusk_ops/application/linalg/balance.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <vector>

#include "nusk_ops/application/linalg/pairwise_sum.hpp"

namespace nusk_ops::application::linalg {
namespace {

// Bounds on the factors and on the norms they move: 2^-102 keeps eps·x normal for the
// norms the iteration compares, and 2^102 its mirror. The cumulative factor of one index
// may use the whole normal range, 2^±126: a graded matrix whose balance needs more is
// balanced only as far as that, and its eigenvalues are not accurate.
constexpr float kSmall = 0x1p-102f;
constexpr float kLarge = 0x1p102f;
constexpr float kSmallTotal = 0x1p-126f;
constexpr float kLargeTotal = 0x1p126f;
// A step is taken only when it lowers c + r below this fraction of its old value.
constexpr float kGain = 0.95f;
// Each taken step lowers the off-diagonal 1-norm by 5% of its index's share and the
// factors are bounded, so the sweeps end on their own, when one rescales no index. On a
// graded chain the scale travels one index per sweep, so the count of sweeps can grow
// with n; this cap lies far beyond that and only bounds the work on pathological input.
constexpr int kMaxSweeps = 1 << 16;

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

// Σ |x[j]| over j ≠ skip, in the shared pairwise order, and the largest of them.
struct OffDiagonal {
  float sum;
  float max;
};
OffDiagonal off_diagonal(const float* x, std::uint64_t n, std::uint64_t skip) {
  const float sum = pairwise_sum(n, [&](std::uint64_t j) { return j == skip ? 0.0f : std::fabs(x[j]); });
  float max = 0.0f;
  for (std::uint64_t j = 0; j < n; ++j) max = std::max(max, j == skip ? 0.0f : std::fabs(x[j]));
  return {sum, max};
}

// sum[j] += |x[j]| and max[j] = max(max[j], |x[j]|) for j < count.
void accumulate_magnitudes(const float* __restrict x, float* __restrict sum, float* __restrict max,
                           std::uint64_t count) {
  for (std::uint64_t j = 0; j < count; ++j) {
    const float m = std::fabs(x[j]);
    sum[j] = sum[j] + m;
    max[j] = std::max(max[j], m);
  }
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

bool balance_pow2(std::span<float> a, std::uint64_t n) {
  if (n < 2) return false;
  // Until a sweep takes its first step, every index's norms are those of the matrix as
  // the sweep found it: one pass along the rows gathers them all (the column sums in
  // the same pairwise order as a sum down each column). After a step, the indices that
  // follow read their column as a row of the transpose t, made at the first step and
  // kept in step with a; a step writes one row and one strided column of each.
  std::vector<float> t;
  std::vector<float> col_sum(n), col_max(n), row_sum(n), row_max(n), scratch;
  std::vector<float> total(n, 1.0f);  // the factor applied to each index so far
  bool changed = false;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    std::fill(col_sum.begin(), col_sum.end(), 0.0f);
    std::fill(col_max.begin(), col_max.end(), 0.0f);
    pairwise_rows(n, col_sum, scratch, [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
      for (std::uint64_t i = r0; i < r1; ++i) {
        // The diagonal adds nothing: the row on either side of it, each a loop the
        // compiler vectorises.
        const float* row = a.data() + i * n;
        accumulate_magnitudes(row, acc.data(), col_max.data(), i);
        accumulate_magnitudes(row + i + 1, acc.data() + i + 1, col_max.data() + i + 1, n - i - 1);
      }
    });
    for (std::uint64_t i = 0; i < n; ++i) {
      const OffDiagonal row = off_diagonal(a.data() + i * n, n, i);
      row_sum[i] = row.sum;
      row_max[i] = row.max;
    }
    bool moved = false;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Off-diagonal 1-norms of column i (c) and row i (r), and their largest entries.
      OffDiagonal col{col_sum[i], col_max[i]};
      OffDiagonal row{row_sum[i], row_max[i]};
      if (moved) {
        col = off_diagonal(t.data() + i * n, n, i);
        row = off_diagonal(a.data() + i * n, n, i);
      }
      float c = col.sum;
      float r = row.sum;
      if (c == 0.0f || r == 0.0f) continue;  // isolated: no similarity of this index helps
      float ca = col.max;
      float ra = row.max;
      const float s = c + r;
      float f = 1.0f;
      float g = r / 2.0f;
      while (c < g && std::max({f, c, ca}) < kLarge && std::min({r, g, ra}) > kSmall) {
        f *= 2.0f;
        c *= 2.0f;
        ca *= 2.0f;
        r /= 2.0f;
        g /= 2.0f;
        ra /= 2.0f;
      }
      g = c / 2.0f;
      while (g >= r && std::max(r, ra) < kLarge && std::min({f, c, g, ca}) > kSmall) {
        f /= 2.0f;
        c /= 2.0f;
        g /= 2.0f;
        ca /= 2.0f;
        r *= 2.0f;
        ra *= 2.0f;
      }
      if (c + r >= kGain * s) continue;
      if (f < 1.0f && total[i] < 1.0f && f * total[i] <= kSmallTotal) continue;
      if (f > 1.0f && total[i] > 1.0f && total[i] >= kLargeTotal / f) continue;
      total[i] *= f;
      if (t.empty()) t = transposed(a, n);
      const float inv = 1.0f / f;  // exact: f is a power of two within 2^±102
      float* a_row = a.data() + i * n;
      float* t_row = t.data() + i * n;
      for (std::uint64_t j = 0; j < n; ++j)
        if (j != i) {
          a_row[j] *= inv;
          t_row[j] *= f;
          a[j * n + i] *= f;
          t[j * n + i] *= inv;
        }
      moved = true;
      changed = true;
    }
    // Sweeping on after a sweep that gained little matters: on a chain the late sweeps
    // each gain little but together resolve the small eigenvalues.
    if (!moved) break;
  }
  return changed;
}

}  // namespace nusk_ops::application::linalg
