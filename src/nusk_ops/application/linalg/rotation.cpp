/*
 * Computes plane rotations, applies them to pairs of rows and solves the 2 × 2 upper-triangular
 * SVD, with care for overflow and underflow. make_rotation shifts its pair by a power of two when
 * needed, while svd_2x2_upper works on ratios of entries through scaled_hypot. No state is kept
 * between calls, and the c and s of a Rotation fit rotate_rows directly.
 */
#include "nusk_ops/application/linalg/rotation.hpp"

#include <cmath>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg {
namespace {

// big·√((small/big)² + 1) with big the larger magnitude: the length of (x, y) without
// squaring either entry.
float scaled_hypot(float x, float y) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float big = ay <= ax ? ax : ay;
  const float small = ay <= ax ? ay : ax;
  if (big == 0.0f) return 0.0f;
  const float q = small / big;
  return big * std::sqrt(q * q + 1.0f);
}

// −1 below zero, +1 otherwise (−0 and NaN included).
float sign_of(float x) { return x < 0.0f ? -1.0f : 1.0f; }

}  // namespace

Rotation make_rotation(float f, float g, float lower, float upper) {
  if (g == 0.0f) return {1.0f, 0.0f, f};
  const float fa = std::fabs(f);
  const float t = fa > 0.0f ? fa : 0.0f;  // a NaN |f| is passed over
  const float ga = std::fabs(g);
  const float big = ga > t ? ga : t;
  int p = 0;
  // Zero and non-finite magnitudes have no usable exponent and stay unscaled. If f = 3·2^70 and g
  // = 4·2^70 lie outside the range, p = 72, the pair becomes (0.75, 1), h = 1.25 and r = 1.25·2^72
  // = 5·2^70.
  if (big != 0.0f && std::isfinite(big) && (big < lower || big > upper)) p = std::ilogb(big);
  const float fs = times_pow2(f, -p);
  const float gs = times_pow2(g, -p);
  const float h = std::sqrt(fs * fs + gs * gs);
  const float inv = 1.0f / h;
  return {fs * inv, gs * inv, times_pow2(h, p)};
}

void rotate_rows(std::span<float> rows, std::uint64_t len, std::uint64_t p, std::uint64_t q, float c, float s) {
  const std::uint64_t last = p > q ? p : q;
  std::uint64_t end = 0;
  // With the larger index checked, overflow included, the other row lies inside as well.
  if (__builtin_mul_overflow(last + 1, len, &end) || end > rows.size())
    base::stop("invariant: rotated rows lie inside their buffer");
  float* rp = rows.data() + p * len;
  float* rq = rows.data() + q * len;
  for (std::uint64_t t = 0; t < len; ++t) {
    const float x = rp[t];
    const float y = rq[t];
    rp[t] = c * x + s * y;
    rq[t] = c * y - s * x;
  }
}

Svd2x2 svd_2x2_upper(float f, float g, float h) {
  const float eps = 0x1p-23f * 0.5f;
  float ft = f;
  float fa = std::fabs(f);
  float ht = h;
  float ha = std::fabs(h);
  int pmax = 1;  // which entry has the largest magnitude: f (1), g (2) or h (3)
  // After the exchange fa ≥ ha holds, which keeps l = (fa − ha)/fa between 0 and 1.
  const bool swap = ha > fa;
  if (swap) {
    pmax = 3;
    ft = h;
    ht = f;
    fa = std::fabs(h);
    ha = std::fabs(f);
  }

  float ssmin = 0.0f, ssmax = 0.0f, clt = 1.0f, crt = 1.0f, slt = 0.0f, srt = 0.0f;
  if (g == 0.0f) {
    ssmin = ha;
    ssmax = fa;
  } else {
    const float ga = std::fabs(g);
    bool g_small = true;
    if (ga > fa) {
      pmax = 2;
      if (eps > fa / ga) {
        // g dominates so strongly that the general formulas would lose it.
        g_small = false;
        ssmax = ga;
        // Both forms equal fa·ha/ga, ordered so that the product fa·ha is never formed.
        ssmin = ha > 1.0f ? fa / (ga / ha) : (fa / ga) * ha;
        clt = 1.0f;
        slt = ht / g;
        srt = 1.0f;
        crt = ft / g;
      }
    }
    if (g_small) {
      const float dd = fa - ha;
      float l = dd == fa ? 1.0f : dd / fa;
      const float m = g / ft;
      float t = 2.0f - l;
      const float mm = m * m;
      const float s = scaled_hypot(t, m);
      const float r = l == 0.0f ? std::fabs(m) : scaled_hypot(l, m);
      const float a = 0.5f * (s + r);
      // The two values multiply to |f·h|, the size of the determinant. For f = g = h = 1: l = 0, s
      // = √5, r = 1 and a ≈ 1.618, giving 0.618 and 1.618.
      ssmin = ha / a;
      ssmax = fa * a;
      // m is so small that its square vanished, so t comes from expressions that do not need the
      // square.
      if (mm == 0.0f) {
        if (l == 0.0f) {
          t = ft < 0.0f ? -2.0f : 2.0f;
          if (g < 0.0f) t = -t;
        } else {
          const float dsign = ft < 0.0f ? -std::fabs(dd) : std::fabs(dd);
          t = g / dsign + m / t;
        }
      } else {
        t = (m / (s + t) + m / (r + l)) * (1.0f + a);
      }
      l = scaled_hypot(t, 2.0f);
      crt = 2.0f / l;
      srt = t / l;
      clt = (crt + srt * m) / a;
      slt = (ht / ft) * srt / a;
    }
  }

  Svd2x2 out;
  // Exchanging f and h swapped the roles of the two sides, so left and right trade places, and
  // sine with cosine.
  if (swap) {
    out.cos_left = srt;
    out.sin_left = crt;
    out.cos_right = slt;
    out.sin_right = clt;
  } else {
    out.cos_left = clt;
    out.sin_left = slt;
    out.cos_right = crt;
    out.sin_right = srt;
  }
  float tsign = 0.0f;
  if (pmax == 1) tsign = sign_of(out.cos_right) * sign_of(out.cos_left) * sign_of(f);
  if (pmax == 2) tsign = sign_of(out.sin_right) * sign_of(out.cos_left) * sign_of(g);
  if (pmax == 3) tsign = sign_of(out.sin_right) * sign_of(out.sin_left) * sign_of(h);
  out.sigma_max = tsign < 0.0f ? -std::fabs(ssmax) : std::fabs(ssmax);
  // sigma_max·sigma_min must have the sign of f·h, the determinant, which rotations do not change.
  const float min_sign = tsign * sign_of(f) * sign_of(h);
  out.sigma_min = min_sign < 0.0f ? -std::fabs(ssmin) : std::fabs(ssmin);
  return out;
}

}  // namespace nusk_ops::application::linalg
