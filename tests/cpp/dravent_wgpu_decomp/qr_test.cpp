// QR on the real device, both routes: A = Q·R and QᵀQ = I against f64 loops with Q formed
// on the device, the 128-column boundary between the host and the blocked route, Q
// formation from hand-made reflectors, and the refusals of the entries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "decomp_fixture.hpp"
#include "dravent_wgpu/application/decomposition/qr.hpp"

namespace dravent_wgpu::application::decomposition {
namespace {

using namespace decomp_testing;

// Factors `a` (m × n), forms Q and checks the record, R, A = Q·R and QᵀQ = I.
void expect_qr_reconstructs(const WebgpuDeviceContext& ctx, const std::vector<float>& a, std::uint64_t m,
                            std::uint64_t n) {
  SCOPED_TRACE(::testing::Message() << "m = " << m << ", n = " << n);
  const WgpuBuffer operand = upload(a, ctx);
  auto qr = webgpu_qr(ctx, operand, dense(m, n));
  ASSERT_TRUE(qr) << text(qr.error());
  ASSERT_EQ(qr->m, m);
  ASSERT_EQ(qr->n, n);
  EXPECT_EQ(download(operand, ctx), a);
  ASSERT_EQ(qr->qr.packed.size(), m * n);
  ASSERT_EQ(qr->qr.heads.size(), n);
  ASSERT_EQ(qr->qr.betas.size(), n);

  // R on the device: the packed record's upper part, exact zeros below.
  const auto r = download(qr->r, ctx);
  ASSERT_EQ(r.size(), m * n);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j)
      ASSERT_EQ(r[i * n + j], i <= j ? qr->qr.packed[i * n + j] : 0.0f) << i << ", " << j;

  auto q_buffer = webgpu_qr_accumulate_q(*qr, ctx);
  ASSERT_TRUE(q_buffer) << text(q_buffer.error());
  const auto q = download(*q_buffer, ctx);
  ASSERT_EQ(q.size(), m * m);

  // Householder QR is normwise backward stable: ‖A − Q·R‖ grows at most linearly with the
  // n reflectors, each applied through f32 dot products of at most m terms summed in
  // trees; 8·n·2^-23 relative to ‖A‖ leaves room for both on every route.
  const Product qr_product = product(q, r, m, m, n);
  std::vector<double> residual(m * n);
  std::vector<double> a64(a.begin(), a.end());
  for (std::size_t i = 0; i < residual.size(); ++i) residual[i] = qr_product.value[i] - a64[i];
  EXPECT_LE(frobenius(residual), 8.0 * double(n) * kEps * frobenius(a64));

  const auto qt = transpose(q, m, m);
  const Product qtq = product(qt, q, m, m, m);
  std::vector<double> off(m * m);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < m; ++j) off[i * m + j] = qtq.value[i * m + j] - (i == j ? 1.0 : 0.0);
  EXPECT_LE(frobenius(off), 8.0 * double(n) * kEps * std::sqrt(double(m)));
}

TEST(WebgpuQr, HostRouteReconstructs) {
  expect_qr_reconstructs(device(), random_values(7 * 5, -1.0f, 1.0f, 301), 7, 5);
  expect_qr_reconstructs(device(), random_values(4 * 4, -1.0f, 1.0f, 302), 4, 4);
  expect_qr_reconstructs(device(), std::vector<float>{3.0f}, 1, 1);
  // More rows than a workgroup has lanes: each lane of the Q accumulation sums twice.
  expect_qr_reconstructs(device(), random_values(300 * 3, -1.0f, 1.0f, 310), 300, 3);
}

TEST(WebgpuQr, BlockedRouteReconstructs) {
  // 130 columns: device updates after the panels at 0, 32 and 64, then the last two
  // panels (32 and 2 columns) on the host.
  expect_qr_reconstructs(device(), random_values(150 * 130, -1.0f, 1.0f, 303), 150, 130);
}

