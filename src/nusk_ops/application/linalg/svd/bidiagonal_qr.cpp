/*
 * Diagonalizes an upper-bidiagonal f32 matrix in place, with or without its singular vectors. Both
 * drivers hand their bands to iterate, which works from the bottom row up: it splits off the
 * lowest block at negligible superdiagonal entries, solves two-row blocks directly, and runs one
 * chase or QR sweep per turn on longer ones. The bands d and e are the whole state between turns,
 * beside the last block and its direction. Constants and deflation threshold are fixed before the
 * first rotation. Vector rows only receive the rotations and never feed back into d or e.
 */
#include "nusk_ops/application/linalg/svd/bidiagonal_qr.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/rotation.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

constexpr float kEps = 0x1p-23f;
constexpr std::uint64_t kMinimumSweepBudget = 4000;
constexpr std::uint64_t kSweepsPerSquaredOrder = 6;
constexpr const char* kNoConvergence = "bidiagonal SVD QR failed to converge";

// Stops unless start < end and d, e reach row end of the block.
void require_block(std::size_t d_len, std::size_t e_len, std::uint64_t start, std::uint64_t end) {
  // The row end is inclusive, so d must hold end + 1 values, while e needs only end, its last
  // entry read being e[end - 1].
  if (start >= end) base::stop("invariant: an oriented block has at least two rows");
  if (end >= d_len || end > e_len) base::stop("invariant: the bands reach the block");
}

// A zero row length marks an absent accumulator, so U and V can be carried independently of each
// other.
void rotate_u(const SingularVectorRows& rows, std::uint64_t p, std::uint64_t q, float c, float s) {
  if (rows.u_row_len != 0) rotate_rows(rows.u_rows, rows.u_row_len, p, q, c, s);
}

void rotate_v(const SingularVectorRows& rows, std::uint64_t p, std::uint64_t q, float c, float s) {
  if (rows.v_row_len != 0) rotate_rows(rows.v_rows, rows.v_row_len, p, q, c, s);
}

// One step of the μ recurrence that estimates the smallest singular value. A sum past
// the f32 range is taken at half scale (the ratio is the same), so bands near the top
// of the range do not collapse μ, and with it every threshold built on it, to zero.
float mu_step(float mu, float e, float d) {
  const float den = std::fabs(e) + mu;
  // With mu and |e| both 2^127 the sum overflows, but the halves give 2^126 / 2^127 = 0.5, the
  // true ratio.
  if (std::isinf(den) && std::isfinite(e) && std::isfinite(mu))
    return ((mu * 0.5f) / (std::fabs(e) * 0.5f + mu * 0.5f)) * std::fabs(d);
  return (mu / den) * std::fabs(d);
}

// The smallest μ met walking the block in its direction, the starting value included.
float block_min_mu(const OrientedBlock& b, ChaseDirection dir) {
  if (dir == ChaseDirection::Down) {
    float mu = std::fabs(b.d[b.start]);
    float smin = mu;
    // Each step shrinks |d[i + 1]| by mu / (mu + |e[i]|). For d = (4, 2) and e = 4, mu goes from 4
    // to 4/8 · 2 = 1, so the result is 1, below both diagonal entries.
    for (std::uint64_t i = b.start; i < b.end; ++i) {
      mu = mu_step(mu, b.e[i], b.d[i + 1]);
      if (mu < smin) smin = mu;
    }
    return smin;
  }
  // Upward, e[i] joins row i + 1 to row i, so it is paired with d[i] instead of d[i + 1].
  float mu = std::fabs(b.d[b.end]);
  float smin = mu;
  for (std::uint64_t i = b.end; i-- > b.start;) {
    mu = mu_step(mu, b.e[i], b.d[i]);
    if (mu < smin) smin = mu;
  }
  return smin;
}

bool zero_shift_test(const DeflationThreshold& t, const OrientedBlock& b, ChaseDirection dir) {
  const float smax = block_max_magnitude(b);
  // An all-zero block would make the ratio below 0/0.
  if (smax == 0.0f) return false;
  const float sminl = block_min_mu(b, dir);
  // With the tolerance 10·2^-23 the left side is 2^-23, so a zero shift is chosen once sminl /
  // smax is at most about 1/(10·size): 1/1000 for order 100. The size is the order of the whole
  // matrix, not of the block.
  const float left = std::max(kEps, t.tolerance / 100.0f);
  return left >= (sminl / smax) * (t.tolerance * static_cast<float>(t.size));
}

