/*
 * Reduces an upper Hessenberg matrix in place by deflating from the bottom of the diagonal
 * upwards. Each pass looks for a negligible subdiagonal entry, zeroes it, and then either retires
 * a finished 1×1 or 2×2 block or runs one sweep on the window that remains. A sweep turns two
 * shifts into a start vector and chases the resulting bulge down with reflectors of order 3, the
 * last of order 2. Left updates happen at once, while part of the right updates queue in the
 * shared context until a group is settled. The context is built once per run, so its buffers are
 * reused between sweeps.
 */
#include "nusk_ops/application/linalg/eigen/francis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"
#include "pavik_simd_core/tiling/reflect_rows.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

// Every deflation, start-row and convergence test of the iteration uses this unit.
constexpr float kEps = 0x1p-23f;
// Below this many columns the left update works column by column.
constexpr std::uint64_t kWideLeftUpdate = 32;
// Reflectors per group whose right updates above the group and on Q are made together.
constexpr std::size_t kReflectorGroup = 32;

struct Window {
  std::uint64_t lo;
  std::uint64_t hi;
};

// Neighbouring subdiagonal magnitudes of H[k][k−1] inside the whole matrix.
float neighbour_sum(std::span<const float> h, std::uint64_t n, std::uint64_t k) {
  // A neighbour across the edge of a settled window was set to exactly zero when it deflated, so
  // it adds nothing to the sum.
  const float t1 = k >= 2 ? std::fabs(h[(k - 1) * n + k - 2]) : 0.0f;
  const float t2 = k + 1 < n ? std::fabs(h[(k + 1) * n + k]) : 0.0f;
  return t1 + t2;
}

// Q is held transposed (`qt`) during the iteration, so that its right updates run along rows.
nusk::Result<void> iterate(std::span<float> h, std::span<float> qt, std::uint64_t n) {
  BulgeContext context = bulge_context(n);
  // Computed once from the incoming H: the sweeps are orthogonal similarities, which keep the
  // overall size of the matrix.
  const float floor = deflation_floor(h, n);
  const std::uint64_t limit = qr_iteration_limit(n);
  // One past the last row still active; rows from here on belong to finished blocks.
  std::uint64_t end = n;
  for (;;) {
    const std::uint64_t hi = end - 1;
    std::uint64_t sweeps = 0;
    for (;;) {
      std::uint64_t lo = 0;
      // Scanning upwards stops at the lowest negligible entry, so [lo, hi] is the trailing block
      // with no split inside it; lo stays 0 if none is found. The exact zero matters, because
      // block_eigenvalues recognises a 2×2 block by a nonzero subdiagonal.
      for (std::uint64_t k = hi; k >= 1; --k) {
        if (hessenberg_deflation_test(h, n, k, kEps, floor, sweeps >= 20)) {
          h[k * n + k - 1] = 0.0f;
          lo = k;
          break;
        }
      }
      if (lo == hi) {  // a 1×1 block split off
        if (end == 1) return {};
        end = hi;
        break;
      }
      if (lo + 1 == hi) {  // a 2×2 block split off
        if (lo == 0) return {};
        end = lo;
        break;
      }
      ++sweeps;
      // The count restarts only when a block leaves the bottom; a split higher up merely raises
      // lo. For n = 3 the limit is 300, so the 301st attempt fails.
      if (sweeps > limit) {
        return nusk::fail(nusk::ConvergenceError{limit, static_cast<double>(francis_residual(h, n, lo, hi)),
                                                 static_cast<double>(kEps)});
      }
      // Multiples of 20 are tested first because they are also multiples of 10: sweeps 10, 30, 50
      // take the top shift and 20, 40, 60 the bottom one. The unusual shifts break cycles in which
      // the standard ones make no progress.
      const ShiftKind kind = sweeps % 20 == 0   ? ShiftKind::exceptional_bottom
                             : sweeps % 10 == 0 ? ShiftKind::exceptional_top
                                                : ShiftKind::standard;
      francis_double_shift_sweep(h, qt, lo, hi, n, kind, context);
    }
  }
}

