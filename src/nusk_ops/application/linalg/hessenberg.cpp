/*
 * Reduces a square matrix A to upper Hessenberg form H by Householder similarity transforms, so
 * that A = Q·H·Qᵀ up to rounding. One routine works on an owned row-major copy; the entry points
 * differ in whether it also accumulates Q and how the result is wrapped. Columns go left to right,
 * because each step relies on the zeros made before it.
 */
#include "nusk_ops/application/linalg/hessenberg.hpp"

#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/householder.hpp"

namespace nusk_ops::application::linalg {
namespace {

// Column segments up to this length are gathered without touching the heap.
constexpr std::size_t kInlineColumn = 128;

nusk::Result<HessenbergReduction> reduce(const nusk::ArrayView& view, bool with_q) {
  auto order = require_square(view.layout.shape[0], view.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> a = row_major_copy(view);
  if (!all_finite(a)) return nusk::fail(storage_error("Hessenberg input contains a non-finite value"));

  std::vector<float> q;
  if (with_q) {
    q.assign(a.size(), 0.0f);
    for (std::uint64_t i = 0; i < n; ++i) q[i * n + i] = 1.0f;
  }
  std::vector<float> work;
  work.reserve(n);
  // For n ≤ 2 nothing lies below the subdiagonal, so no step runs and Q stays the identity.
  for (std::uint64_t k = 0; k + 2 < n; ++k) {
    SmallVec<float, kInlineColumn> x(n - k - 1);
    for (std::uint64_t i = k + 1; i < n; ++i) x[i - k - 1] = a[i * n + k];
    auto gen = householder_generate(x.span());
    if (!gen) continue;
    const HouseholderReflector& p = gen->reflector;
    // Columns left of k are already eliminated in these rows. With n = 5, k = 1 this covers rows
    // 2…4, columns 1…4; the right update then mixes only columns 2…4, so column 1 keeps its new
    // zeros.
    householder_apply_left(p, a, n, k + 1, k, n, work);
    householder_apply_right(p, a, n, 0, n, k + 1);
    if (with_q) householder_apply_right(p, q, n, 0, n, k + 1);
  }
  // The left updates leave rounding residue below the subdiagonal.
  for (std::uint64_t i = 2; i < n; ++i)
    for (std::uint64_t j = 0; j + 1 < i; ++j) a[i * n + j] = 0.0f;
  // q is empty when with_q is false.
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

}  // namespace nusk_ops::application::linalg