// The shifted sweep's starting pair, or nothing when the shift is negligible against
// the anchor's square (the sweep then uses a zero shift). The shift is the eigenvalue,
// nearer to c, of the 2 × 2 [[a, b], [b, c]] taken from the block's far end (BᵀB for a
// downward sweep, B·Bᵀ for an upward one); `anchor` and `anchor_e` start the sweep.
// All six values are moved by one power of two when they leave the safe range.
struct ShiftInputs {
  float d_near, d_far, e_near, e_far;  // c = e_near² + d_near², a = e_far² + d_far², b = d_far·e_near
  float anchor, anchor_e;
};

std::optional<std::array<float, 2>> shift_start(ShiftInputs in, const BidiagonalQrConstants& k) {
  // The pointers lead into the by-value copy, so scaling through them leaves the caller's bands
  // alone.
  std::array<float*, 6> values{&in.d_near, &in.d_far, &in.e_near, &in.e_far, &in.anchor, &in.anchor_e};
  float big = 0.0f;
  for (float* v : values)
    if (std::fabs(*v) > big) big = std::fabs(*v);
  int p = 0;
  // Dividing by 2^p brings the largest magnitude into [1, 2): 1.5·2^100 gives p = 100 and becomes
  // 1.5. Both returned values carry the same factor 2^-2p, which is harmless because the sweeps
  // use only the direction of (f, g) and discard the length of their first rotation.
  if (big != 0.0f && std::isfinite(big) && (big < k.shift_lower || big > k.shift_upper)) p = std::ilogb(big);
  for (float* v : values) *v = std::ldexp(*v, -p);

  const float a = in.e_far * in.e_far + in.d_far * in.d_far;
  const float c = in.e_near * in.e_near + in.d_near * in.d_near;
  const float b = in.d_far * in.e_near;
  const float delta = (a - c) * 0.5f;
  const float bb = b * b;
  // Adding |delta| to the root avoids cancellation when b is small. For a = 9, c = 3, b = 4: delta
  // = 3, den = 5 + 3 = 8, and mu = 3 − 16/8 = 1, the eigenvalue of the pair 1 and 11 that is
  // nearer to c. A zero den means the matrix is already diagonal with equal entries, so c itself
  // serves.
  const float den = std::sqrt(delta * delta + bb) + std::fabs(delta);
  float mu = c;
  if (den != 0.0f) {
    const float signed_bb = delta < 0.0f ? -bb : bb;
    mu = c - signed_bb / den;
  }
  const float anchor_sq = in.anchor * in.anchor;
  // A shift this small is lost in the rounding of anchor_sq, so the zero-shift sweep, which forms
  // no such difference, takes over.
  if (std::fabs(mu) < anchor_sq * kEps) return std::nullopt;
  return std::array<float, 2>{anchor_sq - mu, in.anchor * in.anchor_e};
}

