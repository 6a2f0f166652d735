// Blocked Householder QR: exact small reflectors and their sign rule, bit-identity
// with the unblocked process below 256 rows (and for one block), identical bits on
// every SIMD path once blocking starts, A = Q·R with Q formed from heads, betas and
// tails, and the R extraction.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/factor/householder_qr.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"

namespace {

using namespace factor_test;
using nusk_ops::application::linalg::factor::householder_qr_decompose;
using nusk_ops::application::linalg::factor::householder_qr_r;
using nusk_ops::application::linalg::factor::HouseholderQr;
using nusk_ops::application::linalg::pairwise_sum;
using simd_test::same_bits;

std::vector<float> to_vector(std::span<const float> s) { return {s.begin(), s.end()}; }

TEST(HouseholderQr, SmallCasesExactly) {
  struct Case {
    const char* name;
    std::uint64_t m, n;
    std::vector<float> a;
    std::vector<float> packed, heads, betas, r;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, {}, {}, {}, {}, {}},
      {"no columns", 3, 0, {}, {}, {}, {}, {}},
      // x > 0: alpha = -x; v = (1) and beta = -(x - alpha) / alpha = 2 reflect x onto -x.
      {"one", 1, 1, {1}, {-1}, {1}, {2}, {-1}},
      {"three", 1, 1, {3}, {-3}, {1}, {2}, {-3}},
      // x < 0: alpha = +|x|.
      {"negative", 1, 1, {-2}, {2}, {1}, {2}, {2}},
      // x₀ = 0 takes alpha = +‖x‖ = 3: v = (1, 3 / (0 − 3)), beta = 3 / 3; the tail
      // -1 stays below the diagonal.
      {"zero head", 2, 1, {0, 3}, {3, -1}, {1}, {1}, {3, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto qr = householder_qr_decompose(view_of(c.a, c.m, c.n));
    ASSERT_TRUE(qr.has_value()) << error_text(qr);
    EXPECT_EQ(qr->m, c.m);
    EXPECT_EQ(qr->n, c.n);
    EXPECT_TRUE(same_bits(qr->packed, c.packed));
    EXPECT_TRUE(same_bits(to_vector(qr->heads.span()), c.heads));
    EXPECT_TRUE(same_bits(to_vector(qr->betas.span()), c.betas));
    const auto r = householder_qr_r(*qr);
    EXPECT_EQ(r.layout.shape, (std::array<std::uint64_t, 2>{c.m, c.n}));
    EXPECT_TRUE(same_bits(r.data, c.r));
  }
}

// The unblocked process: column-oriented, every product rounded before its addition,
// every column sum in the blocked pairwise order.
HouseholderQr qr_model(std::vector<float> a, std::uint64_t m, std::uint64_t n) {
  HouseholderQr out;
  std::vector<float> heads(n), betas(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    // Column sums over rows k … m−1 (the head's term first) in the blocked pairwise order.
    auto column_sum = [&](float head_term, auto term) {
      return pairwise_sum(m - k, [&](std::uint64_t i) { return i == 0 ? head_term : term(k + i); });
    };
    const float x0 = a[k * n + k];
    const float s = column_sum(x0 * x0, [&](std::uint64_t r) { return a[r * n + k] * a[r * n + k]; });
    const float alpha = x0 > 0.0f ? -std::sqrt(s) : std::sqrt(s);
    // Normalised: v = (1, tail / (x0 − alpha)), beta = 2 / (v·v) = −(x0 − alpha) / alpha.
    const float h = x0 - alpha;
    const float inv = 1.0f / h;
    for (std::uint64_t r = k + 1; r < m; ++r) a[r * n + k] = a[r * n + k] * inv;
    const float beta = (0.0f - h) / alpha;
    for (std::uint64_t j = k + 1; j < n; ++j) {
      float w = column_sum(1.0f * a[k * n + j], [&](std::uint64_t r) { return a[r * n + k] * a[r * n + j]; });
      w = w * beta;
      a[k * n + j] = a[k * n + j] - w;
      for (std::uint64_t r = k + 1; r < m; ++r) a[r * n + j] = a[r * n + j] - w * a[r * n + k];
    }
    a[k * n + k] = alpha;
    heads[k] = 1.0f;
    betas[k] = beta;
  }
  out.packed = std::move(a);
  out.heads = decltype(out.heads)(n);
  out.betas = decltype(out.betas)(n);
  std::copy(heads.begin(), heads.end(), out.heads.begin());
  std::copy(betas.begin(), betas.end(), out.betas.begin());
  out.m = m;
  out.n = n;
  return out;
}

class HouseholderQrPaths : public simd_test::PathTest {};

// Below 256 rows the whole matrix is one block; at 256 × 32 one block as well. The
// row sweeps are vectorised across columns only, without fused steps: the same bits
// on every path.
TEST_P(HouseholderQrPaths, UnblockedShapesEqualTheScalarProcess) {
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{3, 2},   {9, 5},    {64, 64},
                                                             {200, 120}, {255, 40}, {256, 32}};
  for (auto [m, n] : shapes) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    const auto a = random_matrix(m, n, 1000 + std::uint32_t(m + n));
    auto qr = householder_qr_decompose(view_of(a, m, n));
    ASSERT_TRUE(qr.has_value()) << error_text(qr);
    const auto want = qr_model(a, m, n);
    EXPECT_TRUE(same_bits(qr->packed, want.packed));
    EXPECT_TRUE(same_bits(to_vector(qr->heads.span()), to_vector(want.heads.span())));
    EXPECT_TRUE(same_bits(to_vector(qr->betas.span()), to_vector(want.betas.span())));
  }
}

