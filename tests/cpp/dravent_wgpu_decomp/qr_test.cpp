// QR on the real device, both routes: A = Q·R and QᵀQ = I against f64 loops with Q formed
// on the device, the 128-column boundary between the host and the blocked route, the
// Q accumulation and its reflector tables, and the refusals of the entries.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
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
      {"rank-deficient on the host", upload(host_route), dense(6, 4),
       "kernel dispatch failed: QR decomposition failed: Storage error: QR pivot column 1 has zero norm: matrix is "
       "rank-deficient"},
      {"rank-deficient on the device", upload(device_route), dense(140, 129),
       "kernel dispatch failed: QR pivot column 1 has zero norm: matrix is rank-deficient"},
      {"overflow on the host", upload(host_overflow), dense(6, 4),
       "kernel dispatch failed: QR decomposition failed: Storage error: QR factors contain a non-finite value"},
      // Column 40 is column 8 of the second panel; the first panel's update on the
      // device already overflows it.
      {"overflow on the device", upload(device_overflow), dense(140, 129),
       "kernel dispatch failed: QR panel factorisation failed: entry 8 is non-finite (NaN)"},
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
}

// Applies a panel of kb random reflectors at column k of a random m × n matrix on the
// device, one workgroup more than there are trailing columns (its column lies outside
// the matrix and it must write nothing), and checks the result against f64.
struct HouseholderRun {
  std::vector<float> a, vectors, betas, got;
  WgpuBuffer matrix, reflectors, table;
  dravent_core::domain::decomposition::blocked::HouseholderArgs args;
};

HouseholderRun check_householder_update(std::uint64_t m, std::uint64_t n, std::uint64_t k, std::uint64_t kb,
                                        std::uint32_t seed) {
  HouseholderRun run;
  run.a = random_values(m * n, -1.0f, 1.0f, seed);
  run.matrix = upload(run.a);
  const std::uint64_t rows = m - k;
  for (std::uint64_t j = 0; j < kb; ++j) run.args.vector_offsets.push_back(j * rows);
  // Each vector is one entry of 1 over small noise: its reflector all but flips the sign
  // of one entry of every trailing column, a change no rounding hides, so a reflector
  // left out shows.
  run.vectors = random_values(kb * rows, -1e-5f, 1e-5f, seed + 1);
  for (std::uint64_t j = 0; j < kb; ++j) run.vectors[j * rows + (j * 7919) % (rows - j)] = 1.0f;
  // β = 2 / ‖v‖² makes each a true reflector, so a long panel keeps the entries O(1).
  for (std::uint64_t j = 0; j < kb; ++j) {
    double norm2 = 0.0;
    for (std::uint64_t i = 0; i < rows - j; ++i) norm2 += double(run.vectors[j * rows + i]) * run.vectors[j * rows + i];
    run.betas.push_back(static_cast<float>(2.0 / norm2));
  }
  run.reflectors = upload(run.vectors);
  run.table = *infrastructure::alloc_storage_pairs(device(), 4 + kb);
  auto& args = run.args;
  args.betas = run.betas;
  args.panel_rows = rows;
  args.trail_cols = n - k - kb + 1;
  args.matrix_cols = n;
  args.k = k;
  auto r = webgpu_householder_update(device(), run.reflectors, run.matrix, run.table, args);
  EXPECT_TRUE(r) << text(r.error());

  // f64 reference with, beside each entry, the magnitude its f32 rounding scales with.
  std::vector<double> want(run.a.begin(), run.a.end());
  std::vector<double> mag(want.size());
  for (std::size_t i = 0; i < mag.size(); ++i) mag[i] = std::fabs(want[i]);
  for (std::uint64_t j = 0; j < kb; ++j) {
    const float* v = run.vectors.data() + args.vector_offsets[j];
    for (std::uint64_t c = k + kb; c < n; ++c) {
      double dot = 0.0, dot_mag = 0.0;
      for (std::uint64_t i = 0; i < rows - j; ++i) {
        dot += double(v[i]) * want[(k + j + i) * n + c];
        dot_mag += std::fabs(double(v[i])) * mag[(k + j + i) * n + c];
      }
      for (std::uint64_t i = 0; i < rows - j; ++i) {
        want[(k + j + i) * n + c] -= double(run.betas[j]) * v[i] * dot;
        mag[(k + j + i) * n + c] += std::fabs(double(run.betas[j]) * v[i]) * dot_mag;
      }
    }
  }
  run.got = download(run.matrix);
  // Each dot product is a sum of per-lane runs of at most ⌈rows / 256⌉ terms, then an
  // eight-level tree, then the update: twice that many roundings of the propagated
  // magnitude bound it with room to spare.
  const double roundings = 2.0 * double((rows + 255) / 256 + 12);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t c = 0; c < n; ++c) {
      if (c < k + kb) {
        EXPECT_EQ(run.got[i * n + c], run.a[i * n + c]) << "panel or leading column " << i << ", " << c;
        continue;
      }
      const double bound = roundings * kEps * mag[i * n + c];
      if (std::fabs(run.got[i * n + c] - want[i * n + c]) > bound) {
        ADD_FAILURE() << "entry " << i << ", " << c << ": " << run.got[i * n + c] << " against " << want[i * n + c];
        return run;
      }
    }
  return run;
}

