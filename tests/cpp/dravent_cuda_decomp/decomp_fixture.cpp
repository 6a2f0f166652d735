/*
 * Extends the operation suites' leak check to page-locked host blocks and supplies f64 reference
 * arithmetic on row-major matrices. SetUp records the host block and retained staging counts once
 * the base fixture is ready, and TearDown compares them after the base has torn down. The matrix
 * helpers widen f32 data first, so that a reference product adds little rounding of its own to the
 * error being measured.
 */
#include "decomp_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dravent_cuda/application/decomposition/region.hpp"

namespace cuda_decomp_test {

void DecompTest::SetUp() {
  OpsTest::SetUp();
  if (HasFatalFailure()) return;
  baseline_host_ = host_allocations();
  baseline_retained_ = dravent_cuda::application::decomposition::retained_region_staging_count();
}

void DecompTest::TearDown() {
  OpsTest::TearDown();
  if (standin().counts_fn == nullptr) return;
  // Only blocks retained since SetUp are allowed: if the count went from 2 to 3, one extra host
  // block is accepted.
  const std::size_t retained =
      dravent_cuda::application::decomposition::retained_region_staging_count() - baseline_retained_;
  EXPECT_EQ(host_allocations(), baseline_host_ + retained) << "page-locked staging left behind";
}

std::uint64_t DecompTest::host_allocations() { return standin().counts().host_allocations; }
std::uint64_t DecompTest::modules() { return cuda_ops_test::loaded_modules(); }

std::vector<double> matmul(const std::vector<double>& a, const std::vector<double>& b, std::uint64_t m,
                           std::uint64_t k, std::uint64_t n) {
  // a is m × k and b is k × n, so the result is m × n; k = 0 leaves it all zeros.
  std::vector<double> c(m * n, 0.0);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t t = 0; t < k; ++t)
      for (std::uint64_t j = 0; j < n; ++j) c[i * n + j] += a[i * k + t] * b[t * n + j];
  return c;
}

std::vector<double> widen(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

std::vector<double> transpose(const std::vector<double>& a, std::uint64_t rows, std::uint64_t cols) {
  std::vector<double> t(a.size());
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

double max_abs(const std::vector<double>& a) {
  double m = 0.0;
  for (double x : a) m = std::max(m, std::fabs(x));
  return m;
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  // Infinity exceeds any finite tolerance, so a wrong length fails the comparison without reading
  // out of bounds.
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

std::vector<float> spd_matrix(std::uint64_t n, std::uint32_t seed) {
  const std::vector<double> b = widen(random_values(n * n, seed));
  const std::vector<double> bbt = matmul(b, transpose(b, n, n), n, n, n);
  std::vector<float> a(n * n);
  // B·Bᵀ has no negative eigenvalue, so adding the identity puts them all at 1 or above before
  // rounding to f32.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      a[i * n + j] = static_cast<float>(bbt[i * n + j] / static_cast<double>(n) + (i == j ? 1.0 : 0.0));
  return a;
}

}  // namespace cuda_decomp_test