// Q = H_0·…·H_{n−1} in f64 from heads, betas and the tails of packed (m × m).
Dense form_q(const HouseholderQr& qr) {
  const std::uint64_t m = qr.m, n = qr.n;
  Dense q(m * m, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) q[i * m + i] = 1.0;
  std::vector<double> v(m);
  for (std::uint64_t k = n; k-- > 0;) {
    v[k] = qr.heads[k];
    for (std::uint64_t r = k + 1; r < m; ++r) v[r] = qr.packed[r * n + k];
    // Q ← H_k·Q = Q − β·v·(vᵀ·Q), on rows k … m−1.
    for (std::uint64_t j = 0; j < m; ++j) {
      double w = 0.0;
      for (std::uint64_t r = k; r < m; ++r) w += v[r] * q[r * m + j];
      w *= qr.betas[k];
      for (std::uint64_t r = k; r < m; ++r) q[r * m + j] -= w * v[r];
    }
  }
  return q;
}

void expect_q_r_reproduce(const std::vector<float>& a, const HouseholderQr& qr) {
  const std::uint64_t m = qr.m, n = qr.n;
  const auto r = householder_qr_r(qr);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < std::min(i, n); ++j) EXPECT_EQ(r.data[i * n + j], 0.0f);
  const Dense q = form_q(qr);
  EXPECT_LT(residual_ratio(matmul(q, to_f64(r.data), m, m, n), to_f64(a), m, n, m), kResidualThreshold);
  Dense eye(m * m, 0.0);
  for (std::uint64_t i = 0; i < m; ++i) eye[i * m + i] = 1.0;
  EXPECT_LT(residual_ratio(matmul(transpose(q, m, m), q, m, m, m), eye, m, m, m), kResidualThreshold);
}

TEST(HouseholderQr, QTimesRReproducesInput) {
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {
      {0, 0}, {1, 1}, {2, 2}, {3, 2}, {5, 5}, {9, 5}, {64, 64}, {65, 65}, {200, 200},
      // Blocked: one block, trailing updates across one and several block boundaries.
      {256, 32}, {256, 33}, {300, 64}, {600, 97}};
  for (auto [m, n] : shapes) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    const auto a = random_matrix(m, n, 2000 + std::uint32_t(m * 7 + n));
    auto qr = householder_qr_decompose(view_of(a, m, n));
    ASSERT_TRUE(qr.has_value()) << error_text(qr);
    expect_q_r_reproduce(a, *qr);
  }
}

// Entries near the f32 maximum whose R still fits: every sum the reflectors form stays
// within √2 times a column norm, so none overflows before R does. Columns of 2^37
// (inside the window, so not prescaled) beside columns of 1e37 as well.
TEST(HouseholderQr, NearTheF32MaximumFactorsWhereRFits) {
  struct Case {
    std::uint64_t m, n;
    float small_scale, scale;  // columns [0, n/2) and [n/2, n)
  };
  const Case cases[] = {{300, 64, 2.5e37f, 2.5e37f}, {200, 40, 2.5e37f, 2.5e37f}, {200, 40, 0x1p37f, 2.5e37f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << " at " << c.small_scale << ", " << c.scale);
    auto a = random_matrix(c.m, c.n, 4000 + std::uint32_t(c.m + c.n));
    for (std::uint64_t i = 0; i < c.m; ++i)
      for (std::uint64_t j = 0; j < c.n; ++j) a[i * c.n + j] *= j < c.n / 2 ? c.small_scale : c.scale;
    auto qr = householder_qr_decompose(view_of(a, c.m, c.n));
    ASSERT_TRUE(qr.has_value()) << error_text(qr);
    expect_q_r_reproduce(a, *qr);
  }
}

// The block step runs three GEMMs whose entries are one fma chain on every path: the
// factors are the same everywhere, and agree with the unblocked process to rounding.
TEST_P(HouseholderQrPaths, BlockedFactorsAreTheSameOnEveryPath) {
  const std::pair<std::uint64_t, std::uint64_t> shapes[] = {{256, 33}, {300, 64}, {520, 128}};
  for (auto [m, n] : shapes) {
    SCOPED_TRACE(testing::Message() << m << "x" << n);
    const auto a = random_matrix(m, n, 3000 + std::uint32_t(m + n));
    auto qr = householder_qr_decompose(view_of(a, m, n));
    ASSERT_TRUE(qr.has_value());
    auto reference = on_portable_path([&] { return householder_qr_decompose(view_of(a, m, n)); }, GetParam());
    ASSERT_TRUE(reference.has_value());
    EXPECT_TRUE(same_bits(qr->packed, reference->packed));
    EXPECT_TRUE(same_bits(to_vector(qr->heads.span()), to_vector(reference->heads.span())));
    EXPECT_TRUE(same_bits(to_vector(qr->betas.span()), to_vector(reference->betas.span())));

    const auto model = qr_model(a, m, n);
    const auto r = householder_qr_r(*qr), r_model = householder_qr_r(model);
    EXPECT_LT(residual_ratio(to_f64(r.data), to_f64(r_model.data), m, n, m), kResidualThreshold);
  }
}

SIMD_INSTANTIATE_ALL_PATHS(HouseholderQrPaths);

}  // namespace
