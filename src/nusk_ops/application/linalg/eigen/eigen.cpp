#include "nusk_ops/application/linalg/eigen/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/eigen/balance.hpp"
#include "nusk_ops/application/linalg/eigen/francis.hpp"
#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"
#include "nusk_ops/application/linalg/eigen/schur.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kEigenvalueOverflow = "eigenvalue exceeds the scalar range";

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

// The eigenvalues of the n × n row-major block b (n ≥ 1) in the order of its Schur
// form's diagonal: balance by the exponents e, gate, Hessenberg reduction without Q,
// Francis iteration, the diagonal blocks read and scaled back.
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

}  // namespace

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

}  // namespace nusk_ops::application::linalg::eigen
