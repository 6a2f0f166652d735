/*
 * Solves the symmetric eigenproblem from input view to sorted eigenpairs. symmetric_eigen_jacobi
 * copies the input, has it validated, makes it exactly symmetric and scales it by a power of two
 * when the gate asks for that. The rotation process then works in place on that copy and on V,
 * which starts as the identity. The scaling is undone on the diagonal before sorting, and V's
 * columns follow the sorted order.
 */
#include "nusk_ops/application/linalg/eigen/jacobi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::eigen {
namespace {

constexpr const char* kEigenvalueOverflow = "Jacobi eigensolver: an eigenvalue exceeds the scalar range";

nusk::NuskError invalid(std::string text) { return nusk::InvalidInput{std::move(text)}; }

}  // namespace

float jacobi_frobenius_norm(std::span<const float> w) {
  float mu = 0.0f;
  // A NaN compares false inside std::max and leaves mu as it was, so this maximum does not reveal
  // one.
  for (float x : w) mu = std::max(mu, std::fabs(x));
  if (mu == 0.0f) return 0.0f;
  return mu * frobenius_in_units_of(w, mu);
}

std::uint64_t jacobi_rotation_budget(std::uint64_t n) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sq = 0;
  std::uint64_t budget = 0;
  // n = 3 gives 9, then 288; n = 0 gives 0, which the last line raises to 1. From n = 2^32 the
  // square itself overflows.
  if (__builtin_mul_overflow(n, n, &sq) || __builtin_mul_overflow(sq, std::uint64_t{32}, &budget)) return kMax;
  return std::max<std::uint64_t>(budget, 1);
}

nusk::Result<void> validate_symmetric_input(std::span<const float> w, std::uint64_t n, float tol) {
  if (!std::isfinite(tol) || tol < 0.0f)
    return nusk::fail(invalid("eigensolver tolerance must be finite and non-negative"));
  // Finiteness comes before symmetry because a comparison with NaN is false and could not flag a
  // pair.
  for (std::uint64_t t = 0; t < n * n; ++t) {
    if (!std::isfinite(w[t]))
      return nusk::fail(invalid(fmt::format("symmetric eigensolver input has a non-finite entry at ({0}, {1})",
                                            t / n, t % n)));
  }
  if (auto pair = first_asymmetric_pair(w, n))
    return nusk::fail(invalid(
        fmt::format("symmetric eigensolver input is not symmetric at ({0}, {1})", pair->i, pair->k)));
  return {};
}

std::vector<float> collect_diagonal(std::span<const float> w, std::uint64_t n) {
  std::vector<float> d(n);
  for (std::uint64_t i = 0; i < n; ++i) d[i] = w[i * n + i];
  return d;
}

void eigenpair_sort(std::span<std::uint64_t> indices, std::span<const float> w, std::uint64_t n) {
  // Ties keep their index order. A NaN on the diagonal would break the strict ordering
  // std::stable_sort requires.
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::uint64_t i, std::uint64_t j) { return w[i * n + i] < w[j * n + j]; });
}

nusk::OwnedArray2 eigenvector_matrix(std::vector<float> storage, std::uint64_t n) {
  return wrap_row_major(std::move(storage), n, n, "eigenvector shape matches storage");
}

nusk::Result<SymmetricEigen> symmetric_eigen_jacobi(const nusk::ArrayView& a, float tol) {
  auto order = require_square(a.layout.shape[0], a.layout.shape[1]);
  if (!order) return nusk::fail(std::move(order.error()));
  const std::uint64_t n = *order;
  std::vector<float> w = row_major_copy(a);
  if (auto r = validate_symmetric_input(w, n, tol); !r) return nusk::fail(std::move(r.error()));
  // Validation tolerates small differences between mirrored entries, but the rotations need exact
  // symmetry, so the upper triangle overwrites the lower.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i + 1; j < n; ++j) w[j * n + i] = w[i * n + j];

  auto gated = scaling_gate_jacobi(w, 1);
  if (!gated) return nusk::fail(std::move(gated.error()));
  // An empty gate result means no scaling. With k = 3 an entry 8 becomes 1, and an eigenvalue 1 is
  // later returned as 8; eigenvectors are unaffected by the factor.
  const std::int32_t k = gated->value_or(0);
  if (k != 0)
    for (float& x : w) x = std::ldexp(x, -k);

  std::vector<float> v(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  if (auto r = jacobi_rotate_until_converged(w, n, tol, jacobi_rotation_budget(n), v); !r)
    return nusk::fail(std::move(r.error()));

  std::vector<float> lambda = collect_diagonal(w, n);
  // Scaling back can push a value to infinity, hence the check that follows.
  for (float& x : lambda) x = std::ldexp(x, k);
  if (!all_finite(lambda)) return nusk::fail(nusk::Overflow{kEigenvalueOverflow});
  // The sort and the final loop read eigenvalues from w's diagonal, so the rescaled ones go back
  // there first.
  for (std::uint64_t i = 0; i < n; ++i) w[i * n + i] = lambda[i];

  std::vector<std::uint64_t> indices(n);
  std::iota(indices.begin(), indices.end(), std::uint64_t{0});
  eigenpair_sort(indices, w, n);
  std::vector<float> values(n);
  std::vector<float> vectors(n * n, 0.0f);
  for (std::uint64_t e = 0; e < n; ++e) {
    // For a diagonal (5, 2) indices is (1, 0), so output column 0 takes V's column 1.
    const std::uint64_t f = indices[e];
    values[e] = w[f * n + f];
    for (std::uint64_t r = 0; r < n; ++r) vectors[r * n + e] = v[r * n + f];
  }
  return SymmetricEigen{std::move(values), eigenvector_matrix(std::move(vectors), n)};
}

}  // namespace nusk_ops::application::linalg::eigen