TEST(WebgpuQr, TheBlockedRouteStartsAbove128Columns) {
  // The blocked route reads its panels through the region gather; the host route
  // downloads the operand whole.
  const WebgpuDeviceContext ctx = fresh_device();
  const PipelineKey gather = f32_key(kernel_ids::kRegionCopy, kRegionGatherParameter);
  expect_qr_reconstructs(ctx, random_values(130 * 128, -1.0f, 1.0f, 304), 130, 128);
  EXPECT_FALSE(has_pipeline(ctx, gather));
  expect_qr_reconstructs(ctx, random_values(129 * 129, -1.0f, 1.0f, 305), 129, 129);
  EXPECT_TRUE(has_pipeline(ctx, gather));
}

TEST(WebgpuQr, NoColumns) {
  auto qr = webgpu_qr(device(), upload(std::vector<float>{}), dense(3, 0));
  ASSERT_TRUE(qr) << text(qr.error());
  EXPECT_EQ(qr->m, 3u);
  EXPECT_EQ(qr->n, 0u);
  EXPECT_EQ(qr->r.len, 0u);
  EXPECT_TRUE(qr->qr.packed.empty());
  EXPECT_TRUE(qr->qr.heads.empty());
  auto q = webgpu_qr_accumulate_q(*qr, device());
  ASSERT_TRUE(q) << text(q.error());
  EXPECT_EQ(download(*q), identity(3));

  auto none = webgpu_qr(device(), upload(std::vector<float>{}), dense(0, 0));
  ASSERT_TRUE(none);
  auto q0 = webgpu_qr_accumulate_q(*none, device());
  ASSERT_TRUE(q0);
  EXPECT_EQ(q0->len, 0u);
}

TEST(WebgpuQr, Refusals) {
  const WebgpuDeviceContext other = fresh_device();
  // A zero second column: rank-deficient on either route.
  std::vector<float> host_route = random_values(6 * 4, -1.0f, 1.0f, 306);
  for (std::uint64_t i = 0; i < 6; ++i) host_route[i * 4 + 1] = 0.0f;
  std::vector<float> device_route = random_values(140 * 129, -1.0f, 1.0f, 307);
  for (std::uint64_t i = 0; i < 140; ++i) device_route[i * 129 + 1] = 0.0f;
  // Finite input with a column norm above the f32 maximum (columns are prescaled, but
  // R cannot hold that norm): an error on either route, never factors full of
  // infinities.
  std::vector<float> host_overflow = random_values(6 * 4, -1.0f, 1.0f, 308);
  for (std::uint64_t i = 0; i < 6; ++i) host_overflow[i * 4] = 3e38f;
  std::vector<float> device_overflow = random_values(140 * 129, -1.0f, 1.0f, 309);
  for (std::uint64_t i = 0; i < 140; ++i) device_overflow[i * 129 + 40] = 3e38f;
  // A NaN at (3, 2) and -inf at (100, 120): both routes name the row-major entry.
  std::vector<float> host_nan = random_values(6 * 4, -1.0f, 1.0f, 310);
  host_nan[3 * 4 + 2] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> device_inf = random_values(140 * 129, -1.0f, 1.0f, 311);
  device_inf[100 * 129 + 120] = -std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    WgpuBuffer operand;
    nusk::Layout2 layout;
    std::string message;
  };
  const std::vector<Case> cases{
      {"wide", upload(std::vector<float>(6, 1.0f)), dense(2, 3),
       "kernel dispatch failed: QR requires m \u2265 n, got shape [2, 3]"},
      {"outside storage", upload(std::vector<float>(5, 1.0f)), dense(3, 2),
       "kernel dispatch failed: layout rejected: Storage error: storage length 5 does not cover layout physical "
       "offsets 0..=5"},
      {"transposed", upload(std::vector<float>(6, 1.0f)), nusk::Layout2{{3, 2}, {1, 3}, 0},
       "kernel dispatch failed: QR blocked decomposition requires a dense C-contiguous zero-offset operand; got shape "
       "[3, 2], strides [1, 3], offset 0 \u2014 materialize the view first (e.g. an identity strided copy into a "
       "fresh buffer)"},
      {"foreign", upload(std::vector<float>(6, 1.0f), other), dense(3, 2),
       "kernel dispatch failed: WGPU QR input buffer belongs to a different device"},
      {"NaN on the host", upload(host_nan), dense(6, 4),
       "kernel dispatch failed: QR panel factorisation failed: entry 14 is non-finite (NaN)"},
      {"-inf on the device", upload(device_inf), dense(140, 129),
       "kernel dispatch failed: QR panel factorisation failed: entry 13020 is non-finite (-inf)"},
      {"rank-deficient on the host", upload(host_route), dense(6, 4),
       "kernel dispatch failed: QR decomposition failed: Storage error: QR pivot column 1 has zero norm: matrix is "
       "rank-deficient"},
      {"rank-deficient on the device", upload(device_route), dense(140, 129),
       "kernel dispatch failed: QR pivot column 1 has zero norm: matrix is rank-deficient"},
      {"overflow on the host", upload(host_overflow), dense(6, 4),
       "kernel dispatch failed: QR decomposition failed: Storage error: QR factors contain a non-finite value"},
      // The first panel's update on the device already overflows column 40, which the
      // second panel meets in its first row: matrix entry (32, 40).
      {"overflow on the device", upload(device_overflow), dense(140, 129),
       "kernel dispatch failed: QR panel factorisation failed: entry 4168 is non-finite (NaN)"},
  };
  for (const auto& c : cases) {
    auto r = webgpu_qr(device(), c.operand, c.layout);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text(r.error()), c.message) << c.name;
  }
}