// The right update of one reflector on rows r0 … r1 (inclusive) of a row-major matrix
// with n columns, columns k … k+order−1.
void apply_bulge_right(std::span<float> a, const BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                       std::uint64_t r0, std::uint64_t r1) {
  const float v0 = 1.0f;
  for (std::uint64_t j = r0; j <= r1; ++j) {
    float* row = a.data() + j * n + k;
    float p = (0.0f + v0 * row[0]) + g.v1 * row[1];
    if (g.order == 3) p = p + g.v2 * row[2];
    p = p * g.tau;
    row[0] = row[0] - v0 * p;
    row[1] = row[1] - g.v1 * p;
    if (g.order == 3) row[2] = row[2] - g.v2 * p;
  }
}

using pavik_simd_core::tiling::reflect_rows;

// Pays the right updates a group of reflectors still owes: to rows r0 … k0−1 of H (no
// other update of the group touches them, so the order per element is unchanged) and
// to Q, held transposed. H's block goes through a transposed copy so that both run
// along rows.
void settle_right_updates(std::span<float> h, std::span<float> qt, std::uint64_t n, std::uint64_t r0,
                          std::uint64_t k0, std::span<const PendingReflector> chain, std::vector<float>& buffer) {
  if (chain.empty()) return;
  // The positions in the chain increase and only the final reflector of a sweep has order 2, so
  // the last entry reaches furthest right.
  const std::uint64_t c1 = chain.back().k + chain.back().g.order;  // one past the last column touched
  if (r0 < k0) {
    const std::uint64_t rows = k0 - r0;
    const std::uint64_t cols = c1 - k0;
    buffer.resize(rows * cols);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c) buffer[c * rows + r] = h[(r0 + r) * n + k0 + c];
    // Row 0 of the buffer stands for column k0 of H. That index is passed along because the chain
    // stores absolute positions.
    reflect_rows(buffer.data(), rows, k0, rows, chain);
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c) h[(r0 + r) * n + k0 + c] = buffer[c * rows + r];
  }
  if (!qt.empty()) reflect_rows(qt.data() + chain.front().k * n, n, chain.front().k, n, chain);
}

// Its own inverse, which lets francis_qr_with_q use it both to enter and to leave the transposed
// layout.
void transpose_square(std::span<float> a, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j) std::swap(a[i * n + j], a[j * n + i]);
}

}  // namespace

std::uint64_t qr_iteration_limit(std::uint64_t n) { return 30 * std::max<std::uint64_t>(n, 10); }

float deflation_floor(std::span<const float> h, std::uint64_t n) {
  const MachineConstants& c = machine_constants();
  float mu = 0.0f;
  for (float v : h.first(n * n)) {
    const float a = std::fabs(v);
    if (a > mu) mu = a;  // NaN never compares greater
  }
  if (mu == 0.0f || !std::isfinite(mu)) return c.safmin;
  const std::int32_t e = float_exponent(mu);
  const auto l = static_cast<std::int32_t>(ceil_log2(n));
  // The cap keeps the floor small beside the matrix however large n is: with e = 0 and n = 8, L is
  // 3 and the relative part is at most 2^-26.
  const float relative = std::min(std::ldexp(c.low, l), kEps);
  return std::max(c.safmin, std::ldexp(relative, e - l));
}

float hessenberg_local_sum(std::span<const float> h, std::uint64_t n, std::uint64_t k) {
  return (std::fabs(h[k * n + k]) + std::fabs(h[(k - 1) * n + k - 1])) + neighbour_sum(h, n, k);
}

bool hessenberg_deflation_test(std::span<const float> h, std::uint64_t n, std::uint64_t k, float eps,
                               float floor, bool loose) {
  const float sub = std::fabs(h[k * n + k - 1]);
  if (std::isnan(sub)) return false;
  if (sub <= floor) return true;
  if (loose) return sub <= eps * hessenberg_local_sum(h, n, k);
  const float hkk = h[k * n + k];
  const float hpp = h[(k - 1) * n + k - 1];
  float tst = std::fabs(hpp) + std::fabs(hkk);
  // With both diagonal entries zero the neighbours supply the scale; if they are zero too, the
  // next test keeps the entry.
  if (tst == 0.0f) tst = neighbour_sum(h, n, k);
  if (sub > eps * tst) return false;
  const float sup = std::fabs(h[(k - 1) * n + k]);
  const float ab = std::max(sub, sup);
  const float ba = std::min(sub, sup);
  const float diag = std::fabs(hkk);
  const float gap = std::fabs(hpp - hkk);
  const float aa = std::max(diag, gap);
  const float bb = std::min(diag, gap);
  const float s = aa + ab;
  // Compares sub·sup with eps·|hkk|·|hpp − hkk|, both divided by s so that the products cannot
  // overflow; s is positive because sub exceeds the floor. Take hpp = 3, hkk = 1, sub = 2^-23 and
  // a tiny floor: sup = 1 gives 2^-23/3 against 2^-23·2/3 and deflates, while sup = 4 gives
  // 2^-23·2/3 against 2^-23/3 and does not.
  return ba * (ab / s) <= std::max(floor, eps * (bb * (aa / s)));
}

