/*
 * Factors a square f32 matrix into orthogonal Q and quasi-triangular T. The matrix is scaled if
 * needed and reduced to Hessenberg form, the QR iteration then updates T and Q in place, and each
 * remaining 2×2 diagonal block is brought to a standard shape. The power of two from the scaling
 * is applied to T last, so the earlier stages work on the scaled values. Every rotation made here
 * on T is also applied to the columns of Q, which keeps Q·T·Qᵀ unchanged up to rounding.
 */
#include "nusk_ops/application/linalg/eigen/schur.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/eigen/francis.hpp"
#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kSchurOverflow = "Schur form entry exceeds the scalar range";

// −1 for negative values, +1 otherwise (−0 included).
float sign_of(float x) { return x < 0.0f ? -1.0f : 1.0f; }

// √(x² + y²) as M·√((m/M)² + 1), safe from overflow and underflow; 0 when both are 0.
float hypot_scaled(float x, float y) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float big = std::max(ax, ay);
  const float small = std::min(ax, ay);
  if (big == 0.0f) return 0.0f;
  // The ratio is at most 1, so the root's argument stays within [1, 2]. For 3e30 and 4e30 it is
  // 0.75 and the result is 4e30·1.25 = 5e30, although the plain squares would overflow.
  const float r = small / big;
  return big * std::sqrt(r * r + 1.0f);
}

// The opening of the Schur form: the shape check, the Schur gate and the Hessenberg
// reduction with Q of the gated matrix. Nothing for n = 0; `k` is the gate's exponent,
// 0 when it did not scale.
struct GatedHessenberg {
  HessenbergReduction reduction;
  std::int32_t k = 0;
};

nusk::Result<std::optional<GatedHessenberg>> gated_hessenberg(const nusk::ArrayView& a) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  if (*order == 0) return std::optional<GatedHessenberg>{};
  auto gated = schur_gate(a, *order);
  if (!gated) return nusk::fail(std::move(gated.error()));
  // The view borrows the scaled copy held by gated, so gated has to stay alive until the reduction
  // is done.
  const nusk::ArrayView work = gated->array ? nusk::array2_view(*gated->array) : a;
  auto red = hessenberg_reduce_with_q(work);
  if (!red) return nusk::fail(std::move(red.error()));
  return std::optional<GatedHessenberg>{GatedHessenberg{std::move(*red), gated->k}};
}

// Rotates the pair (x, y) by (cs, sn): x′ = sn·y + cs·x, y′ = y·cs − x·sn.
void rotate_pair(float& x, float& y, float cs, float sn) {
  const float x0 = x;
  const float y0 = y;
  x = sn * y0 + cs * x0;
  y = y0 * cs - x0 * sn;
}

}  // namespace

nusk::Result<Gated> schur_gate(const nusk::ArrayView& a, std::uint64_t n) {
  auto gated = scaling_gate_schur(a, 2, n);
  if (!gated) return nusk::fail(std::move(gated.error()));
  // An empty optional means that no scaling took place; it becomes a Gated without an array and
  // with k = 0, which later leaves T at its own scale.
  if (!*gated) return Gated{};
  return Gated{std::move((*gated)->array), (*gated)->k};
}

