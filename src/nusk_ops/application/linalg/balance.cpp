#include "nusk_ops/application/linalg/balance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"

namespace nusk_ops::application::linalg {
namespace {

// Bounds on the factors and on the norms they move: 2^-102 keeps eps·x normal for the
// norms the iteration compares, and 2^102 its mirror; the cumulative factor of one
// index stays within 2^±103.
constexpr float kSmall = 0x1p-102f;
constexpr float kLarge = 0x1p102f;
constexpr float kSmallTotal = 0x1p-103f;
constexpr float kLargeTotal = 0x1p103f;
// A step is taken only when it lowers c + r below this fraction of its old value.
constexpr float kGain = 0.95f;
// Each taken step lowers the off-diagonal 1-norm by 5% and the factors are bounded, so
// the sweeps end on their own; this cap only bounds the work on pathological input.
constexpr int kMaxSweeps = 512;

}  // namespace

bool balance_pow2(std::span<float> a, std::uint64_t n) {
  if (n < 2) return false;
  std::vector<float> total(n, 1.0f);  // the factor applied to each index so far
  bool changed = false;
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    bool moved = false;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Off-diagonal 1-norms of column i (c) and row i (r), and their largest entries.
      auto col = [&](std::uint64_t j) { return j == i ? 0.0f : std::fabs(a[j * n + i]); };
      auto row = [&](std::uint64_t j) { return j == i ? 0.0f : std::fabs(a[i * n + j]); };
      float c = pairwise_sum(n, col);
      float r = pairwise_sum(n, row);
      if (c == 0.0f || r == 0.0f) continue;  // isolated: no similarity of this index helps
      float ca = 0.0f;
      float ra = 0.0f;
      for (std::uint64_t j = 0; j < n; ++j) {
        ca = std::max(ca, col(j));
        ra = std::max(ra, row(j));
      }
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
      const float inv = 1.0f / f;  // exact: f is a power of two within 2^±102
      for (std::uint64_t j = 0; j < n; ++j)
        if (j != i) {
          a[i * n + j] *= inv;
          a[j * n + i] *= f;
        }
      moved = true;
      changed = true;
    }
    if (!moved) break;
  }
  return changed;
}

}  // namespace nusk_ops::application::linalg