float francis_residual(std::span<const float> h, std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
  float best = std::numeric_limits<float>::infinity();
  for (std::uint64_t k = lo + 1; k <= hi; ++k) {
    // A 0/0 quotient is NaN, fails the comparison and is skipped, so the result stays +∞ if no
    // quotient is usable.
    const float r = std::fabs(h[k * n + k - 1]) / hessenberg_local_sum(h, n, k);
    if (r < best) best = r;
  }
  return best;
}

FrancisShifts francis_shifts(std::span<const float> h, std::uint64_t n, std::uint64_t lo, std::uint64_t hi,
                             ShiftKind kind) {
  auto at = [&](std::uint64_t r, std::uint64_t c) { return h[r * n + c]; };
  float h11, h12, h21, h22;
  switch (kind) {
    case ShiftKind::standard:
      h11 = at(hi - 1, hi - 1);
      h12 = at(hi - 1, hi);
      h21 = at(hi, hi - 1);
      h22 = at(hi, hi);
      break;
    case ShiftKind::exceptional_top: {
      const float s = std::fabs(at(lo + 1, lo)) + std::fabs(at(lo + 2, lo + 1));
      // This artificial block always yields a complex pair when s > 0: real part corner + 0.75·s,
      // imaginary parts ±√0.4375·s. A corner of 1 with s = 2 gives about 2.5 ± 1.32i.
      h11 = 0.75f * s + at(lo, lo);
      h12 = -0.4375f * s;
      h21 = s;
      h22 = h11;
      break;
    }
    case ShiftKind::exceptional_bottom:
    default: {
      const float s = std::fabs(at(hi - 1, hi - 2)) + std::fabs(at(hi, hi - 1));
      h11 = 0.75f * s + at(hi, hi);
      h12 = -0.4375f * s;
      h21 = s;
      h22 = h11;
      break;
    }
  }
  const float s = ((std::fabs(h11) + std::fabs(h12)) + std::fabs(h21)) + std::fabs(h22);
  if (s == 0.0f) return {};
  h11 = h11 / s;
  h12 = h12 / s;
  h21 = h21 / s;
  h22 = h22 / s;
  const float tr = (h11 + h22) * 0.5f;
  // Determinant of the block minus tr·I, so the eigenvalues are tr ± √(−det) and a negative value
  // means two real ones. For [4 2; 1 3], s = 10, tr = 0.35 and det = −0.0225, giving 0.5 and 0.2;
  // 0.2 is nearer to h22 = 0.3, so the shift is 2 after scaling back.
  const float det = (h22 - tr) * (h11 - tr) - h21 * h12;
  const float d = std::sqrt(std::fabs(det));
  if (det >= 0.0f) {
    const float re = tr * s;
    const float im = d * s;
    return {re, im, re, -im};
  }
  // Two real eigenvalues: the one closer to h22, used twice.
  const float rho = std::fabs((tr + d) - h22) <= std::fabs((tr - d) - h22) ? tr + d : tr - d;
  return {rho * s, 0.0f, rho * s, 0.0f};
}

BulgeVector bulge_start_vector(std::span<const float> h, std::uint64_t n, std::uint64_t m,
                               const FrancisShifts& sh) {
  const float hmm = h[m * n + m];
  const float h21 = h[(m + 1) * n + m];
  // Dividing one factor of each product by s guards against overflow and changes only the length
  // of the vector, not its direction. The shifts are equal reals or a conjugate pair, so the
  // column is real.
  const float s = (std::fabs(hmm - sh.re2) + std::fabs(sh.im2)) + std::fabs(h21);
  const float h21s = h21 / s;
  BulgeVector v;
  v.v0 = (h21s * h[m * n + m + 1] + (hmm - sh.re1) * ((hmm - sh.re2) / s)) - sh.im1 * (sh.im2 / s);
  v.v1 = h21s * (((hmm + h[(m + 1) * n + m + 1]) - sh.re1) - sh.re2);
  v.v2 = h21s * h[(m + 2) * n + m + 1];
  const float s2 = (std::fabs(v.v0) + std::fabs(v.v1)) + std::fabs(v.v2);
  if (s2 > 0.0f) {
    v.v0 = v.v0 / s2;
    v.v1 = v.v1 / s2;
    v.v2 = v.v2 / s2;
  }
  return v;
}

