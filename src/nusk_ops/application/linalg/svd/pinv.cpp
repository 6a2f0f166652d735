#include "nusk_ops/application/linalg/svd/pinv.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"
#include "nusk_ops/application/linalg/svd/rank.hpp"
#include "nusk_ops/application/linalg/svd/svd.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

constexpr std::size_t kInlineReciprocals = 128;
constexpr std::uint32_t kMagnitudeMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;

}  // namespace

nusk::Result<nusk::OwnedArray2> svd_pseudoinverse(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  if (auto ok = svd_check_finite(a); !ok) return nusk::fail(std::move(ok.error()));
  // Everything below works on the gate's copy A·2^-k, whose singular values all fit f32;
  // A⁺ = 2^-k·(A·2^-k)⁺ is scaled back entry by entry at the end.
  auto gate = scaling_gate_svd(a, 2, m, n);
  if (!gate) return nusk::fail(std::move(gate.error()));
  const nusk::ArrayView w = *gate ? nusk::array2_view((*gate)->array) : a;
  const std::int32_t k_gate = *gate ? (*gate)->k : 0;
  // The rank comes from the values-only SVD of the same copy, counted by the function
  // matrix_rank uses, so trace(A⁺·A) is matrix_rank's answer on every input; the vectors
  // path's own singular values differ from those in the last bits and only serve the
  // inversion.
  auto values = svd_values_path(w);
  if (!values) return nusk::fail(std::move(values.error()));
  const std::uint64_t rank = rank_of_singular_values(*values, m, n);
  auto f = svd_orient(w);
  if (!f) return nusk::fail(std::move(f.error()));
  if (*gate) std::vector<float>().swap((*gate)->array.data);  // the factors are all that is read from here on
  const std::vector<float>& s = f->s;
  const std::uint64_t k = s.size();
  const float smax = k > 0 ? s[0] : 0.0f;  // descending

  // σmax/σ_j of a retained value is below 1/τ, so the sum is formed in units of
  // 1/σmax and divided by σmax once at the end: 1/σ_j alone may exceed the f32 range
  // although every entry of A⁺ fits.
  SmallVec<float, kInlineReciprocals> r(k, 0.0f);
  std::uint64_t kept = 0;
  for (; kept < std::min(rank, k); ++kept) {
    if (!(s[kept] > 0.0f)) break;
    r[kept] = smax / s[kept];
  }

  // A⁺·σmax = W·U_rᵀ with W = V_r·diag(σmax/σ_j): only the kept columns take part, so the
  // product costs n·m·kept, and a matrix of rank one costs one outer product. U_rᵀ is
  // formed once (kept × m, row-major) in place of U; W a band of rows of A⁺ at a time.
  std::vector<float> p(n * m, 0.0f);
  if (kept > 0) {
    std::vector<float> ut(kept * m, 0.0f);
    for (std::uint64_t c = 0; c < m; ++c)
      for (std::uint64_t j = 0; j < kept; ++j) ut[j * m + c] = f->u.data[c * k + j];
    std::vector<float>().swap(f->u.data);
    const std::vector<float>& v = f->v.data;  // [n, k]
    // Each GEMM packs its block of U_rᵀ whole, so the rows of A⁺ go in as few bands as
    // keep the partials of the blocked sum within the size of A⁺ itself: one band up to
    // kGemmBlock kept values, which need no partials.
    const std::uint64_t partial_slots = pairwise_rows_scratch(kept, 1, kGemmBlock);
    const std::uint64_t band = partial_slots == 0 ? n : (n + partial_slots - 1) / partial_slots;
    std::vector<float> wb, partials;
    for (std::uint64_t i0 = 0; i0 < n; i0 += band) {
      const std::uint64_t rows = std::min(band, n - i0);
      const std::span<float> out(p.data() + i0 * m, rows * m);
      // The kept columns in blocks of kGemmBlock, each block's product one GEMM, the
      // block partials combined pairwise: the order of the host's long sums.
      pairwise_rows(kept, out, partials, [&](std::uint64_t j0, std::uint64_t j1, std::span<float> acc) {
        const std::uint64_t h = j1 - j0;
        wb.assign(rows * h, 0.0f);
        for (std::uint64_t i = 0; i < rows; ++i)
          for (std::uint64_t j = 0; j < h; ++j) wb[i * h + j] = r[j0 + j] * v[(i0 + i) * k + j0 + j];
        gemm_accumulate(wb, std::span<const float>(ut).subspan(j0 * m, h * m), acc, rows, m, h);
      }, kGemmBlock);
    }
    for (float& e : p) {
      const float x = e / smax;
      // The copy's σmax lies in the gate's range and σmax/σ_j below 1/τ, so x is finite.
      if ((std::bit_cast<std::uint32_t>(x) & kMagnitudeMask) >= kInfinityBits)
        return nusk::fail(nusk::Overflow{"pseudoinverse: a retained singular value's reciprocal exceeds the scalar range"});
      // Rounded once into f32: ±inf beyond the range, subnormal or zero below it.
      e = k_gate == 0 ? x : std::ldexp(x, -k_gate);
    }
  }
  return wrap_row_major(std::move(p), n, m, "pseudoinverse shape [cols, rows] matches storage");
}

}  // namespace nusk_ops::application::linalg::svd
