#include "nusk_ops/application/linalg/eigen/hessenberg.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

// Column segments up to this length are gathered without touching the heap.
constexpr std::size_t kInlineColumn = 128;

// Every matrix the reduction forms on its way is an orthogonal transformation of A, so
// no entry exceeds ‖A‖_F, and a reflector's update a − v·w adds at most 4·‖A‖_F to it.
// Below this Frobenius norm nothing the reduction forms can overflow; above it the
// matrix is reduced as A·2^-s and H scaled back.
constexpr int kNormCeilingExponent = 124;
constexpr const char* kHessenbergOverflow = "Hessenberg form entry exceeds the scalar range";

// The s that brings ‖A‖_F below 2^kNormCeilingExponent, 0 when it already lies there
// (so ordinary matrices keep every bit). The squares are summed in double from the f32
// entries, where none of them can overflow.
int norm_shift(std::span<const float> a) {
  double sum = 0.0;
  for (float v : a) sum += static_cast<double>(v) * static_cast<double>(v);
  const double norm = std::sqrt(sum);
  if (!(norm >= std::ldexp(1.0, kNormCeilingExponent))) return 0;
  return std::ilogb(norm) + 1 - kNormCeilingExponent;
}

nusk::Result<HessenbergReduction> reduce(const nusk::ArrayView& view, bool with_q) {
  auto order = require_square(view.layout.shape[0], view.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> a = row_major_copy(view);
  if (!all_finite(a)) return nusk::fail(storage_error("Hessenberg input contains a non-finite value"));
  // Entries that the move makes subnormal lie about 2^-250 below ‖A‖_F, far under the
  // reduction's own rounding of them.
  const int shift = norm_shift(a);
  if (shift != 0)
    for (float& v : a) v = std::ldexp(v, -shift);

  std::vector<float> q;
  if (with_q) {
    q.assign(a.size(), 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) q[i * n + i] = 1.0f;
  }
  std::vector<float> work;
  work.reserve(n);
  for (std::uint64_t k = 0; k + 2 < n; ++k) {
    SmallVec<float, kInlineColumn> x(n - k - 1);
    for (std::uint64_t i = k + 1; i < n; ++i) x[i - k - 1] = a[i * n + k];
    auto gen = householder_generate(x.span());
    if (!gen) continue;
    const HouseholderReflector& p = gen->reflector;
    householder_apply_left(p, a, n, k + 1, k, n, work);
    householder_apply_right(p, a, n, 0, n, k + 1);
    if (with_q) householder_apply_right(p, q, n, 0, n, k + 1);
  }
  // The left updates leave rounding residue below the subdiagonal.
  for (std::uint64_t i = 2; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) a[i * n + j] = 0.0f;
  // Q does not depend on the scale; an entry of H beyond the range is refused.
  if (shift != 0)
    if (auto r = scale_by_pow2_checked(a, shift, kHessenbergOverflow); !r) return nusk::fail(std::move(r.error()));
  return HessenbergReduction{std::move(a), std::move(q), n};
}

}  // namespace

nusk::Result<HessenbergReduction> hessenberg_reduce_with_q(const nusk::ArrayView& a) { return reduce(a, true); }

nusk::Result<HessenbergReduction> hessenberg_reduce_values(const nusk::ArrayView& a) { return reduce(a, false); }

nusk::Result<HessenbergFactors> hessenberg_decompose(const nusk::ArrayView& a) {
  auto red = hessenberg_reduce_with_q(a);  // checks the shape first
  if (!red) return nusk::fail(std::move(red.error()));
  nusk::OwnedArray2 q = wrap_row_major(std::move(red->q), red->n, red->n, "Q shape matches storage");
  nusk::OwnedArray2 h = wrap_row_major(std::move(red->h), red->n, red->n, "H shape matches storage");
  return HessenbergFactors{std::move(q), std::move(h)};
}

}  // namespace nusk_ops::application::linalg::eigen