TEST(WebgpuQrOnHost, TakesStridedOperands) {
  // The host route reads through any layout that fits: the transpose of a 3 × 5 buffer.
  const auto values = random_values(15, -1.0f, 1.0f, 308);
  const nusk::Layout2 transposed{{5, 3}, {1, 5}, 0};
  auto qr = webgpu_qr_on_host(device(), upload(values), transposed);
  ASSERT_TRUE(qr) << text(qr.error());
  expect_qr_reconstructs(device(), transpose(values, 3, 5), 5, 3);
  auto dense_qr = webgpu_qr(device(), upload(transpose(values, 3, 5)), dense(5, 3));
  ASSERT_TRUE(dense_qr);
  EXPECT_EQ(qr->qr.packed, dense_qr->qr.packed);
  EXPECT_EQ(download(qr->r), download(dense_qr->r));
  // A refusal names the entry of the operand in its own row-major order: (4, 1) of the
  // 5 × 3 view, at storage index 9.
  std::vector<float> with_nan = values;
  with_nan[4 + 1 * 5] = std::numeric_limits<float>::quiet_NaN();
  auto refused = webgpu_qr_on_host(device(), upload(with_nan), transposed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "kernel dispatch failed: QR panel factorisation failed: entry 13 is non-finite (NaN)");
}

TEST(QAccumulation, ZeroBetasLeaveTheIdentity) {
  DeviceQrFactors factors;
  factors.m = 3;
  factors.n = 2;
  factors.qr.m = 3;
  factors.qr.n = 2;
  factors.qr.packed = {5, 1, 2, 7, 3, 4};
  factors.qr.heads.assign(2, 9.0f);
  factors.qr.betas.assign(2, 0.0f);
  auto q = webgpu_qr_accumulate_q(factors, device());
  ASSERT_TRUE(q) << text(q.error());
  EXPECT_EQ(download(*q), identity(3));
}

TEST(QAccumulation, OneReflectorByHand) {
  // m = 2, n = 1: v = (head, packed[1]) = (1, 1), β = 1: Q = I − v·vᵀ = [[0, −1], [−1, 0]].
  DeviceQrFactors factors;
  factors.m = factors.qr.m = 2;
  factors.n = factors.qr.n = 1;
  factors.qr.packed = {-7.0f, 1.0f};
  factors.qr.heads.assign(1, 1.0f);
  factors.qr.betas.assign(1, 1.0f);
  auto q = webgpu_qr_accumulate_q(factors, device());
  ASSERT_TRUE(q) << text(q.error());
  EXPECT_EQ(download(*q), (std::vector<float>{0, -1, -1, 0}));
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