// The iteration shared by both drivers; the values driver passes the empty rows.
nusk::Result<std::uint64_t> iterate(std::span<float> d, std::span<float> e, std::uint64_t k,
                                    const SingularVectorRows& rows) {
  if (k < 2) return std::uint64_t{0};
  if (d.size() < k || e.size() < k - 1) base::stop("invariant: the bands hold the order of the matrix");
  std::uint64_t u_need = 0, v_need = 0;
  // A zero row length needs zero values, so the empty record passes this check.
  if (__builtin_mul_overflow(k, rows.u_row_len, &u_need) || __builtin_mul_overflow(k, rows.v_row_len, &v_need) ||
      rows.u_rows.size() < u_need || rows.v_rows.size() < v_need)
    base::stop("invariant: the vector rows hold the order of the matrix");

  const BidiagonalQrConstants c = bidiagonal_qr_constants();
  // Taken from the bands as handed in and kept for the whole call; the sweeps below do not move
  // it.
  const DeflationThreshold thr = bidiagonal_deflation_threshold(d, e, k);
  const float lo = c.rotation_lower;
  const float hi = c.rotation_upper;
  const std::uint64_t budget = bidiagonal_qr_sweep_budget(k);

  struct Record {
    ChaseDirection dir;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::optional<Record> last;
  std::uint64_t sweeps = 0;
  // m is the last row not yet finished; a zero e[m - 1] cuts row m off and leaves d[m] as a final
  // value.
  std::uint64_t m = k - 1;
  while (m >= 1) {
    if (e[m - 1] == 0.0f) {
      --m;
      continue;
    }
    // The block: up from the bottom to the first negligible superdiagonal entry.
    std::uint64_t start = 0;
    // With m = 5 and e[2] the first negligible entry met, e[2] is zeroed and the block is rows 3 …
    // 5. If none is found, the block begins at row 0.
    for (std::uint64_t j = m; j-- > 0;) {
      if (std::fabs(e[j]) <= thr.threshold) {
        e[j] = 0.0f;
        start = j + 1;
        break;
      }
    }
    // Here e[m - 1] itself was just zeroed, so the next turn lowers m.
    if (start == m) continue;
    // Two rows are finished in one step outside the sweep budget. This also guarantees at least
    // three rows below, which the shift needs for its second superdiagonal entry.
    if (start == m - 1) {
      const Svd2x2 r = svd_2x2_upper(d[m - 1], e[m - 1], d[m]);
      d[m - 1] = r.sigma_max;
      e[m - 1] = 0.0f;
      d[m] = r.sigma_min;
      rotate_v(rows, m - 1, m, r.cos_right, r.sin_right);
      rotate_u(rows, m - 1, m, r.cos_left, r.sin_left);
      continue;
    }

    ChaseDirection dir;
    // A block that does not overlap the last one chooses its direction afresh, from the larger end
    // towards the smaller. One that overlaps keeps the old direction, so a converging block is not
    // turned around between sweeps.
    if (!last || start > last->end || m < last->start)
      dir = std::fabs(d[start]) >= std::fabs(d[m]) ? ChaseDirection::Down : ChaseDirection::Up;
    else
      dir = last->dir;
    const OrientedBlock block = oriented_block(d, e, start, m);
    const std::optional<std::uint64_t> negligible =
        dir == ChaseDirection::Down ? find_negligible_down(thr, block) : find_negligible_up(thr, block);
    // The scan left no entry of the block at or below the absolute threshold, so each such turn
    // turns a nonzero entry into zero. That is progress without a sweep, and the next turn splits
    // the block there.
    if (negligible) {
      e[*negligible] = 0.0f;
      continue;
    }

    // Counted before the work, for chases as well as sweeps: with a budget of 4000 the 4001st turn
    // fails without touching the bands.
    if (++sweeps > budget) return nusk::fail(storage_error(kNoConvergence));

    // A diagonal entry is taken as zero only below the deflation threshold, which is
    // relative to the smallest singular value: one below the rounding of its neighbours
    // alone may still be a graded matrix's smallest value, which the zero-shift sweep
    // keeps to full relative accuracy.
    bool done = false;
    for (std::uint64_t l = start; l < m && !done; ++l) {
      // Only the first such entry is handled, since the chase zeroes e[l] and the block must be
      // split again before going on.
      if (std::fabs(d[l]) <= thr.threshold) {
        chase_zero_diagonal(d, e, l, m, rows, lo, hi);
        done = true;
      }
    }
    // The last row has no superdiagonal entry of its own to move down, so its column is cleared
    // instead.
    if (!done && std::fabs(d[m]) <= thr.threshold) {
      chase_zero_last_diagonal(d, e, start, m, rows, lo, hi);
      done = true;
    }
    if (!done) {
      const bool down = dir == ChaseDirection::Down;
      // Stays empty when the test demands a zero shift or when shift_start finds the shift
      // negligible; both lead to the zero-shift sweep.
      std::optional<std::array<float, 2>> fg;
      if (!(down ? zero_shift_test_down(thr, block) : zero_shift_test_up(thr, block))) {
        fg = down ? shift_start({d[m], d[m - 1], e[m - 1], e[m - 2], d[start], e[start]}, c)
                  : shift_start({d[start], d[start + 1], e[start], e[start + 1], d[m], e[m - 1]}, c);
      }
      if (!fg && down)
        zero_shift_chase_down(d, e, start, m, rows, lo, hi);
      else if (!fg)
        zero_shift_chase_up(d, e, start, m, rows, lo, hi);
      else if (down)
        shifted_sweep_down(d, e, start, m, (*fg)[0], (*fg)[1], rows, lo, hi);
      else
        shifted_sweep_up(d, e, start, m, (*fg)[0], (*fg)[1], rows, lo, hi);
    }
    last = Record{dir, start, m};
  }
  return sweeps;
}

}  // namespace

