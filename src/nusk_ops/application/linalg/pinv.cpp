#include "nusk_ops/application/linalg/pinv.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/application/linalg/svd.hpp"

namespace nusk_ops::application::linalg {
namespace {

constexpr std::size_t kInlineReciprocals = 128;
constexpr std::uint32_t kMagnitudeMask = 0x7FFFFFFFu;
constexpr std::uint32_t kInfinityBits = 0x7F800000u;

}  // namespace

nusk::Result<nusk::OwnedArray2> svd_pseudoinverse(const nusk::ArrayView& a) {
  const std::uint64_t m = a.layout.shape[0];
  const std::uint64_t n = a.layout.shape[1];
  auto f = svd_decompose(a);
  if (!f) return nusk::fail(std::move(f.error()));
  const std::vector<float>& s = f->s;
  const std::uint64_t k = s.size();

  float smax = 0.0f;
  for (float x : s)
    if (x > smax) smax = x;
  // The cut-off follows the short dimension: the rounding a thin SVD leaves in its
  // singular values grows with min(m, n), while a cut-off that grew with a long column
  // would drop the genuine singular values of a tall, well-conditioned design. A factor
  // of 1 or more drops every value, as the cut-off σmax does, so the product with σmax
  // is only formed where it cannot overflow.
  const float factor = static_cast<float>(std::min(m, n)) * 0x1p-23f;
  const float tol = factor < 1.0f ? factor * smax : smax;

  // σmax/σ_j of a retained value is below 2^23, so the sum is formed in units of
  // 1/σmax and divided by σmax once at the end: 1/σ_j alone may exceed the f32 range
  // although every entry of A⁺ fits.
  SmallVec<float, kInlineReciprocals> r(k, 0.0f);
  bool any = false;
  for (std::uint64_t j = 0; j < k; ++j) {
    if (!(s[j] > tol)) continue;
    r[j] = smax / s[j];
    any = true;
  }

  const std::vector<float>& u = f->u.data;  // [m, k]
  const std::vector<float>& v = f->v.data;  // [n, k]
  std::vector<float> p(n * m, 0.0f);
  if (any)
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t c = 0; c < m; ++c) {
        const float acc = pairwise_sum(k, [&](std::uint64_t j) {
          const float t = (r[j] * v[i * k + j]) * u[c * k + j];
          return t;
        });
        const float x = acc / smax;
        if ((std::bit_cast<std::uint32_t>(x) & kMagnitudeMask) >= kInfinityBits)
          return nusk::fail(nusk::Overflow{"pseudoinverse: a retained singular value's reciprocal exceeds the scalar range"});
        p[i * m + c] = x;
      }
  return wrap_row_major(std::move(p), n, m, "pseudoinverse shape [cols, rows] matches storage");
}

}  // namespace nusk_ops::application::linalg