StandardBlock standardize_2x2_block(float a, float b, float c, float d) {
  if (c == 0.0f) return {a, b, c, d, 1.0f, 0.0f};
  // A quarter turn exchanges the diagonal entries and moves c above the diagonal: (1 0; 3 2)
  // becomes (2 −3; 0 1).
  if (b == 0.0f) return {d, -c, 0.0f, a, 0.0f, 1.0f};
  // Equal diagonal entries with off-diagonals of opposite sign are already the standard complex
  // form.
  if (a - d == 0.0f && sign_of(b) != sign_of(c)) return {a, b, c, d, 1.0f, 0.0f};

  constexpr float kMultiple = 0x1p-21f;  // four times eps
  float temp = a - d;
  float p = 0.5f * temp;
  const float bcmax = std::max(std::fabs(b), std::fabs(c));
  const float bcmis = std::min(std::fabs(b), std::fabs(c)) * sign_of(b) * sign_of(c);
  const float scale = std::max(std::fabs(p), bcmax);
  // bcmax·bcmis equals b·c with its sign, so z is (p² + b·c)/scale, the discriminant computed
  // without forming the full squares.
  float z = (p / scale) * p + (bcmax / scale) * bcmis;

  if (z / scale >= kMultiple) {
    // Two real eigenvalues: make the block upper triangular.
    z = p + sign_of(p) * (std::sqrt(scale) * std::sqrt(z));
    const float a1 = d + z;
    const float d1 = d - (bcmax / z) * bcmis;
    const float tau = hypot_scaled(c, z);
    return {a1, b - c, 0.0f, d1, z / tau, c / tau};
  }

  // Complex or nearly equal eigenvalues: rotate to equal diagonal entries. (temp, σ)
  // is brought into a safe range first; 2^±51 is 2 to the half exponent of safmin/eps.
  constexpr float kUp = 0x1p51f;
  constexpr float kDown = 0x1p-51f;
  float sigma = b + c;
  // The rotation depends only on the ratio of temp to sigma, so scaling both together does not
  // change it. They cannot both be zero, because a = d with c = −b has already returned.
  for (int count = 0; count < 21; ++count) {
    const float s = std::max(std::fabs(temp), std::fabs(sigma));
    if (s >= kUp) {
      temp = temp * kDown;
      sigma = sigma * kDown;
    } else if (s <= kDown) {
      temp = temp * kUp;
      sigma = sigma * kUp;
    } else {
      break;
    }
  }
  p = 0.5f * temp;
  const float tau = hypot_scaled(sigma, temp);
  // cs lies between √½ and 1, so the division by it below is harmless. For (4 7; −4 0), temp = 4
  // and sigma = 3 give tau = 5, cs ≈ 0.894 and sn ≈ −0.447, and the block becomes (2 8; −3 2).
  float cs = std::sqrt(0.5f * (1.0f + std::fabs(sigma) / tau));
  float sn = -(p / (tau * cs)) * sign_of(sigma);

  // The first four products form M·R, the next four Rᵀ·(M·R).
  const float aa = a * cs + b * sn;
  const float bb = -a * sn + b * cs;
  const float cc = c * cs + d * sn;
  const float dd = -c * sn + d * cs;
  const float a2 = aa * cs + cc * sn;
  const float b2 = bb * cs + dd * sn;
  const float c2 = -aa * sn + cc * cs;
  const float d2 = -bb * sn + dd * cs;
  // Rounding can leave a2 and d2 slightly apart; storing their mean in both places makes the
  // diagonal exactly equal.
  const float t = 0.5f * (a2 + d2);
  StandardBlock out{t, b2, c2, t, cs, sn};
  if (c2 == 0.0f) return out;
  // A further quarter turn moves c2 above the diagonal; the equal diagonal entries are unaffected
  // by the exchange.
  if (b2 == 0.0f) {
    out.b = -c2;
    out.c = 0.0f;
    out.cs = -sn;
    out.sn = cs;
    return out;
  }
  if (sign_of(b2) == sign_of(c2)) {
    // Real after all: split the equal diagonal.
    const float sab = std::sqrt(std::fabs(b2));
    const float sac = std::sqrt(std::fabs(c2));
    const float pp = sign_of(c2) * (sab * sac);
    const float tau1 = 1.0f / std::sqrt(std::fabs(b2 + c2));
    out.a = t + pp;
    out.d = t - pp;
    out.b = b2 - c2;
    out.c = 0.0f;
    const float cs1 = sab * tau1;
    const float sn1 = sac * tau1;
    out.cs = cs * cs1 - sn * sn1;
    out.sn = cs * sn1 + sn * cs1;
  }
  return out;
}

void schur_standardize_blocks(std::span<float> t, std::span<float> q, std::uint64_t n) {
  std::uint64_t i = 0;
  // Written as i + 1 < n, the test also holds for n = 0, where n − 1 would wrap.
  while (i + 1 < n) {
    if (t[(i + 1) * n + i] == 0.0f) {
      ++i;
      continue;
    }
    float* r0 = t.data() + i * n;
    float* r1 = r0 + n;
    const StandardBlock s = standardize_2x2_block(r0[i], r0[i + 1], r1[i], r1[i + 1]);
    // Rows get Rᵀ from the left, columns of T and Q get R from the right. The block itself is
    // skipped and stored from s below, so its zero or equal diagonal is exact and not a rounded
    // result.
    for (std::uint64_t j = i + 2; j < n; ++j) rotate_pair(r0[j], r1[j], s.cs, s.sn);
    for (std::uint64_t j = 0; j < i; ++j) rotate_pair(t[j * n + i], t[j * n + i + 1], s.cs, s.sn);
    for (std::uint64_t j = 0; j < n; ++j) rotate_pair(q[j * n + i], q[j * n + i + 1], s.cs, s.sn);
    r0[i] = s.a;
    r0[i + 1] = s.b;
    r1[i] = s.c;
    r1[i + 1] = s.d;
    i += 2;
  }
}

nusk::Result<SchurFactors> schur_decompose(const nusk::ArrayView& a) {
  auto gated = gated_hessenberg(a);
  if (!gated) return nusk::fail(std::move(gated.error()));
  if (!*gated) return SchurFactors{};
  HessenbergReduction& red = (*gated)->reduction;
  const std::uint64_t n = red.n;
  SchurFactors f{std::move(red.q), std::move(red.h), n};
  if (auto r = francis_qr_with_q(f.t, f.q, n); !r) return nusk::fail(std::move(r.error()));
  schur_standardize_blocks(f.t, f.q, n);
  // Only T is rescaled, since multiplying A by a power of two leaves the orthogonal factor as it
  // is.
  if (auto r = scale_by_pow2_checked(f.t, (*gated)->k, kSchurOverflow); !r) return nusk::fail(std::move(r.error()));
  return f;
}

nusk::OwnedArray2 schur_q(const SchurFactors& factors) {
  // The factors are const, so the storage is copied and they remain usable afterwards.
  return wrap_row_major(factors.q, factors.n, factors.n, "Q shape matches storage");
}

nusk::OwnedArray2 schur_t(const SchurFactors& factors) {
  return wrap_row_major(factors.t, factors.n, factors.n, "T shape matches storage");
}

}  // namespace nusk_ops::application::linalg::eigen
