#include "nusk_ops/application/linalg/svd/bidiagonal_bisection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <immintrin.h>
#include <limits>

#include "base/stop.hpp"
#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

// A bracket is done when its ends lie at most this many doubles apart: 2^-32 of the
// value, far below f32's rounding of it.
constexpr std::uint64_t kBracketUlps = std::uint64_t{1} << 20;

// For every shift of a batch, the number of singular values below √τ[a] (τ[a] > 0): the
// negative pivots of the factorization BᵀB − τ·I = L·diag(p)·Lᵀ in its differential form,
//   p_i = d_i² + s_i,  s_{i+1} = e_i²·s_i/p_i − τ,  s_0 = −τ,
// whose roundings amount to relative changes of a few units in d_i², e_i² and in p_i
// alone, so each count is exact for a bidiagonal whose values lie within about 4k·2^-53
// of B's, relatively. A pivot that vanishes (or falls inside pivmin) is taken as −pivmin.
// The shifts' recurrences run side by side, row by row: each one's division waits for its
// last, and the others' fill that wait. The batch holds a multiple of 4 shifts; the AVX2
// form takes them four to a register with the same operations, so the same bits.
void count_below_portable(std::span<const double> d2, std::span<const double> e2, std::span<const double> tau,
                          double pivmin, std::span<double> s, std::span<std::uint64_t> negative) {
  const std::size_t shifts = tau.size();
  for (std::size_t a = 0; a < shifts; ++a) {
    s[a] = -tau[a];
    negative[a] = 0;
  }
  for (std::size_t i = 0; i < d2.size(); ++i) {
    const double di = d2[i], ei = e2[i];
    for (std::size_t a = 0; a < shifts; ++a) {
      double p = di + s[a];
      p = std::fabs(p) < pivmin ? -pivmin : p;
      negative[a] += p < 0.0 ? 1 : 0;
      s[a] = ei * (s[a] / p) - tau[a];
    }
  }
}

