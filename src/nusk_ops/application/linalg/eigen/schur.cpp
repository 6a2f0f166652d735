#include "nusk_ops/application/linalg/eigen/schur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/eigen/balance.hpp"
#include "nusk_ops/application/linalg/eigen/francis.hpp"
#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kSchurOverflow = "Schur form entry exceeds the scalar range";
constexpr const char* kEigenvalueOverflow = "eigenvalue exceeds the scalar range";

// −1 for negative values, +1 otherwise (−0 included).
float sign_of(float x) { return x < 0.0f ? -1.0f : 1.0f; }

// √(x² + y²) as M·√((m/M)² + 1), safe from overflow and underflow; 0 when both are 0.
float hypot_scaled(float x, float y) {
  const float ax = std::fabs(x);
  const float ay = std::fabs(y);
  const float big = std::max(ax, ay);
  const float small = std::min(ax, ay);
  if (big == 0.0f) return 0.0f;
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

// What the gate gives: its scaled copy and exponent, or nothing.
struct Gated {
  std::optional<nusk::OwnedArray2> array;
  std::int32_t k = 0;
};

nusk::Result<Gated> schur_gate(const nusk::ArrayView& a, std::uint64_t n) {
  auto gated = scaling_gate_schur(a, 2, n);
  if (!gated) return nusk::fail(std::move(gated.error()));
  if (!*gated) return Gated{};
  return Gated{std::move((*gated)->array), (*gated)->k};
}

// The eigenvalue path balances its block as given and gates only the balanced one: the
// balancing factors are found from the f32 entries themselves (balance.hpp), so no entry
// is rounded before it is balanced, and the balanced block D⁻¹·B·D·2^-k0 is formed in
// one exact step per entry, with k0 placing its largest entry in [1, 2) where it would
// otherwise lie outside 2^-20 … 2^100. Subnormal entries that carry small eigenvalues of
// a block near the top of the range are thereby brought to the size of the rest before
// anything moves them. The Schur gate then places that block in its window. A block that
// needs no factor is gated as given; non-finite input is left to the Hessenberg stage,
// which reports it.
nusk::Result<Gated> gated_balanced(std::vector<float> w, std::uint64_t n, std::span<const std::int64_t> e) {
  std::int32_t k0 = 0;
  if (std::any_of(e.begin(), e.end(), [](std::int64_t v) { return v != 0; })) {
    // The largest binary exponent of a balanced entry. The factors may lie any distance
    // apart, but no balanced entry exceeds the sum of the block's own magnitudes (the
    // balancing never raises it), so this stays within a few hundred of the f32 range.
    std::int64_t top = std::numeric_limits<std::int64_t>::min();
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        if (const float v = w[i * n + j]; v != 0.0f) top = std::max(top, float_exponent(v) + e[j] - e[i]);
    if (top != std::numeric_limits<std::int64_t>::min() && (top < -20 || top > 100))
      k0 = static_cast<std::int32_t>(std::clamp<std::int64_t>(top, -(1 << 20), 1 << 20));
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        // A shift far beyond the f32 range takes the entry to 0 (or ±inf) whatever its
        // size; clamping it there changes nothing.
        const std::int64_t shift = std::clamp<std::int64_t>(e[j] - e[i] - k0, -1000, 1000);
        w[i * n + j] = std::ldexp(w[i * n + j], static_cast<int>(shift));
      }
  }
  nusk::OwnedArray2 block = wrap_row_major(std::move(w), n, n, "a balanced copy keeps its shape");
  auto gated = schur_gate(nusk::array2_view(block), n);
  if (!gated) return nusk::fail(std::move(gated.error()));
  if (!gated->array) return Gated{std::move(block), k0};
  return Gated{std::move(*gated->array), k0 + gated->k};
}

nusk::Result<std::optional<GatedHessenberg>> gated_hessenberg(const nusk::ArrayView& a) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  if (*order == 0) return std::optional<GatedHessenberg>{};
  auto gated = schur_gate(a, *order);
  if (!gated) return nusk::fail(std::move(gated.error()));
  const nusk::ArrayView work = gated->array ? nusk::array2_view(*gated->array) : a;
  auto red = hessenberg_reduce_with_q(work);
  if (!red) return nusk::fail(std::move(red.error()));
  return std::optional<GatedHessenberg>{GatedHessenberg{std::move(*red), gated->k}};
}

// The eigenvalues of the n × n row-major block b (n ≥ 1) in the order of its Schur
// form's diagonal: balance by the exponents e, gate, Hessenberg reduction without Q,
// Francis iteration, the diagonal blocks read and scaled back.
// The principal submatrix of the row-major n × n `a` on rows and columns `keep` (in that
// order), row-major; `a` itself, moved, when it keeps every index.
std::vector<float> principal_block(std::vector<float>& a, std::uint64_t n, std::span<const std::uint64_t> keep) {
  const std::uint64_t p = keep.size();
  if (p == n) return std::move(a);
  std::vector<float> c(p * p);
  for (std::uint64_t r = 0; r < p; ++r)
    for (std::uint64_t s = 0; s < p; ++s) c[r * p + s] = a[keep[r] * n + keep[s]];
  return c;
}