BidiagonalQrConstants bidiagonal_qr_constants() {
  float c = 1.0f;
  for (;;) {
    const float half = c * 0.5f;
    // Halving ends where a step of one relative 2^-23 is lost. At 2^-126 that step is 2^-149, the
    // smallest subnormal, and still counts; at 2^-127 it would be 2^-150, which rounds to zero, so
    // c stays at 2^-126.
    if (half == 0.0f || half + half * kEps == half) break;
    c = half;
  }
  const float safmin = c;
  float top = 1.0f;
  while (std::isfinite(top * 2.0f)) top = top * 2.0f;
  // top is 2^127 here; the first product is the largest finite f32, and halving it leaves room to
  // add two values of this size.
  const float big = top * 0x1.fffffep0f * 0.5f;
  const float s = std::sqrt(safmin);
  const float t = std::sqrt(big);
  // The rotation range uses square roots because rotations square their inputs; the shift range
  // uses fourth roots because delta² and b² are of fourth degree. The kEps terms move every limit
  // inward, so rounding of the roots cannot push a power past safmin or big.
  const float q = std::sqrt(s);
  const float qq = std::sqrt(t);
  return {safmin, big, s + s * kEps, t - t * kEps, q + q * kEps, qq - qq * kEps};
}

OrientedBlock oriented_block(std::span<const float> d, std::span<const float> e, std::uint64_t start,
                             std::uint64_t end) {
  require_block(d.size(), e.size(), start, end);
  // The block is a view, so later writes to the bands show through it.
  return OrientedBlock{d, e, start, end};
}

std::uint64_t bidiagonal_qr_sweep_budget(std::uint64_t k) {
  std::uint64_t sq = 0, scaled = 0;
  if (__builtin_mul_overflow(k, k, &sq) || __builtin_mul_overflow(sq, kSweepsPerSquaredOrder, &scaled))
    return std::numeric_limits<std::uint64_t>::max();
  // Order 25 gives 3750 and gets the minimum of 4000; order 26 gives 4056 and is the first to
  // exceed it.
  return std::max(scaled, kMinimumSweepBudget);
}

nusk::Result<std::uint64_t> bidiagonal_qr_values(std::span<float> d, std::span<float> e, std::uint64_t k) {
  return iterate(d, e, k, SingularVectorRows{});
}

nusk::Result<std::uint64_t> bidiagonal_qr_vectors(std::span<float> d, std::span<float> e, std::uint64_t k,
                                                  const SingularVectorRows& rows) {
  return iterate(d, e, k, rows);
}

DeflationThreshold bidiagonal_deflation_threshold(std::span<const float> d, std::span<const float> e,
                                                  std::uint64_t k) {
  // The test for k = 0 comes first, since k - 1 would wrap around.
  if (k == 0 || d.size() < k || e.size() < k - 1) base::stop("invariant: the bands hold the order of the matrix");
  float mu = std::fabs(d[0]);
  float smin = mu;
  for (std::uint64_t i = 0; i + 1 < k; ++i) {
    if (smin == 0.0f) break;
    mu = mu_step(mu, e[i], d[i + 1]);
    if (mu < smin) smin = mu;
  }
  const float x = (smin / std::sqrt(static_cast<float>(k))) * kBidiagonalQrTolerance;
  const float safmin = bidiagonal_qr_constants().safmin;
  // A NaN x fails the comparison too, so safmin is used.
  return DeflationThreshold{k, kBidiagonalQrTolerance, x > safmin ? x : safmin};
}