std::optional<BulgeReflector> bulge_reflector_generate(const BulgeVector& x, std::uint32_t order, float small,
                                                       float big) {
  const bool three = order == 3;
  // Returning here also keeps a zero vector away from the divisions below.
  if (x.v1 == 0.0f && (!three || x.v2 == 0.0f)) return std::nullopt;
  float f = std::max(std::fabs(x.v0), std::fabs(x.v1));
  if (three) f = std::max(f, std::fabs(x.v2));
  const std::int32_t g = (f != 0.0f && std::isfinite(f) && (f < small || f > big)) ? float_exponent(f) : 0;
  const float y0 = std::ldexp(x.v0, -g);
  const float y1 = std::ldexp(x.v1, -g);
  const float y2 = three ? std::ldexp(x.v2, -g) : 0.0f;
  float sq = y1 * y1 + y0 * y0;
  if (three) sq = sq + y2 * y2;
  const float root = std::sqrt(sq);
  // Taking the sign opposite to y0 makes y0 − beta_s add magnitudes, so nothing cancels. For x =
  // (3, 4) of order 2: beta = −5, v1 = 4/8 = 0.5, tau = 8/5 = 1.6.
  const float beta_s = y0 >= 0.0f ? -root : root;
  BulgeReflector r;
  r.order = order;
  r.v1 = y1 / (y0 - beta_s);
  r.v2 = three ? y2 / (y0 - beta_s) : 0.0f;
  r.tau = (beta_s - y0) / beta_s;
  // Only beta carries the scale of x; v1, v2 and tau are ratios and need no correction.
  r.beta = std::ldexp(beta_s, g);
  return r;
}

BulgeContext bulge_context(std::uint64_t n) {
  const MachineConstants& c = machine_constants();
  BulgeContext ctx;
  ctx.workspace = SmallVec<float, 128>(std::max<std::uint64_t>(n, 128));
  ctx.small = std::sqrt(c.safmin) * (1.0f + c.eps);
  // Values up to this bound have squares below maxf/4, so the sum of three stays finite.
  ctx.big = std::sqrt(std::ldexp(c.maxf, -2)) * (1.0f - c.eps);
  return ctx;
}

void apply_bulge_reflector(std::span<float> h, const BulgeReflector& g, std::uint64_t k, std::uint64_t n,
                           std::uint64_t c0, std::uint64_t c1, std::span<float> workspace) {
  if (c1 < c0) return;
  const std::uint64_t width = c1 - c0 + 1;
  const float v[3] = {1.0f, g.v1, g.v2};
  const std::uint64_t r = g.order;
  if (width < kWideLeftUpdate) {
    for (std::uint64_t j = c0; j <= c1; ++j) {
      float* col = h.data() + k * n + j;
      // The sum starts from 0.0f just as the zero-filled accumulator of the wide path does.
      float p = (0.0f + v[0] * col[0]) + v[1] * col[n];
      if (r == 3) p = p + v[2] * col[2 * n];
      p = p * g.tau;
      col[0] = col[0] - v[0] * p;
      col[n] = col[n] - p * v[1];
      if (r == 3) col[2 * n] = col[2 * n] - p * v[2];
    }
    return;
  }
  DRAVENT_INVARIANT(workspace.size() >= width);
  const std::span<float> w = workspace.first(width);
  std::fill(w.begin(), w.end(), 0.0f);
  // All the rows must be summed into w before the last loop changes any of them.
  for (std::uint64_t t = 0; t < r; ++t) domain::scalar::axpy_slice(v[t], h.subspan((k + t) * n + c0, width), w);
  for (float& x : w) x = x * g.tau;
  for (std::uint64_t t = 0; t < r; ++t) domain::scalar::axpy_slice(-v[t], w, h.subspan((k + t) * n + c0, width));
}