nusk::Result<std::vector<Eigenvalue>> block_eigenvalues(std::vector<float> b, std::uint64_t n,
                                                        std::span<const std::int64_t> e) {
  auto gated = gated_balanced(std::move(b), n, e);
  if (!gated) return nusk::fail(std::move(gated.error()));
  auto red = hessenberg_reduce_values(nusk::array2_view(*gated->array));
  if (!red) return nusk::fail(std::move(red.error()));
  std::vector<float>& h = red->h;
  const std::int32_t k = gated->k;
  if (auto r = francis_qr_values(h, n); !r) return nusk::fail(std::move(r.error()));

  std::vector<Eigenvalue> values;
  values.reserve(n);
  for (std::uint64_t i = 0; i < n;) {
    if (i + 1 < n && h[(i + 1) * n + i] != 0.0f) {
      const StandardBlock s = standardize_2x2_block(h[i * n + i], h[i * n + i + 1], h[(i + 1) * n + i],
                                                    h[(i + 1) * n + i + 1]);
      const float omega = s.c != 0.0f ? std::sqrt(std::fabs(s.c)) * std::sqrt(std::fabs(s.b)) : 0.0f;
      values.push_back({s.a, omega});
      values.push_back({s.d, omega == 0.0f ? 0.0f : -omega});  // a real pair keeps +0.0
      i += 2;
    } else {
      values.push_back({h[i * n + i], 0.0f});
      i += 1;
    }
  }
  if (k != 0) {
    std::vector<float> flat;
    flat.reserve(2 * n);
    for (const Eigenvalue& e : values) {
      flat.push_back(e.re);
      flat.push_back(e.im);
    }
    if (auto r = scale_by_pow2_checked(flat, k, kEigenvalueOverflow); !r) return nusk::fail(std::move(r.error()));
    for (std::uint64_t i = 0; i < n; ++i) values[i] = {flat[2 * i], flat[2 * i + 1]};
  }
  return values;
}

// Rotates the pair (x, y) by (cs, sn): x′ = sn·y + cs·x, y′ = y·cs − x·sn.
void rotate_pair(float& x, float& y, float cs, float sn) {
  const float x0 = x;
  const float y0 = y;
  x = sn * y0 + cs * x0;
  y = y0 * cs - x0 * sn;
}

}  // namespace

StandardBlock standardize_2x2_block(float a, float b, float c, float d) {
  if (c == 0.0f) return {a, b, c, d, 1.0f, 0.0f};
  if (b == 0.0f) return {d, -c, 0.0f, a, 0.0f, 1.0f};
  if (a - d == 0.0f && sign_of(b) != sign_of(c)) return {a, b, c, d, 1.0f, 0.0f};

  constexpr float kMultiple = 0x1p-21f;  // four times eps
  float temp = a - d;
  float p = 0.5f * temp;
  const float bcmax = std::max(std::fabs(b), std::fabs(c));
  const float bcmis = std::min(std::fabs(b), std::fabs(c)) * sign_of(b) * sign_of(c);
  const float scale = std::max(std::fabs(p), bcmax);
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
  float cs = std::sqrt(0.5f * (1.0f + std::fabs(sigma) / tau));
  float sn = -(p / (tau * cs)) * sign_of(sigma);

  const float aa = a * cs + b * sn;
  const float bb = -a * sn + b * cs;
  const float cc = c * cs + d * sn;
  const float dd = -c * sn + d * cs;
  const float a2 = aa * cs + cc * sn;
  const float b2 = bb * cs + dd * sn;
  const float c2 = -aa * sn + cc * cs;
  const float d2 = -bb * sn + dd * cs;
  const float t = 0.5f * (a2 + d2);
  StandardBlock out{t, b2, c2, t, cs, sn};
  if (c2 == 0.0f) return out;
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
  while (i + 1 < n) {
    if (t[(i + 1) * n + i] == 0.0f) {
      ++i;
      continue;
    }
    float* r0 = t.data() + i * n;
    float* r1 = r0 + n;
    const StandardBlock s = standardize_2x2_block(r0[i], r0[i + 1], r1[i], r1[i + 1]);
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
  if (auto r = scale_by_pow2_checked(f.t, (*gated)->k, kSchurOverflow); !r) return nusk::fail(std::move(r.error()));
  return f;
}

nusk::Result<std::vector<Eigenvalue>> general_eigenvalues(const nusk::ArrayView& a) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  if (n == 0) return std::vector<Eigenvalue>{};
  std::vector<float> w = row_major_copy(a);
  if (!all_finite(w)) {
    // The Hessenberg stage reports it.
    return block_eigenvalues(std::move(w), n, std::vector<std::int64_t>(n, 0));
  }
  // Eigenvalues that the structure already exposes are read off the diagonal, exactly;
  // only the block left between them goes through the iteration.
  const EigenvalueIsolation iso = isolate_eigenvalues(w, n);
  const std::uint64_t m = iso.active.size();
  std::vector<Eigenvalue> values;
  values.reserve(n);
  for (std::uint64_t i : iso.top) values.push_back({w[i * n + i], 0.0f});
  std::vector<float> b = principal_block(w, n, iso.active);
  // That block is block triangular in turn when its pattern is reducible: the iteration
  // runs on each diagonal block alone, so a coupling between two, however large beside
  // them, moves none of their eigenvalues.
  for (const BalancedPart& part : balanced_parts(b, m)) {
    const std::uint64_t p = part.indices.size();
    if (p == 1) {
      const std::uint64_t i = part.indices[0];
      values.push_back({b[i * m + i], 0.0f});
      continue;
    }
    auto block = block_eigenvalues(principal_block(b, m, part.indices), p, part.exponents);
    if (!block) return block;
    values.insert(values.end(), block->begin(), block->end());
  }
  if (m < n)
    for (std::uint64_t i : iso.bottom) values.push_back({w[i * n + i], 0.0f});
  return values;
}

nusk::OwnedArray2 schur_q(const SchurFactors& factors) {
  return wrap_row_major(factors.q, factors.n, factors.n, "Q shape matches storage");
}

nusk::OwnedArray2 schur_t(const SchurFactors& factors) {
  return wrap_row_major(factors.t, factors.n, factors.n, "T shape matches storage");
}

}  // namespace nusk_ops::application::linalg::eigen