std::optional<std::uint64_t> find_negligible_down(const DeflationThreshold& t, const OrientedBlock& b) {
  // An OrientedBlock can be filled without oriented_block, so its range is checked again here.
  require_block(b.d.size(), b.e.size(), b.start, b.end);
  const float tol = t.tolerance;
  // The bottom entry is first held against its own diagonal neighbour, a test the walk below does
  // not make.
  if (std::fabs(b.e[b.end - 1]) <= tol * std::fabs(b.d[b.end])) return b.end - 1;
  float mu = std::fabs(b.d[b.start]);
  for (std::uint64_t i = b.start; i < b.end; ++i) {
    // At this point mu covers rows start … i, so e[i] is judged before mu moves on to row i + 1.
    // With mu = 1 an entry of 1e-6 passes, the limit being about 1.19e-6.
    if (std::fabs(b.e[i]) <= tol * mu) return i;
    mu = mu_step(mu, b.e[i], b.d[i + 1]);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> find_negligible_up(const DeflationThreshold& t, const OrientedBlock& b) {
  require_block(b.d.size(), b.e.size(), b.start, b.end);
  const float tol = t.tolerance;
  if (std::fabs(b.e[b.start]) <= tol * std::fabs(b.d[b.start])) return b.start;
  float mu = std::fabs(b.d[b.end]);
  for (std::uint64_t i = b.end; i-- > b.start;) {
    if (std::fabs(b.e[i]) <= tol * mu) return i;
    mu = mu_step(mu, b.e[i], b.d[i]);
  }
  return std::nullopt;
}

bool zero_shift_test_down(const DeflationThreshold& t, const OrientedBlock& b) {
  require_block(b.d.size(), b.e.size(), b.start, b.end);
  return zero_shift_test(t, b, ChaseDirection::Down);
}

bool zero_shift_test_up(const DeflationThreshold& t, const OrientedBlock& b) {
  require_block(b.d.size(), b.e.size(), b.start, b.end);
  return zero_shift_test(t, b, ChaseDirection::Up);
}

float block_max_magnitude(const OrientedBlock& b) {
  require_block(b.d.size(), b.e.size(), b.start, b.end);
  float m = 0.0f;
  for (std::uint64_t i = b.start; i <= b.end; ++i)
    if (std::fabs(b.d[i]) > m) m = std::fabs(b.d[i]);
  for (std::uint64_t i = b.start; i < b.end; ++i)
    if (std::fabs(b.e[i]) > m) m = std::fabs(b.e[i]);
  return m;
}

void zero_shift_chase_down(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                           const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), start, end);
  // c belongs to the last column rotation, oc and os to the last row rotation; starting as
  // identities, they leave the first row unchanged.
  float c = 1.0f, oc = 1.0f, os = 0.0f;
  for (std::uint64_t i = start; i < end; ++i) {
    const Rotation r1 = make_rotation(c * d[i], e[i], lower, upper);
    c = r1.c;
    rotate_v(rows, i, i + 1, r1.c, r1.s);
    // Band values come only from products and rotation lengths, with no subtraction between
    // entries, which is what preserves tiny values to full relative accuracy.
    if (i > start) e[i - 1] = os * r1.r;
    const Rotation r2 = make_rotation(oc * r1.r, r1.s * d[i + 1], lower, upper);
    oc = r2.c;
    os = r2.s;
    d[i] = r2.r;
    rotate_u(rows, i, i + 1, oc, os);
  }
  // The last row takes the pending rotations. With d = (3, 15) and e = 4, the lengths are 5 and
  // 13, giving d = (13, 45/13) and e = 108/13; the diagonal's product stays 45.
  const float h = c * d[end];
  d[end] = h * oc;
  e[end - 1] = h * os;
}

void zero_shift_chase_up(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                         const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), start, end);
  float c = 1.0f, oc = 1.0f, os = 0.0f;
  for (std::uint64_t i = end; i > start; --i) {
    const Rotation r1 = make_rotation(c * d[i], e[i - 1], lower, upper);
    c = r1.c;
    // U and V swap roles against the downward sweep: e[i - 1] stands above d[i] in the same
    // column, so a row rotation removes it.
    rotate_u(rows, i, i - 1, r1.c, r1.s);
    if (i < end) e[i] = os * r1.r;
    const Rotation r2 = make_rotation(oc * r1.r, r1.s * d[i - 1], lower, upper);
    oc = r2.c;
    os = r2.s;
    d[i] = r2.r;
    rotate_v(rows, i, i - 1, oc, os);
  }
  const float h = c * d[start];
  d[start] = h * oc;
  e[start] = h * os;
}

