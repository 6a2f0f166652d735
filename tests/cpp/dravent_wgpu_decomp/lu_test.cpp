// Blocked LU on the real device: P·A = L·U against f64 loops across block boundaries,
// pivots found below the diagonal block, the packed-LU split of the result, and the
// refusals of the entry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "decomp_fixture.hpp"
#include "dravent_wgpu/application/decomposition/lu.hpp"

namespace dravent_wgpu::application::decomposition {
namespace {

using namespace decomp_testing;

// Factors `a` (n × n), splits the factor on the device and checks P·A = L·U entry by
// entry against f64 loops over the downloaded L and U.
void expect_lu_reconstructs(const std::vector<float>& a, std::uint64_t n) {
  SCOPED_TRACE(::testing::Message() << "n = " << n);
  const WgpuBuffer operand = upload(a);
  auto lu = webgpu_lu(device(), operand, dense(n, n));
  ASSERT_TRUE(lu) << text(lu.error());
  ASSERT_EQ(lu->n, n);
  EXPECT_EQ(download(operand), a);  // the operand is never written

  // The device factor and its host mirror hold the same values.
  const auto device_factor = download(lu->factor);
  EXPECT_EQ(device_factor, lu->factors.packed.data);

  auto perm = lu->factors.perm;
  ASSERT_EQ(perm.size(), n);
  std::vector<std::uint64_t> sorted = perm;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> iota(n);
  std::iota(iota.begin(), iota.end(), std::uint64_t{0});
  ASSERT_EQ(sorted, iota);
  // The parity is the sign of the permutation, counted by cycles.
  std::vector<bool> seen(n, false);
  int sign = 1;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    std::uint64_t len = 0;
    for (std::uint64_t j = i; !seen[j]; j = perm[j], ++len) seen[j] = true;
    if (len % 2 == 0) sign = -sign;
  }
  EXPECT_EQ(lu->factors.sign, sign);

  auto split = webgpu_split_packed_lu(device(), lu->factor, n);
  ASSERT_TRUE(split) << text(split.error());
  const auto l = download(split->first), u = download(split->second);
  const Product lu_product = product(l, u, n, n, n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      ASSERT_EQ(l[i * n + j], i > j ? device_factor[i * n + j] : (i == j ? 1.0f : 0.0f));
      ASSERT_EQ(u[i * n + j], i <= j ? device_factor[i * n + j] : 0.0f);
      // Gaussian elimination's backward error: |P·A − L·U| ≤ γ_n·|L|·|U| with
      // γ_n ≈ n·2^-24; (n + 2)·2^-23 leaves a factor of two.
      const double tol = double(n + 2) * kEps * lu_product.magnitude[i * n + j];
      ASSERT_NEAR(a[perm[i] * n + j], lu_product.value[i * n + j], tol) << i << ", " << j;
    }
  // Partial pivoting keeps every multiplier at most 1 in magnitude.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j) ASSERT_LE(std::fabs(l[i * n + j]), 1.0f) << i << ", " << j;
}

TEST(WebgpuLu, ReconstructsAcrossBlockBoundaries) {
  // 64 is one block without a GEMM pass; 65 adds a 1-column panel and one GEMM of
  // m = n = 1, k = 64; 130 has three panels and two GEMM passes.
  for (std::uint64_t n : {1u, 5u, 64u, 65u, 130u})
    expect_lu_reconstructs(random_values(n * n, -1.0f, 1.0f, 100 + std::uint32_t(n)), n);
}

TEST(WebgpuLu, PivotsBelowTheDiagonalBlock) {
  // The reversal permutation of order 65: every pivot of the first block lies in the
  // rows below it, and the matrix is invertible.
  const std::uint64_t n = 65;
  std::vector<float> a(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + (n - 1 - i)] = 1.0f;
  expect_lu_reconstructs(a, n);
  // A graded matrix whose largest entry of each column sits far below the diagonal.
  const std::uint64_t m = 70;
  auto b = random_values(m * m, -1.0f, 1.0f, 9);
  for (std::uint64_t j = 0; j < m; ++j) b[((j + 40) % m) * m + j] = 4.0f + float(j);
  expect_lu_reconstructs(b, m);
}

TEST(WebgpuLu, OneByOneAndEmpty) {
  auto one = webgpu_lu(device(), upload(std::vector<float>{-3.0f}), dense(1, 1));
  ASSERT_TRUE(one) << text(one.error());
  EXPECT_EQ(one->factors.perm, std::vector<std::uint64_t>{0});
  EXPECT_EQ(one->factors.sign, 1);
  EXPECT_EQ(download(one->factor), std::vector<float>{-3.0f});

  auto empty = webgpu_lu(device(), upload(std::vector<float>{}), dense(0, 0));
  ASSERT_TRUE(empty) << text(empty.error());
  EXPECT_EQ(empty->n, 0u);
  EXPECT_TRUE(empty->factors.perm.empty());
  EXPECT_TRUE(empty->factors.packed.data.empty());
  EXPECT_EQ(empty->factor.len, 0u);
  auto split = webgpu_split_packed_lu(device(), empty->factor, 0);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first.len, 0u);
}

