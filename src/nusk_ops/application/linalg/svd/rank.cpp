#include "nusk_ops/application/linalg/svd/rank.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

namespace nusk_ops::application::linalg::svd {

// The cut-off sits above the rounding noise the values-only SVD leaves in the singular
// values of exactly rank-deficient f32 matrices, measured by bench/rank/noise.py at
// scales 1e-30, 1 and 1e30 in units of 2^-23·σmax: copies of one column or row at long
// sides 2 … 3·10^6 and short sides 2 … 16 (40 draws each up to 10^5 values), integer
// products of rank r at aspect ratios up to 10^6 both ways and of order up to 1000,
// float32-rounded products n × r · r × n (n = 130 … 1000; r = n − 1, n/2, 10), outer
// products, a dependent column in 10^5 × 5 and 10^6 × 4, zero rows and columns. The
// largest noise, from copies of a column, grows with the long side L up to a few
// thousand and no further (0.76 at L = 2, 3.9 at 64, 7.2 at 128, 7.9 at 1000, 8.2 at
// 10^4, 4.9 at 10^5, 4.1 at 3·10^6); every other family stays under 2.4. 4.5·log2(L)
// lies at least 4.4 times above every measured value (the least at 2 × 128: 7.19 against
// 31.5). The genuine values it must keep are far above it but on the smallest squares:
// diag(1, 1e-6) and diag(1e6, a rotation) at 8.39 (τ 4.5 and 7.1), Hilbert(5) at 17.6
// (τ 10.4), the Vandermonde matrix of order 10 at 17.2 (τ 14.9, its tenth value being
// noise at 0.56); designs of 10^5 … 10^7 rows of condition 10^4 keep 837 against τ
// 74.7 … 104.6.
float rank_cutoff(std::uint64_t m, std::uint64_t n) {
  const double longest = static_cast<double>(std::max<std::uint64_t>({m, n, 1}));
  return static_cast<float>(4.5 * std::log2(longest) * 0x1p-23);
}

std::uint64_t rank_of_singular_values(std::span<const float> s, std::uint64_t m, std::uint64_t n) {
  float smax = 0.0f;
  for (float x : s) smax = std::max(smax, x);
  // τ < 2^-15 for any size, so the product cannot overflow.
  const float cut = rank_cutoff(m, n) * smax;
  return static_cast<std::uint64_t>(std::count_if(s.begin(), s.end(), [&](float x) { return x > cut; }));
}

namespace {

// The count on the gate's A·2^-k, for a finite non-empty view.
nusk::Result<std::uint64_t> rank_of_finite(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  auto gate = scaling_gate_svd(a, 2, m, n);
  if (!gate) return nusk::fail(std::move(gate.error()));
  auto s = *gate ? svd_values_path(nusk::array2_view((*gate)->array)) : svd_values_path(a);
  if (!s) return nusk::fail(std::move(s.error()));
  return rank_of_singular_values(*s, m, n);
}

}  // namespace

nusk::Result<std::uint64_t> svd_numerical_rank(const nusk::ArrayView& a) {
  if (auto ok = svd_check_finite(a); !ok) return nusk::fail(std::move(ok.error()));
  return rank_of_finite(a);
}

nusk::Result<NumericalRank> numerical_rank(const nusk::ArrayView& a) {
  if (a.layout.shape[0] == 0 || a.layout.shape[1] == 0) return NumericalRank{};
  if (svd_check_finite(a)) {
    auto rank = rank_of_finite(a);
    if (!rank) return nusk::fail(std::move(rank.error()));
    return NumericalRank{*rank, false, false};
  }
  // A non-empty view fails the check only on a NaN or an infinity: tell which.
  NumericalRank out;
  nusk::ElementIter it = nusk::element_iter2_new(a);
  while (auto x = nusk::element_iter2_next(it)) {
    if (std::isnan(*x)) out.has_nan = true;
    else if (std::isinf(*x)) out.has_infinity = true;
  }
  return out;
}

}  // namespace nusk_ops::application::linalg::svd