PAVIK_TARGET_AVX2_FMA void count_below_avx2(std::span<const double> d2, std::span<const double> e2,
                                            std::span<const double> tau, double pivmin, std::span<double> s,
                                            std::span<std::uint64_t> negative) {
  const std::size_t shifts = tau.size();
  const __m256d zero = _mm256_setzero_pd();
  const __m256d limit = _mm256_set1_pd(pivmin);
  const __m256d floor = _mm256_set1_pd(-pivmin);
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
  for (std::size_t a = 0; a < shifts; a += 4) {
    _mm256_storeu_pd(s.data() + a, _mm256_sub_pd(zero, _mm256_loadu_pd(tau.data() + a)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(negative.data() + a), _mm256_setzero_si256());
  }
  for (std::size_t i = 0; i < d2.size(); ++i) {
    const __m256d di = _mm256_set1_pd(d2[i]), ei = _mm256_set1_pd(e2[i]);
    for (std::size_t a = 0; a < shifts; a += 4) {
      const __m256d sa = _mm256_loadu_pd(s.data() + a);
      __m256d p = _mm256_add_pd(di, sa);
      p = _mm256_blendv_pd(p, floor, _mm256_cmp_pd(_mm256_and_pd(p, magnitude), limit, _CMP_LT_OQ));
      __m256i* count = reinterpret_cast<__m256i*>(negative.data() + a);
      // A true comparison is all ones, −1 as an integer lane.
      const __m256i below = _mm256_castpd_si256(_mm256_cmp_pd(p, zero, _CMP_LT_OQ));
      _mm256_storeu_si256(count, _mm256_sub_epi64(_mm256_loadu_si256(count), below));
      const __m256d next = _mm256_sub_pd(_mm256_mul_pd(ei, _mm256_div_pd(sa, p)), _mm256_loadu_pd(tau.data() + a));
      _mm256_storeu_pd(s.data() + a, next);
    }
  }
}

void count_below(std::span<const double> d2, std::span<const double> e2, std::span<const double> tau,
                 double pivmin, std::span<double> s, std::span<std::uint64_t> negative) {
  if (tau.size() % 4 != 0) base::stop("invariant: shifts come four at a time");
  if (pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable)
    count_below_avx2(d2, e2, tau, pivmin, s, negative);
  else
    count_below_portable(d2, e2, tau, pivmin, s, negative);
}

// The k = d.size() values in increasing order, each bracket narrowed until it is no wider
// than kBracketUlps or `settled`(lo, hi) holds. Brackets that are the same (all of them at
// first, then every run of values not yet told apart) share one probe: a count at a point
// answers for every value whose bracket holds it.
template <typename Settled>
std::vector<double> bisect(std::span<const double> d, std::span<const double> e, Settled settled) {
  const std::uint64_t k = d.size();
  if (k == 0) return {};
  if (e.size() + 1 < k) base::stop("invariant: a bidiagonal has k − 1 superdiagonal entries");
  std::vector<double> d2(k), e2(k, 0.0);
  double largest = 0.0;
  for (std::uint64_t i = 0; i < k; ++i) {
    d2[i] = d[i] * d[i];
    largest = std::max(largest, std::fabs(d[i]));
    if (i + 1 < k) {
      e2[i] = e[i] * e[i];
      largest = std::max(largest, std::fabs(e[i]));
    }
  }
  // The callers check their matrix for non-finite entries first, and a finite f32 matrix's
  // bands lie far below 2^500.
  const bool finite = std::all_of(d.begin(), d.end(), [](double x) { return std::isfinite(x); }) &&
                      std::all_of(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(k - 1),
                                  [](double x) { return std::isfinite(x); });
  if (!finite || !std::isfinite(largest * largest * 4.0))
    base::stop("invariant: bisection gets finite bands whose squares stay finite");
  std::vector<double> values(k, 0.0);
  if (largest == 0.0) return values;
  // Every value lies below ‖B‖₁ ≤ twice the largest entry.
  const double bound = 2.0 * largest;
  const double pivmin = std::numeric_limits<double>::min() * std::max(1.0, largest * largest);

  // σ_(j) (increasing) lies in [lo[j], hi[j]]: fewer than j + 1 values lie below lo[j],
  // at least j + 1 below hi[j]. Each round probes every bracket still open, halfway.
  std::vector<double> lo(k, 0.0), hi(k, bound);
  const auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
  const auto halfway = [&](std::uint64_t j) {
    // Along the bits of non-negative doubles: halves the bracket's binary exponents while
    // they differ, then its width.
    return std::bit_cast<double>(bits(lo[j]) + (bits(hi[j]) - bits(lo[j])) / 2);
  };
  std::vector<std::uint64_t> open, probe, below(k + 3);
  std::vector<double> x, tau, s(k + 3);
  for (;;) {
    open.clear();
    probe.clear();
    x.clear();
    std::uint64_t last = k;  // the last open value, whose probe a same bracket takes
    for (std::uint64_t j = 0; j < k; ++j) {
      if (bits(hi[j]) - bits(lo[j]) <= kBracketUlps || settled(lo[j], hi[j])) continue;
      if (last == k || lo[j] != lo[last] || hi[j] != hi[last]) x.push_back(halfway(j));
      open.push_back(j);
      probe.push_back(x.size() - 1);
      last = j;
    }
    if (open.empty()) break;
    while (x.size() % 4 != 0) x.push_back(x.back());
    tau.resize(x.size());
    for (std::size_t a = 0; a < x.size(); ++a) tau[a] = x[a] * x[a];
    count_below(d2, e2, tau, pivmin, s, below);
    for (std::size_t a = 0; a < open.size(); ++a) {
      const std::uint64_t j = open[a];
      (below[probe[a]] > j ? hi[j] : lo[j]) = x[probe[a]];
    }
  }
  for (std::uint64_t j = 0; j < k; ++j) values[j] = halfway(j);
  return values;
}

// The values of B in increasing order, B split where a superdiagonal entry is exactly zero:
// the blocks' values together are B's, each block's counts cost O(its order), and a block of
// one row is its entry's magnitude, exactly (a diagonal, and the exact zeros a reduction of
// copies or of a low-rank matrix ends in, cost nothing to count).
template <typename Settled>
std::vector<double> bisect_blocks(std::span<const double> d, std::span<const double> e, Settled settled) {
  const std::uint64_t k = d.size();
  if (k == 0) return {};
  if (e.size() + 1 < k) base::stop("invariant: a bidiagonal has k − 1 superdiagonal entries");
  std::vector<double> values;
  values.reserve(k);
  std::uint64_t begin = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    if (i + 1 < k && e[i] != 0.0) continue;  // a NaN stays inside its block, whose checks stop on it
    if (i == begin) {
      if (!std::isfinite(d[i])) base::stop("invariant: bisection gets finite bands whose squares stay finite");
      values.push_back(std::fabs(d[i]));
    } else {
      const std::vector<double> block = bisect(d.subspan(begin, i + 1 - begin), e.subspan(begin, i - begin), settled);
      values.insert(values.end(), block.begin(), block.end());
    }
    begin = i + 1;
  }
  std::sort(values.begin(), values.end());
  return values;
}

}  // namespace

std::vector<double> bidiagonal_values_bisection(std::span<const double> d, std::span<const double> e) {
  return bisect_blocks(d, e, [](double, double) { return false; });
}

std::vector<float> bidiagonal_values_f32(std::span<const double> d, std::span<const double> e, std::int32_t exponent) {
  // A bracket is settled once both its ends round to the same f32 after the scaling: the
  // value inside it, and any narrower bracket's halfway point, round there too (rounding is
  // monotone). The product with a power of two rounds as ldexp does, and then once into f32.
  const double scale = std::ldexp(1.0, -exponent);
  const auto rounded = [scale](double v) { return static_cast<float>(v * scale); };
  const std::vector<double> wide =
      bisect_blocks(d, e, [&](double lo, double hi) { return rounded(lo) == rounded(hi); });
  std::vector<float> out(wide.size());
  for (std::size_t j = 0; j < wide.size(); ++j) out[j] = rounded(wide[j]);
  return out;
}

}  // namespace nusk_ops::application::linalg::svd