TEST(HouseholderUpdate, AppliesThePanelsReflectorsInOrderToTheTrailingColumns) {
  // A 300 × 6 matrix and a panel of two reflectors at k = 1 (columns 1 and 2): the
  // trailing columns are 3, 4 and 5. 300 rows make every lane sum more than one term.
  const std::uint64_t m = 300, n = 6, k = 1, kb = 2;
  HouseholderRun run = check_householder_update(m, n, k, kb, 311);
  const std::uint64_t rows = m - k;
  auto& args = run.args;
  const auto& got = run.got;
  const auto& matrix = run.matrix;
  const auto& reflectors = run.reflectors;
  const auto& vectors = run.vectors;
  const auto& table = run.table;
  EXPECT_EQ(download(reflectors), vectors);

  // The table holds the two records, offset then β.
  auto written = infrastructure::download_pairs(device(), table);
  ASSERT_TRUE(written);
  EXPECT_EQ(std::bit_cast<ReflectorMeta>((*written)[1]), (ReflectorMeta{std::uint32_t(rows), run.betas[1]}));

  // A table longer than its buffer is refused before anything is submitted.
  args.vector_offsets.assign(7, 0);
  args.betas.assign(7, 1.0f);
  auto long_table = webgpu_householder_update(device(), reflectors, matrix, table, args);
  ASSERT_FALSE(long_table);
  EXPECT_EQ(text(long_table.error()), "host length 7 does not match device buffer length 6");
  EXPECT_EQ(download(matrix), got);
}

TEST(HouseholderUpdate, LongPanelsAreAppliedInSeveralPasses) {
  // 90 reflectors over 100,000 rows would run about 71,000 loop iterations in one
  // invocation, past lavapipe's budget: they go in five passes, in order.
  check_householder_update(100'001, 93, 1, 90, 321);
}

TEST(ReflectorGroups, StayWithinTheTripBoundInOrder) {
  const std::uint64_t half = kInvocationTripBound / 2;
  const std::vector<std::uint64_t> trips{half, half, 1, kInvocationTripBound, 5, 5};
  auto groups = reflector_groups(trips, "dravent-test");
  ASSERT_TRUE(groups);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  for (const auto& g : *groups) ranges.emplace_back(g.first, g.last);
  EXPECT_EQ(ranges, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2}, {2, 3}, {3, 4}, {4, 6}}));
  EXPECT_TRUE(reflector_groups({}, "dravent-test")->empty());
  const std::vector<std::uint64_t> over{1, kInvocationTripBound + 1};
  auto refused = reflector_groups(over, "dravent-test");
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()),
            "kernel dispatch failed: dravent-test would run 16385 loop iterations in one invocation, over the bound "
            "of 16384");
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

TEST(ReflectorTables, PairsAndNarrowing) {
  const std::vector<std::uint64_t> offsets{0, 7, 13};
  const std::vector<float> betas{0.5f, 0.25f};
  auto table = collect_reflector_meta(offsets, betas);
  ASSERT_TRUE(table);
  EXPECT_EQ(*table, (std::vector<ReflectorMeta>{{0, 0.5f}, {7, 0.25f}}));
  const std::vector<std::uint64_t> far{1, std::uint64_t{1} << 32};
  auto refused = collect_reflector_meta(far, betas);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "kernel dispatch failed: HH vector offset 4294967296 exceeds u32");

  const std::vector<float> heads{1, 2, 3};
  EXPECT_EQ(interleave_reflector_pairs(heads, std::vector<float>{4, 5, 6}, 2),
            (std::vector<QReflector>{{1, 4}, {2, 5}}));
  EXPECT_TRUE(interleave_reflector_pairs(heads, {}, 0).empty());
}

}  // namespace
}  // namespace dravent_wgpu::application::decomposition
