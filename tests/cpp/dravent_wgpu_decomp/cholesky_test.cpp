// Blocked Cholesky on the real device: A = L·Lᵀ against f64 loops across block
// boundaries, the zeroed upper triangle, and the refusals of the entry.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "decomp_fixture.hpp"
#include "dravent_wgpu/application/decomposition/cholesky.hpp"

namespace dravent_wgpu::application::decomposition {
namespace {

using namespace decomp_testing;

TEST(WebgpuCholesky, ReconstructsAcrossBlockBoundaries) {
  // 64: one panel, no SYRK pass; 65: one SYRK of a 1 × 1 trailing block; 130: three
  // panels, two SYRK passes.
  for (std::uint64_t n : {1u, 3u, 64u, 65u, 130u}) {
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    const auto a = spd_matrix(n, 200 + std::uint32_t(n));
    // Only the lower triangle is read: poison the strict upper one of the operand.
    auto operand_values = a;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = i + 1; j < n; ++j) operand_values[i * n + j] = 1.0e6f + float(j);
    const WgpuBuffer operand = upload(operand_values);
    auto chol = webgpu_cholesky(device(), operand, dense(n, n));
    ASSERT_TRUE(chol) << text(chol.error());
    ASSERT_EQ(chol->n, n);
    EXPECT_EQ(download(operand), operand_values);

    const auto l = download(chol->factor);
    ASSERT_EQ(l.size(), n * n);
    ASSERT_EQ(chol->diagonal.size(), n);
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(chol->diagonal[i], l[i * n + i]) << i;
      EXPECT_GT(l[i * n + i], 0.0f) << i;
      for (std::uint64_t j = i + 1; j < n; ++j) ASSERT_EQ(l[i * n + j], 0.0f) << i << ", " << j;
    }
    const auto lt = transpose(l, n, n);
    const Product llt = product(l, lt, n, n, n);
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        // Cholesky's backward error: |A − L·Lᵀ| ≤ γ_{n+1}·|L|·|Lᵀ|, γ ≈ (n + 1)·2^-24;
        // (n + 2)·2^-23 leaves a factor of two.
        const double tol = double(n + 2) * kEps * llt.magnitude[i * n + j];
        ASSERT_NEAR(a[i * n + j], llt.value[i * n + j], tol) << i << ", " << j;
      }
  }
}

TEST(WebgpuCholesky, OneByOneAndEmpty) {
  auto one = webgpu_cholesky(device(), upload(std::vector<float>{4.0f}), dense(1, 1));
  ASSERT_TRUE(one) << text(one.error());
  EXPECT_EQ(download(one->factor), std::vector<float>{2.0f});
  EXPECT_EQ(one->diagonal, std::vector<float>{2.0f});

  auto empty = webgpu_cholesky(device(), upload(std::vector<float>{}), dense(0, 0));
  ASSERT_TRUE(empty) << text(empty.error());
  EXPECT_EQ(empty->n, 0u);
  EXPECT_EQ(empty->factor.len, 0u);
  EXPECT_TRUE(empty->diagonal.empty());
}

TEST(WebgpuCholesky, Refusals) {
  const WebgpuDeviceContext other = fresh_device();
  const float inf = std::numeric_limits<float>::infinity();
  // Positive definite in its first 64 columns, but the 65th pivot (the first of the
  // second panel, index 0 inside its block) is 1 − 4 < 0.
  const std::uint64_t n = 65;
  std::vector<float> late(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) late[i * n + i] = 1.0f;
  late[64 * n + 0] = late[0 * n + 64] = 2.0f;
  struct Case {
    std::string name;
    WgpuBuffer operand;
    nusk::Layout2 layout;
    std::string message;
  };
  const std::vector<Case> cases{
      {"non-square", upload(std::vector<float>(6, 1.0f)), dense(3, 2),
       "kernel dispatch failed: Decomposition requires a square matrix, got shape [3, 2]"},
      {"offset", upload(std::vector<float>(5, 1.0f)), nusk::Layout2{{2, 2}, {2, 1}, 1},
       "kernel dispatch failed: cholesky blocked decomposition requires a dense C-contiguous zero-offset operand; got "
       "shape [2, 2], strides [2, 1], offset 1 \u2014 materialize the view first (e.g. an identity strided copy into "
       "a fresh buffer)"},
      {"foreign", upload(std::vector<float>{4.0f}, other), dense(1, 1),
       "kernel dispatch failed: WGPU cholesky input buffer belongs to a different device"},
      {"indefinite", upload(std::vector<float>{1, 2, 2, 1}), dense(2, 2),
       "kernel dispatch failed: Cholesky panel factorisation failed: pivot 1 is not positive (-3); matrix is not "
       "positive-definite"},
      {"semidefinite", upload(std::vector<float>{4, 2, 2, 1}), dense(2, 2),
       "kernel dispatch failed: Cholesky panel factorisation failed: pivot 1 is not positive (0); matrix is not "
       "positive-definite"},
      {"indefinite after a SYRK pass", upload(late), dense(n, n),
       "kernel dispatch failed: Cholesky panel factorisation failed: pivot 64 is not positive (-3); matrix is not "
       "positive-definite"},
      {"infinite", upload(std::vector<float>{inf, 0, 0, 1}), dense(2, 2),
       "kernel dispatch failed: Cholesky panel factorisation failed: entry 0 is non-finite (inf)"},
  };
  for (const auto& c : cases) {
    auto r = webgpu_cholesky(device(), c.operand, c.layout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), c.message) << c.name;
  }
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