void shifted_sweep_down(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end, float f,
                        float g, const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), start, end);
  for (std::uint64_t i = start; i < end; ++i) {
    const Rotation r1 = make_rotation(f, g, lower, upper);
    // The first rotation only sets the direction of the shift, so its length has no place in the
    // band.
    if (i > start) e[i - 1] = r1.r;
    rotate_v(rows, i, i + 1, r1.c, r1.s);
    const float f2 = r1.c * d[i] + r1.s * e[i];
    const float e_hat = r1.c * e[i] - r1.s * d[i];
    // The column rotation leaves this bulge below the diagonal; r2 removes it by mixing rows i and
    // i + 1.
    const float g2 = r1.s * d[i + 1];
    const float d_hat = r1.c * d[i + 1];
    const Rotation r2 = make_rotation(f2, g2, lower, upper);
    d[i] = r2.r;
    rotate_u(rows, i, i + 1, r2.c, r2.s);
    e[i] = r2.c * e_hat + r2.s * d_hat;
    d[i + 1] = r2.c * d_hat - r2.s * e_hat;
    if (i + 1 < end) {
      // The row rotation pushes a new bulge to the right of e[i]; the next turn's column rotation
      // folds it into e[i]. The last row has nothing further right.
      g = r2.s * e[i + 1];
      e[i + 1] = r2.c * e[i + 1];
      f = e[i];
    }
  }
}

void shifted_sweep_up(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end, float f,
                      float g, const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), start, end);
  for (std::uint64_t i = end; i > start; --i) {
    const Rotation r1 = make_rotation(f, g, lower, upper);
    if (i < end) e[i] = r1.r;
    rotate_u(rows, i, i - 1, r1.c, r1.s);
    const float f2 = r1.c * d[i] + r1.s * e[i - 1];
    const float e_hat = r1.c * e[i - 1] - r1.s * d[i];
    const float g2 = r1.s * d[i - 1];
    const float d_hat = r1.c * d[i - 1];
    const Rotation r2 = make_rotation(f2, g2, lower, upper);
    d[i] = r2.r;
    rotate_v(rows, i, i - 1, r2.c, r2.s);
    e[i - 1] = r2.c * e_hat + r2.s * d_hat;
    d[i - 1] = r2.c * d_hat - r2.s * e_hat;
    // e[i - 2] lies inside the block only while another row remains above; at i = 1 the index
    // would wrap around.
    if (i - 1 > start) {
      g = r2.s * e[i - 2];
      e[i - 2] = r2.c * e[i - 2];
      f = e[i - 1];
    }
  }
}

void chase_zero_diagonal(std::span<float> d, std::span<float> e, std::uint64_t l, std::uint64_t end,
                         const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), l, end);
  d[l] = 0.0f;
  float b = e[l];
  e[l] = 0.0f;
  for (std::uint64_t i = l + 1; i <= end; ++i) {
    const Rotation r = make_rotation(d[i], b, lower, upper);
    d[i] = r.r;
    rotate_u(rows, i, l, r.c, r.s);
    if (i < end) {
      // The rotation splits e[i] between its own row and row l. With d[i] = 4, b = 3 and e[i] =
      // 10, c = 0.8 and s = 0.6, so e[i] becomes 8 and −6 moves on in row l.
      b = -r.s * e[i];
      e[i] = r.c * e[i];
    }
  }
}

void chase_zero_last_diagonal(std::span<float> d, std::span<float> e, std::uint64_t start, std::uint64_t end,
                              const SingularVectorRows& rows, float lower, float upper) {
  require_block(d.size(), e.size(), start, end);
  d[end] = 0.0f;
  float b = e[end - 1];
  e[end - 1] = 0.0f;
  for (std::uint64_t j = end; j-- > start;) {
    const Rotation r = make_rotation(d[j], b, lower, upper);
    d[j] = r.r;
    rotate_v(rows, j, end, r.c, r.s);
    // Rows above start are already cut off by a zero superdiagonal entry, so the leftover ends
    // here and d[end] stands alone as a zero singular value.
    if (j > start) {
      b = -r.s * e[j - 1];
      e[j - 1] = r.c * e[j - 1];
    }
  }
}

}  // namespace nusk_ops::application::linalg::svd
