// Matrix powers on the real device: the identity fill, square-and-multiply against
// repeated f64 products, and the operand forms the dense copy must absorb.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dravent_wgpu/application/matrix_power.hpp"
#include "products_fixture.hpp"

namespace dravent_wgpu::application {
namespace {

using namespace products_testing;

std::vector<float> identity(std::uint64_t n) {
  std::vector<float> v(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  return v;
}

// a^e by e - 1 naive f64 products, with the magnitude bound carried along: each
// product of magnitudes bounds the f32 rounding of every intermediate product.
struct PowerReference {
  std::vector<double> value;
  std::vector<double> magnitude;
};
PowerReference reference_power(const std::vector<float>& a, std::uint64_t n, std::uint32_t e) {
  PowerReference r{std::vector<double>(n * n, 0.0), std::vector<double>(n * n, 0.0)};
  for (std::uint64_t i = 0; i < n; ++i) r.value[i * n + i] = r.magnitude[i * n + i] = 1.0;
  for (std::uint32_t step = 0; step < e; ++step) {
    PowerReference next{std::vector<double>(n * n, 0.0), std::vector<double>(n * n, 0.0)};
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        for (std::uint64_t t = 0; t < n; ++t) {
          next.value[i * n + j] += r.value[i * n + t] * a[t * n + j];
          next.magnitude[i * n + j] += r.magnitude[i * n + t] * std::fabs(a[t * n + j]);
        }
    r = std::move(next);
  }
  return r;
}

TEST(FillIdentity, WritesOnesOnTheDiagonalThroughTheLayout) {
  // 3 × 3 with strides (3, 1): 1.0 at offsets 0, 4, 8. Start from a buffer of 7s so
  // that every written zero shows.
  const WgpuMatrix square{upload(std::vector<float>(9, 7.0f)), {{3, 3}, {3, 1}, 0}};
  ASSERT_TRUE(webgpu_fill_identity(device(), square));
  EXPECT_EQ(download(square.buffer), identity(3));
  // A strided target leaves the gaps alone.
  const WgpuMatrix gapped{upload(std::vector<float>(12, 7.0f)), {{2, 3}, {6, 2}, 1}};
  ASSERT_TRUE(webgpu_fill_identity(device(), gapped));
  EXPECT_EQ(download(gapped.buffer), (std::vector<float>{7, 1, 7, 0, 7, 0, 7, 0, 7, 1, 7, 0}));
}

TEST(Matpow, PowersMatchRepeatedProducts) {
  for (std::uint64_t n : {1u, 5u, 17u, 33u}) {
    // Entries of about 1/n keep the powers of order one.
    const auto av = random_values(n * n, -1.0f / float(n), 1.5f / float(n), 50 + std::uint32_t(n));
    const auto a = upload_matrix(av, n, n);
    for (std::uint32_t e : {0u, 1u, 2u, 5u, 16u}) {
      auto p = webgpu_matpow(device(), a, e);
      ASSERT_TRUE(p) << text(p.error());
      EXPECT_EQ(p->layout, (nusk::Layout2{{n, n}, {std::int64_t(n), 1}, 0}));
      const auto got = download(p->buffer);
      if (e == 0) {
        EXPECT_EQ(got, identity(n));
        continue;
      }
      // Each of the at most 2·log2(e) products adds a relative (n + 1)·2^-23 of the
      // magnitude bound.
      const auto want = reference_power(av, n, e);
      const double products = 2.0 * std::ceil(std::log2(double(e)) + 1.0);
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want.value[i], products * product_tolerance(n, want.magnitude[i]))
            << "n " << n << " e " << e << " at " << i;
    }
  }
}

TEST(Matpow, ExponentZeroIsTheIdentityWhateverTheOperandHolds) {
  const auto a = upload_matrix(std::vector<float>(4, std::numeric_limits<float>::quiet_NaN()), 2, 2);
  auto p = webgpu_matpow(device(), a, 0);
  ASSERT_TRUE(p) << text(p.error());
  EXPECT_EQ(download(p->buffer), identity(2));
  // With e = 1 the NaNs come through.
  auto q = webgpu_matpow(device(), a, 1);
  ASSERT_TRUE(q) << text(q.error());
  for (float v : download(q->buffer)) EXPECT_TRUE(std::isnan(v));
}

TEST(Matpow, StridedOperandsAreCopiedDenselyFirst) {
  // The transpose of a stored matrix, inside a larger buffer at an offset.
  const std::uint64_t n = 6;
  const auto stored = random_values(3 + n * n, -0.3f, 0.3f, 61);
  const WgpuMatrix transposed{upload(stored), {{n, n}, {1, std::int64_t(n)}, 3}};
  const auto dense = dense_of(stored, transposed.layout);
  auto p = webgpu_matpow(device(), transposed, 3);
  ASSERT_TRUE(p) << text(p.error());
  const auto got = download(p->buffer);
  const auto want = reference_power(dense, n, 3);
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want.value[i], 6 * product_tolerance(n, want.magnitude[i])) << i;
  // The operand is untouched.
  EXPECT_EQ(download(transposed.buffer), stored);
}

TEST(Matpow, EmptyAndNonSquareOperands) {
  const WgpuMatrix empty{upload(std::vector<float>{}), {{0, 0}, {0, 1}, 0}};
  for (std::uint32_t e : {0u, 1u, 7u}) {
    auto p = webgpu_matpow(device(), empty, e);
    ASSERT_TRUE(p) << text(p.error());
    EXPECT_EQ(p->buffer.len, 0u);
  }
  auto wide = webgpu_matpow(device(), upload_matrix(random_values(6, -1, 1), 2, 3), 2);
  ASSERT_FALSE(wide);
  EXPECT_EQ(text(wide.error()), "kernel dispatch failed: matpow requires a square matrix, got shape [2, 3]");
  const WgpuMatrix beyond{upload(std::vector<float>(4, 1.0f)), {{2, 2}, {2, 1}, 1}};
  auto rejected = webgpu_matpow(device(), beyond, 2);
  ASSERT_FALSE(rejected);
  EXPECT_TRUE(text(rejected.error()).starts_with("kernel dispatch failed: layout rejected: "))
      << text(rejected.error());
}

}  // namespace
}  // namespace dravent_wgpu::application