void francis_double_shift_sweep(std::span<float> h, std::span<float> qt, std::uint64_t lo, std::uint64_t hi,
                                std::uint64_t n, ShiftKind kind, BulgeContext& context) {
  const bool with_q = !qt.empty();
  // Without Q only the eigenvalues matter, so the coupling between the window and the rest of H is
  // left stale.
  const std::uint64_t first_row = with_q ? 0 : lo;
  const std::uint64_t last_col = with_q ? n - 1 : hi;
  const FrancisShifts shifts = francis_shifts(h, n, lo, hi, kind);

  // Start where the bulge's first column makes H[m][m−1] negligible, or at lo.
  std::uint64_t m = hi - 2;
  BulgeVector x = bulge_start_vector(h, n, m, shifts);
  for (; m > lo; --m) {
    // Starting at m > lo spills H[m][m−1] into the two rows below it in proportion to v1 and v2;
    // the start is accepted once that spill is negligible beside the diagonal.
    const float lhs = (std::fabs(x.v1) + std::fabs(x.v2)) * std::fabs(h[m * n + m - 1]);
    const float diag =
        (std::fabs(h[(m - 1) * n + m - 1]) + std::fabs(h[m * n + m])) + std::fabs(h[(m + 1) * n + m + 1]);
    if (lhs <= (kEps * std::fabs(x.v0)) * diag) break;
    x = bulge_start_vector(h, n, m - 1, shifts);
  }

  // The reflectors go in groups starting at row k0. Inside a group every update of rows
  // k0 and below is made at once; the right updates of the rows above and of Q wait for
  // the end of the group and are then made row by row, reflectors in order.
  std::vector<PendingReflector>& chain = context.chain;
  chain.clear();
  std::uint64_t k0 = m;
  for (std::uint64_t k = m; k + 1 <= hi; ++k) {
    const std::uint32_t order = k + 1 < hi ? 3 : 2;
    if (k > m) {
      // After the first step the vector to reduce is the bulge itself, in column k−1.
      x.v0 = h[k * n + k - 1];
      x.v1 = h[(k + 1) * n + k - 1];
      x.v2 = k + 2 <= hi ? h[(k + 2) * n + k - 1] : 0.0f;
    }
    const auto g = bulge_reflector_generate(x, order, context.small, context.big);
    if (!g) continue;
    if (k > m) {
      // The left update below starts at column k, so column k−1 receives its known result here,
      // with exact zeros.
      h[k * n + k - 1] = g->beta;
      h[(k + 1) * n + k - 1] = 0.0f;
      if (order == 3) h[(k + 2) * n + k - 1] = 0.0f;
    } else if (m > lo) {
      // The reflector maps (h, 0, 0) to a first component (1 − tau)·h; the other two are the spill
      // already judged negligible, and are dropped.
      h[k * n + k - 1] = (1.0f - g->tau) * h[k * n + k - 1];
    }
    apply_bulge_reflector(h, *g, k, n, k, last_col, context.workspace.span());
    // Row k+order must be included: it gains the fill that the next step reads as its bulge.
    apply_bulge_right(h, *g, k, n, std::max(first_row, k0), std::min(k + order, hi));
    chain.push_back({k, *g});
    if (chain.size() == kReflectorGroup) {
      settle_right_updates(h, qt, n, first_row, k0, chain, context.buffer);
      chain.clear();
      // Later left updates touch only rows from k+1 down, so the rows above can wait for the next
      // settlement.
      k0 = k + 1;
    }
  }
  settle_right_updates(h, qt, n, first_row, k0, chain, context.buffer);
}

nusk::Result<void> francis_qr_values(std::span<float> h, std::uint64_t n) {
  // Such a matrix is already a single finished block, and the loop needs at least one row.
  if (n < 3) return {};
  DRAVENT_INVARIANT(h.size() >= n * n);
  return iterate(h, {}, n);
}

nusk::Result<void> francis_qr_with_q(std::span<float> h, std::span<float> q, std::uint64_t n) {
  if (n < 3) return {};
  DRAVENT_INVARIANT(h.size() >= n * n);
  DRAVENT_INVARIANT(q.size() >= n * n);
  transpose_square(q, n);
  auto outcome = iterate(h, q.first(n * n), n);
  // Runs after a failure too, so the caller gets Q back in its own layout.
  transpose_square(q, n);
  return outcome;
}

}  // namespace nusk_ops::application::linalg::eigen