TEST(WebgpuLu, Refusals) {
  const WebgpuDeviceContext other = fresh_device();
  const auto nine = random_values(9, -1.0f, 1.0f, 3);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    WgpuBuffer operand;
    nusk::Layout2 layout;
    std::string message;
  };
  // Column 1 becomes exactly zero below the first pivot (2) after one exact step.
  const std::vector<float> singular{1, 2, 2, 4};
  const std::vector<Case> cases{
      {"non-square", upload(std::vector<float>(6, 1.0f)), dense(2, 3),
       "kernel dispatch failed: Decomposition requires a square matrix, got shape [2, 3]"},
      {"outside storage", upload(std::vector<float>(8, 1.0f)), dense(3, 3),
       "kernel dispatch failed: layout rejected: Storage error: storage length 8 does not cover layout physical "
       "offsets 0..=8"},
      {"transposed", upload(nine), nusk::Layout2{{3, 3}, {1, 3}, 0},
       "kernel dispatch failed: LU blocked decomposition requires a dense C-contiguous zero-offset operand; got shape "
       "[3, 3], strides [1, 3], offset 0 \u2014 materialize the view first (e.g. an identity strided copy into a "
       "fresh buffer)"},
      {"offset", upload(std::vector<float>(10, 1.0f)), nusk::Layout2{{3, 3}, {3, 1}, 1},
       "kernel dispatch failed: LU blocked decomposition requires a dense C-contiguous zero-offset operand; got shape "
       "[3, 3], strides [3, 1], offset 1 \u2014 materialize the view first (e.g. an identity strided copy into a "
       "fresh buffer)"},
      {"foreign", upload(nine, other), dense(3, 3),
       "kernel dispatch failed: WGPU LU input buffer belongs to a different device"},
      {"zero pivot", upload(singular), dense(2, 2),
       "kernel dispatch failed: LU panel factorisation failed: pivot column 1 is exactly zero"},
      {"zero column", upload(std::vector<float>(4, 0.0f)), dense(2, 2),
       "kernel dispatch failed: LU panel factorisation failed: pivot column 0 is exactly zero"},
      // Finite input whose elimination overflows: 3e38 − (−1)·3e38.
      {"overflow", upload(std::vector<float>{1, 3e38f, -1, 3e38f}), dense(2, 2),
       "kernel dispatch failed: LU panel factorisation failed: factor entry 3 is non-finite (inf)"},
      {"NaN", upload(std::vector<float>{1, 2, nan, 4}), dense(2, 2),
       "kernel dispatch failed: LU panel factorisation failed: entry 2 is non-finite (NaN)"},
  };
  for (const auto& c : cases) {
    auto r = webgpu_lu(device(), c.operand, c.layout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), c.message) << c.name;
  }
  EXPECT_EQ(text(lu_failed_error(nusk::StorageError{"x"})),
            "kernel dispatch failed: LU decomposition failed: Storage error: x");
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
