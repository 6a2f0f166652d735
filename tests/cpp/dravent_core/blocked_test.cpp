// The blocked drivers against the host backend: reconstructions across block
// boundaries, the call sequences, failure at every step, and the exact errors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dravent_core/domain/decomposition/blocked/cholesky.hpp"
#include "dravent_core/domain/decomposition/blocked/lu.hpp"
#include "dravent_core/domain/decomposition/blocked/qr.hpp"
#include "host_backend.hpp"

namespace dravent_core::domain::decomposition::blocked {
namespace {

using testing::HostBackend;
using testing::HostContext;
using testing::HostFinishBackend;

// The outcome of a run without its value (releasing any returned buffer).
template <class T>
AccelResult<void> status(AccelResult<T> r) {
  if (!r) return fail(std::move(r.error()));
  return {};
}

constexpr double kU = 0x1p-24;  // unit roundoff of f32

// gamma_k = k u / (1 - k u): the classic backward-error factor of a length-k f32 recurrence.
double gamma(double k) { return k * kU / (1.0 - k * kU); }

std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> a(rows * cols);
  for (auto& v : a) v = dist(gen);
  return a;
}

// ---------- LU ----------

// Naive partial-pivoting LU in f64 with the same pivot rule: the reference permutation.
std::vector<std::uint64_t> reference_lu_perm(std::vector<float> in, std::uint64_t n) {
  std::vector<double> a(in.begin(), in.end());
  std::vector<std::uint64_t> perm(n);
  std::iota(perm.begin(), perm.end(), 0u);
  for (std::uint64_t g = 0; g < n; ++g) {
    std::uint64_t p = g;
    for (std::uint64_t r = g + 1; r < n; ++r)
      if (std::fabs(a[r * n + g]) > std::fabs(a[p * n + g])) p = r;
    if (p != g) {
      std::swap(perm[g], perm[p]);
      for (std::uint64_t c = 0; c < n; ++c) std::swap(a[g * n + c], a[p * n + c]);
    }
    for (std::uint64_t r = g + 1; r < n; ++r) {
      const double l = a[r * n + g] / a[g * n + g];
      a[r * n + g] = l;
      for (std::uint64_t c = g + 1; c < n; ++c) a[r * n + c] -= l * a[g * n + c];
    }
  }
  return perm;
}

int permutation_sign(std::vector<std::uint64_t> p) {
  int sign = 1;
  for (std::uint64_t i = 0; i < p.size(); ++i)
    while (p[i] != i) {
      std::swap(p[i], p[p[i]]);
      sign = -sign;
    }
  return sign;
}

// |P A - L U| <= 2 gamma_n (|L| |U|), entry by entry.
void expect_lu_reconstructs(const std::vector<float>& a, const BlockedLu<testing::HostBuffer>& f, std::uint64_t n) {
  const auto& m = f.matrix.data;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double sum = 0, mag = 0;
      for (std::uint64_t t = 0; t <= std::min(i, j); ++t) {
        const double l = t == i ? 1.0 : m[i * n + t];
        sum += l * m[t * n + j];
        mag += std::fabs(l * m[t * n + j]);
      }
      const double diff = std::fabs(a[f.perm[i] * n + j] - sum);
      ASSERT_LE(diff, 2 * gamma(static_cast<double>(n)) * mag) << "entry " << i << "," << j;
    }
}

void run_lu_and_check(const std::vector<float>& a, std::uint64_t n, std::uint64_t b) {
  HostContext ctx;
  auto r = blocked_lu<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), n, b);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_EQ(r->host, r->matrix.data);
  EXPECT_EQ(r->perm, reference_lu_perm(a, n));
  EXPECT_EQ(r->parity, permutation_sign(r->perm));
  expect_lu_reconstructs(a, *r, n);
  EXPECT_EQ(ctx.live_buffers(), 1);  // only the returned matrix
}

TEST(BlockedLuTest, ReconstructsAcrossBlockBoundaries) {
  for (std::uint64_t n : {1u, 2u, 63u, 64u, 65u, 130u, 200u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    run_lu_and_check(random_matrix(n, n, 11 + static_cast<unsigned>(n)), n, std::min<std::uint64_t>(n, 64));
  }
  for (std::uint64_t b : {1u, 3u, 20u}) {
    SCOPED_TRACE("b=" + std::to_string(b));
    run_lu_and_check(random_matrix(65, 65, 5), 65, b);
    run_lu_and_check(random_matrix(130, 130, 6), 130, b);
  }
}

TEST(BlockedLuTest, PivotsOverTheWholeColumn) {
  // A permutation matrix whose first block holds no non-zero in column 0.
  const std::uint64_t n = 65;
  std::vector<float> p(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) p[i * n + (i + 1) % n] = 1.0f;  // row i has its 1 in column i+1
  HostContext ctx;
  auto r = blocked_lu<HostBackend>(ctx, HostBackend::make_matrix(ctx, p), n, 64);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(r->perm[i], (i + n - 1) % n);
  EXPECT_EQ(r->parity, permutation_sign(r->perm));
  std::vector<float> identity(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) identity[i * n + i] = 1.0f;
  EXPECT_EQ(r->matrix.data, identity);  // L = I, U = I exactly
  EXPECT_EQ(r->host, identity);

  // The largest entry of column 0 lies below the first block: it becomes the pivot.
  auto a = random_matrix(130, 130, 21);
  a[100 * 130] = 10.0f;
  HostContext ctx2;
  auto r2 = blocked_lu<HostBackend>(ctx2, HostBackend::make_matrix(ctx2, a), 130, 64);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(r2->perm[0], 100u);
  run_lu_and_check(a, 130, 64);
}

TEST(BlockedLuTest, ExchangeBelowTheBlockMovesWholeRows) {
  // Second-panel pivots from rows far below carry the first panel's multipliers along:
  // the reconstruction fails unless those moved on the device and in the host copy.
  const std::uint64_t n = 12, b = 4;
  auto a = random_matrix(n, n, 3);
  for (std::uint64_t r = 8; r < n; ++r) a[r * n + 5] = 50.0f + static_cast<float>(r);  // column 5 pivots from below
  HostContext ctx;
  auto r = blocked_lu<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), n, b);
  ASSERT_TRUE(r.has_value());
  // A panel's exchanges are one gather of the moved rows outside its block columns,
  // never a read and write per row.
  EXPECT_THAT(ctx.log, ::testing::Contains(::testing::StartsWith("permute_rows {12,4,4} 4<-11")));
  EXPECT_THAT(ctx.log, ::testing::Not(::testing::Contains(::testing::StartsWith("read {12,11,0,1,12}"))));
  EXPECT_LE(std::count_if(ctx.log.begin(), ctx.log.end(), [](const std::string& e) { return e.starts_with("permute"); }),
            3);
  EXPECT_EQ(r->host, r->matrix.data);
  EXPECT_EQ(r->perm, reference_lu_perm(a, n));
  expect_lu_reconstructs(a, *r, n);

  // One row below the block wins two pivots of the same panel: the moves compose the
  // two exchanges (row 0 takes row 10, row 1 takes row 0, row 10 takes row 1).
  auto twice = random_matrix(n, n, 5);
  twice[0 * n + 1] = 100.0f;
  twice[10 * n + 0] = 50.0f;
  twice[10 * n + 1] = 0.0f;
  HostContext ctx2;
  auto r2 = blocked_lu<HostBackend>(ctx2, HostBackend::make_matrix(ctx2, twice), n, b);
  ASSERT_TRUE(r2.has_value());
  EXPECT_THAT(ctx2.log, ::testing::Contains(::testing::StartsWith("permute_rows {12,0,4} 0<-10 1<-0")));
  EXPECT_THAT(ctx2.log, ::testing::Contains(::testing::HasSubstr(" 10<-1")));
  EXPECT_EQ(r2->perm[0], 10u);
  EXPECT_EQ(r2->perm[1], 0u);
  EXPECT_EQ(r2->host, r2->matrix.data);
  expect_lu_reconstructs(twice, *r2, n);
}

TEST(BlockedLuTest, OneGatherPerPanelAcrossPanelWidths) {
  // Pivots from far below in many panels, panels of one column up to the whole matrix:
  // each panel's composed moves keep the reference permutation and the reconstruction.
  const std::uint64_t n = 40;
  auto a = random_matrix(n, n, 17);
  for (std::uint64_t k = 0; k < n; k += 7) a[(n - 1 - k) * n + k] = 30.0f + static_cast<float>(k);
  for (std::uint64_t b : {1u, 5u, 8u, 40u}) {
    SCOPED_TRACE("b=" + std::to_string(b));
    HostContext ctx;
    auto r = blocked_lu<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), n, b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->perm, reference_lu_perm(a, n));
    EXPECT_EQ(r->parity, permutation_sign(r->perm));
    EXPECT_EQ(r->host, r->matrix.data);
    expect_lu_reconstructs(a, *r, n);
    // At most one gather per panel, one scratch for the run, and none at all when the
    // only panel's moves stay inside its block (they are applied to the row panel).
    const auto gathers = std::count_if(ctx.log.begin(), ctx.log.end(),
                                       [](const std::string& e) { return e.starts_with("permute_rows"); });
    EXPECT_LE(static_cast<std::uint64_t>(gathers), (n + b - 1) / b);
    if (b == n) {
      EXPECT_EQ(gathers, 0);
    }
    EXPECT_EQ(std::count_if(ctx.log.begin(), ctx.log.end(),
                            [](const std::string& e) { return e.starts_with("alloc_workspace"); }),
              gathers > 0 ? 2 : 1);
    EXPECT_EQ(ctx.live_buffers(), 1);
  }
}

TEST(BlockedLuTest, CallSequence) {
  // A diagonally dominant matrix needs no exchanges.
  auto dominant = [](std::uint64_t n) {
    auto a = random_matrix(n, n, 9);
    for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] = 2.0f * static_cast<float>(n);
    return a;
  };
  HostContext one;
  ASSERT_TRUE(blocked_lu<HostBackend>(one, HostBackend::make_matrix(one, dominant(64)), 64, 64));
  EXPECT_THAT(one.log, ::testing::ElementsAre("alloc_workspace 4096", "read {64,0,0,64,64}", "read {64,0,0,64,64}",
                                              "write {64,0,0,64,64}"));
  HostContext two;
  ASSERT_TRUE(blocked_lu<HostBackend>(two, HostBackend::make_matrix(two, dominant(65)), 65, 64));
  EXPECT_THAT(two.log,
              ::testing::ElementsAre("alloc_workspace 4160", "read {65,0,0,65,64}", "read {65,0,0,64,65}",
                                     "write {65,64,0,1,64}", "write {65,0,0,64,65}",
                                     "gemm m=1 k=64 n=1 a=4160/65 b=64/65 c=4224/65", "read {65,64,64,1,1}",
                                     "read {65,64,0,1,65}", "write {65,64,0,1,65}"));
}

// A failure names the matrix's own column or entry, whichever panel meets it; an entry
// by its place in the input, through the interchanges made so far.
TEST(BlockedLuTest, FailuresNameTheMatrixIndex) {
  struct Case {
    const char* name;
    std::uint64_t n;
    std::vector<std::pair<std::uint64_t, float>> entries;  // (row-major index, value)
    std::int64_t zero_column;                              // -1: none
    const char* text;
  };
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"zero column in the second panel", 130, {}, 70, "pivot column 70 is exactly zero"},
      {"infinity below the first block", 70, {{66 * 70 + 1, kInf}}, -1, "entry 4621 is non-finite (inf)"},
      // Row 100 pivots column 5, so input row 5 sits in matrix row 100 when the second
      // panel meets its NaN.
      {"NaN moved down by an interchange", 130, {{5 * 130 + 100, kNaN}, {100 * 130 + 5, 1e6f}}, -1,
       "entry 750 is non-finite (NaN)"},
      // Row 100 pivots column 0: its NaN reaches U12 of the first panel from matrix row 0.
      {"NaN moved up by an interchange", 130, {{100 * 130 + 100, kNaN}, {100 * 130, 1e6f}}, -1,
       "factor entry 13100 is non-finite (NaN)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Diagonally dominant: the only interchanges are those the case makes.
    auto a = random_matrix(c.n, c.n, 4);
    for (std::uint64_t i = 0; i < c.n; ++i) a[i * c.n + i] += static_cast<float>(c.n);
    if (c.zero_column >= 0)
      for (std::uint64_t r = 0; r < c.n; ++r) a[r * c.n + static_cast<std::uint64_t>(c.zero_column)] = 0.0f;
    for (auto [i, v] : c.entries) a[i] = v;
    HostContext ctx;
    auto r = blocked_lu<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), c.n, 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), std::string("kernel dispatch failed: LU panel factorisation failed: ") + c.text);
    EXPECT_EQ(ctx.live_buffers(), 0);
  }
}

// ---------- Cholesky ----------

std::vector<float> random_spd(std::uint64_t n, unsigned seed) {
  auto m = random_matrix(n, n, seed);
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (std::uint64_t t = 0; t < n; ++t) s += static_cast<double>(m[i * n + t]) * m[j * n + t];
      a[i * n + j] = static_cast<float>(s);
    }
  return a;
}

void run_cholesky_and_check(const std::vector<float>& a, std::uint64_t n, std::uint64_t b) {
  HostContext ctx;
  auto r = blocked_cholesky<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), n, b);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  const auto& l = r->matrix.data;
  for (std::uint64_t i = 0; i < n; ++i) {
    EXPECT_EQ(r->diagonal[i], l[i * n + i]);
    for (std::uint64_t j = i + 1; j < n; ++j) {
      if (j / b == i / b)
        ASSERT_EQ(l[i * n + j], 0.0f) << "strict upper part of a diagonal block";
      else
        ASSERT_EQ(l[i * n + j], a[i * n + j]) << "above the diagonal blocks the input stays";
    }
  }
  // |A - L L^T| <= 2 gamma_{n+1} (|L| |L^T|) on and below the diagonal.
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) {
      double sum = 0, mag = 0;
      for (std::uint64_t t = 0; t <= j; ++t) {
        sum += static_cast<double>(l[i * n + t]) * l[j * n + t];
        mag += std::fabs(static_cast<double>(l[i * n + t]) * l[j * n + t]);
      }
      ASSERT_LE(std::fabs(a[i * n + j] - sum), 2 * gamma(static_cast<double>(n + 1)) * mag) << i << "," << j;
    }
  EXPECT_EQ(ctx.live_buffers(), 1);
}

TEST(BlockedCholeskyTest, ReconstructsAcrossBlockBoundaries) {
  for (std::uint64_t n : {1u, 2u, 63u, 64u, 65u, 100u, 130u, 200u}) {
    SCOPED_TRACE("n=" + std::to_string(n));
    run_cholesky_and_check(random_spd(n, 30 + static_cast<unsigned>(n)), n, std::min<std::uint64_t>(n, 64));
  }
  for (std::uint64_t b : {1u, 3u, 20u}) {
    SCOPED_TRACE("b=" + std::to_string(b));
    run_cholesky_and_check(random_spd(65, 2), 65, b);
  }
}

TEST(BlockedCholeskyTest, IdentityAndCallSequence) {
  const std::uint64_t n = 65;
  std::vector<float> eye(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) eye[i * n + i] = 1.0f;
  HostContext ctx;
  auto r = blocked_cholesky<HostBackend>(ctx, HostBackend::make_matrix(ctx, eye), n, 64);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->matrix.data, eye);
  EXPECT_EQ(r->diagonal, std::vector<float>(n, 1.0f));
  EXPECT_THAT(ctx.log,
              ::testing::ElementsAre("alloc_workspace 4160", "read {65,0,0,65,64}", "write {65,0,0,65,64}",
                                     "syrk dim=1 stride=65 offset=4224 panel_cols=64 panel_offset=4160 panel_stride=65",
                                     "read {65,64,64,1,1}", "write {65,64,64,1,1}"));
}

TEST(BlockedCholeskyTest, FailuresNameTheMatrixIndex) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint64_t n;
    std::uint64_t row, col;
    float value;
    const char* text;
  };
  const Case cases[] = {
      {3, 0, 0, 0.0f, "pivot 0 is not positive (0); matrix is not positive-definite"},
      {3, 0, 0, -1.0f, "pivot 0 is not positive (-1); matrix is not positive-definite"},
      {130, 70, 70, -2.0f, "pivot 70 is not positive (-2); matrix is not positive-definite"},  // second panel
      {130, 100, 70, kNaN, "entry 13070 is non-finite (NaN)"},        // second diagonal block
      {130, 129, 5, kNaN, "factor entry 16775 is non-finite (NaN)"},  // below the first block
  };
  for (const auto& c : cases) {
    std::vector<float> a(c.n * c.n, 0.0f);
    for (std::uint64_t i = 0; i < c.n; ++i) a[i * c.n + i] = 1.0f;
    a[c.row * c.n + c.col] = c.value;
    HostContext ctx;
    auto r = blocked_cholesky<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), c.n, 64);
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), std::string("kernel dispatch failed: Cholesky panel factorisation failed: ") + c.text);
    EXPECT_EQ(ctx.live_buffers(), 0);
  }
}

// ---------- QR ----------

// Q R from the packed reflectors (in f64) against A, column by column:
// |A - Q R|_ij <= 2 gamma_{2m} ||a_j||_2.
template <class R>
void expect_qr_reconstructs(const std::vector<float>& a, const R& f, std::uint64_t m, std::uint64_t n) {
  std::vector<double> qr(m * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = i; j < n; ++j) qr[i * n + j] = f.packed[i * n + j];
  for (std::uint64_t jj = n; jj-- > 0;) {  // Q R = H_0 (H_1 (... (H_{n-1} R)))
    for (std::uint64_t c = 0; c < n; ++c) {
      double w = f.heads[jj] * qr[jj * n + c];
      for (std::uint64_t i = jj + 1; i < m; ++i) w += static_cast<double>(f.packed[i * n + jj]) * qr[i * n + c];
      qr[jj * n + c] -= f.betas[jj] * f.heads[jj] * w;
      for (std::uint64_t i = jj + 1; i < m; ++i) qr[i * n + c] -= f.betas[jj] * f.packed[i * n + jj] * w;
    }
  }
  for (std::uint64_t c = 0; c < n; ++c) {
    double norm = 0;
    for (std::uint64_t i = 0; i < m; ++i) norm += static_cast<double>(a[i * n + c]) * a[i * n + c];
    norm = std::sqrt(norm);
    for (std::uint64_t i = 0; i < m; ++i)
      ASSERT_LE(std::fabs(a[i * n + c] - qr[i * n + c]), 2 * gamma(2.0 * static_cast<double>(m)) * norm)
          << i << "," << c;
  }
}

template <class B>
void run_qr_and_check(const std::vector<float>& a, std::uint64_t m, std::uint64_t n, std::uint64_t b) {
  HostContext ctx;
  auto r = blocked_qr<B>(ctx, B::make_matrix(ctx, a), m, n, b);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  ASSERT_EQ(r->heads.size(), n);
  ASSERT_EQ(r->betas.size(), n);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      const float dev = r->matrix.data[i * n + j];
      if (i > j)
        ASSERT_EQ(dev, 0.0f) << "device R is zero below the diagonal at " << i << "," << j;
      else
        ASSERT_EQ(dev, r->packed[i * n + j]) << "packed R equals the device R at " << i << "," << j;
    }
  expect_qr_reconstructs(a, *r, m, n);
  EXPECT_EQ(ctx.live_buffers(), 1);
}

TEST(BlockedQrTest, ReconstructsAcrossBlockBoundaries) {
  struct Shape {
    std::uint64_t m, n, b;
  };
  const Shape shapes[] = {{1, 1, 1},    {2, 2, 2},    {63, 63, 32}, {64, 64, 32}, {65, 65, 32}, {130, 130, 32},
                          {200, 200, 64}, {65, 65, 1}, {70, 65, 3},  {90, 65, 20}, {160, 160, 32}, {100, 33, 32}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(fmt::format("m={} n={} b={}", s.m, s.n, s.b));
    const auto a = random_matrix(s.m, s.n, 40 + static_cast<unsigned>(s.m + s.n + s.b));
    run_qr_and_check<HostBackend>(a, s.m, s.n, s.b);
    run_qr_and_check<HostFinishBackend>(a, s.m, s.n, s.b);
  }
}

TEST(BlockedQrTest, DiagonalSignFollowsTheLeadingElement) {
  const std::vector<float> a{3, 1, 4, 1, -0.0f, 2};  // 3 x 2; column 0 leads with +3
  HostContext ctx;
  auto r = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), 3, 2, 2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->packed[0], -5.0f);
  EXPECT_GT(r->packed[3], 0.0f);  // the reduced column 1 leads with a non-positive value here
}

// The GEMM passes of a run, without their operand offsets.
std::vector<std::string> gemm_shapes(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const auto& e : log)
    if (e.starts_with("gemm")) out.push_back(e.substr(0, e.find(" a=")));
  return out;
}

TEST(BlockedQrTest, CompactWyPassesAndHostFinish) {
  const auto a = random_matrix(160, 160, 1);
  HostContext wgpu_like;
  ASSERT_TRUE(blocked_qr<HostFinishBackend>(wgpu_like, HostFinishBackend::make_matrix(wgpu_like, a), 160, 160, 32));
  // Per updated panel: W = -V^T A2 over its rows, then A2 -= (-V T^T) W.
  EXPECT_THAT(gemm_shapes(wgpu_like.log),
              ::testing::ElementsAre("gemm m=32 k=160 n=128", "gemm m=160 k=32 n=128", "gemm m=32 k=128 n=96",
                                     "gemm m=128 k=32 n=96", "gemm m=32 k=96 n=64", "gemm m=96 k=32 n=64"));
  // Panel 0: V^T at 0 (stride rows), -V T^T after it (stride kb), W after that.
  EXPECT_THAT(wgpu_like.log, ::testing::IsSupersetOf({"upload_reflectors 14336",
                                                      "gemm m=32 k=160 n=128 a=0/160 b=32/160 c=10240/128",
                                                      "gemm m=160 k=32 n=128 a=5120/32 b=10240/128 c=32/160"}));
  // The host finish reads the trailing block at 96 and writes panel and block back.
  EXPECT_THAT(wgpu_like.log, ::testing::IsSupersetOf({"read {160,96,128,64,32}", "write {160,96,96,64,32}",
                                                      "write {160,96,128,64,32}"}));
  EXPECT_EQ(wgpu_like.log.back(), "read {160,0,0,160,160}");
  EXPECT_EQ(wgpu_like.log[0], "alloc_workspace 25600");
  EXPECT_EQ(wgpu_like.log[1], "alloc_workspace 14336");  // 2 * 32 * 160 + 32 * 128

  HostContext cuda_like;
  ASSERT_TRUE(blocked_qr<HostBackend>(cuda_like, HostBackend::make_matrix(cuda_like, a), 160, 160, 32));
  EXPECT_EQ(gemm_shapes(cuda_like.log).size(), 8u);
  EXPECT_EQ(gemm_shapes(cuda_like.log).back(), "gemm m=64 k=32 n=32");

  // One panel: nothing to update, no staging buffer.
  HostContext single;
  ASSERT_TRUE(blocked_qr<HostBackend>(single, HostBackend::make_matrix(single, random_matrix(32, 32, 2)), 32, 32, 32));
  EXPECT_THAT(single.log, ::testing::ElementsAre("alloc_workspace 1024", "read {32,0,0,32,32}",
                                                 "write {32,0,0,32,32}", "read {32,0,0,32,32}"));
  HostContext one_more;
  ASSERT_TRUE(
      blocked_qr<HostBackend>(one_more, HostBackend::make_matrix(one_more, random_matrix(33, 33, 3)), 33, 33, 32));
  EXPECT_THAT(gemm_shapes(one_more.log), ::testing::ElementsAre("gemm m=32 k=33 n=1", "gemm m=33 k=32 n=1"));
}

TEST(BlockedQrTest, LongColumnsSumOverRowBlocks) {
  // W = -V^T A2 sums over the panel's rows in blocks of kWyRowBlock, added in row order.
  const std::uint64_t m = detail::kWyRowBlock + 70, n = 40;
  const auto a = random_matrix(m, n, 21);
  HostContext ctx;
  auto r = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), m, n, 32);
  ASSERT_TRUE(r.has_value()) << to_string(r.error());
  EXPECT_THAT(ctx.log, ::testing::IsSupersetOf({fmt::format("gemm m=32 k={} n=8 a=0/{} b=32/40 c={}/8",
                                                            detail::kWyRowBlock, m, 64 * m),
                                                fmt::format("gemm m=32 k=70 n=8 a={}/{} b={}/40 c={}/8",
                                                            detail::kWyRowBlock, m, detail::kWyRowBlock * 40 + 32,
                                                            64 * m)}));
  expect_qr_reconstructs(a, *r, m, n);
}

TEST(BlockedQrTest, TallMatrixKeepsTailsInPacked) {
  const std::uint64_t m = 50, n = 40;
  const auto a = random_matrix(m, n, 12);
  HostContext ctx;
  auto r = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), m, n, 32);
  ASSERT_TRUE(r.has_value());
  for (std::uint64_t i = n; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      EXPECT_EQ(r->matrix.data[i * n + j], 0.0f);
      EXPECT_NE(r->packed[i * n + j], 0.0f);
    }
}

TEST(BlockedQrTest, Errors) {
  // A failure in a later panel, or in the host finish's last panel, names the matrix's
  // column or entry; a NaN past the first panel is named where the input holds it,
  // not where the updates spread it.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint64_t index;  // row-major; a column index with zero_column
    bool zero_column;
    const char* text;
  };
  const Case cases[] = {
      {35, true, "QR pivot column 35 has zero norm: matrix is rank-deficient"},
      {38 * 40 + 36, false, "QR panel factorisation failed: entry 1556 is non-finite (NaN)"},
      {7 * 40 + 3, false, "QR panel factorisation failed: entry 283 is non-finite (NaN)"},
  };
  for (const auto& c : cases) {
    auto a = random_matrix(40, 40, 13);
    if (c.zero_column)
      for (std::uint64_t i = 0; i < 40; ++i) a[i * 40 + c.index] = 0.0f;
    else
      a[c.index] = kNaN;
    for (bool host_finish : {false, true}) {
      HostContext ctx;
      auto r = host_finish
                   ? status(blocked_qr<HostFinishBackend>(ctx, HostFinishBackend::make_matrix(ctx, a), 40, 40, 32))
                   : status(blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), 40, 40, 32));
      ASSERT_FALSE(r);
      EXPECT_EQ(to_string(r.error()), std::string("kernel dispatch failed: ") + c.text);
      EXPECT_EQ(ctx.live_buffers(), 0);
    }
  }
  // Finite input whose R overflows (a column norm above the f32 maximum) is an error,
  // never a factorisation.
  std::vector<float> huge(9, 3e38f);
  HostContext ctx;
  auto r = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, huge), 3, 3, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "kernel dispatch failed: QR panel factorisation failed: factor entry 0 is non-finite (-inf)");
}

// ---------- Q formation ----------

// The m x m identity as a host buffer.
testing::HostBuffer identity_buffer(HostContext& ctx, std::uint64_t m) {
  std::vector<float> q(m * m, 0.0f);
  for (std::uint64_t i = 0; i < m; ++i) q[i * m + i] = 1.0f;
  return HostBackend::make_matrix(ctx, std::move(q));
}

TEST(BlockedQrFormQTest, OrthogonalAndReproducesA) {
  struct Shape {
    std::uint64_t m, n, b;
  };
  const Shape shapes[] = {{1, 1, 32}, {5, 3, 2}, {40, 40, 32}, {70, 33, 32}, {65, 65, 1}, {96, 96, 32}, {50, 7, 3}};
  for (const auto& s : shapes) {
    SCOPED_TRACE(fmt::format("m={} n={} b={}", s.m, s.n, s.b));
    const auto a = random_matrix(s.m, s.n, 90 + static_cast<unsigned>(s.m + s.n));
    HostContext ctx;
    auto f = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), s.m, s.n, s.b);
    ASSERT_TRUE(f.has_value()) << to_string(f.error());
    auto q = identity_buffer(ctx, s.m);
    ASSERT_TRUE(blocked_qr_form_q<HostBackend>(ctx, q, f->packed, f->heads, f->betas, s.m, s.n, s.b));
    const double tol = 30 * s.m * kU;
    for (std::uint64_t i = 0; i < s.m; ++i)
      for (std::uint64_t j = 0; j < s.m; ++j) {
        double dot = 0.0;
        for (std::uint64_t r = 0; r < s.m; ++r) dot += static_cast<double>(q.data[r * s.m + i]) * q.data[r * s.m + j];
        ASSERT_NEAR(dot, i == j ? 1.0 : 0.0, tol) << "Q^T Q at " << i << "," << j;
      }
    for (std::uint64_t i = 0; i < s.m; ++i)
      for (std::uint64_t j = 0; j < s.n; ++j) {
        double qr = 0.0;
        for (std::uint64_t t = 0; t <= std::min(j, s.n - 1); ++t)
          qr += static_cast<double>(q.data[i * s.m + t]) * f->matrix.data[t * s.n + j];
        ASSERT_NEAR(qr, a[i * s.n + j], tol * 4) << "QR at " << i << "," << j;
      }
    EXPECT_EQ(ctx.live_buffers(), 2);  // R and Q
  }
}

TEST(BlockedQrFormQTest, PanelsRunLastFirstOnTheTrailingBlock) {
  const std::uint64_t m = 80, n = 70;
  const auto a = random_matrix(m, n, 5);
  HostContext ctx;
  auto f = blocked_qr<HostBackend>(ctx, HostBackend::make_matrix(ctx, a), m, n, 32);
  ASSERT_TRUE(f.has_value());
  HostContext formation;
  auto q = identity_buffer(formation, m);
  ASSERT_TRUE(blocked_qr_form_q<HostBackend>(formation, q, f->packed, f->heads, f->betas, m, n, 32));
  EXPECT_EQ(formation.log[0], "alloc_workspace 7680");  // 3 * 32 * 80
  EXPECT_THAT(gemm_shapes(formation.log),
              ::testing::ElementsAre("gemm m=6 k=16 n=16", "gemm m=16 k=6 n=16", "gemm m=32 k=48 n=48",
                                     "gemm m=48 k=32 n=48", "gemm m=32 k=80 n=80", "gemm m=80 k=32 n=80"));
  EXPECT_THAT(formation.log, ::testing::Contains("gemm m=16 k=6 n=16 a=96/6 b=192/16 c=5184/80"));  // Q[64:, 64:]
  // No reflector (n = 0) leaves the identity with no call.
  HostContext none;
  auto id = identity_buffer(none, 3);
  ASSERT_TRUE(blocked_qr_form_q<HostBackend>(none, id, {}, {}, {}, 3, 0, 32));
  EXPECT_TRUE(none.log.empty());
}

// ---------- failure at every step ----------

// Runs `run(ctx, matrix)` once to learn its calls, then fails each call in turn:
// the injected error comes back unchanged and no buffer outlives the run.
template <class B, class Run>
void fail_every_step(const std::vector<float>& a, Run run) {
  HostContext clean;
  ASSERT_TRUE(run(clean, B::make_matrix(clean, a)).has_value());
  ASSERT_FALSE(clean.log.empty());
  for (std::size_t i = 0; i < clean.log.size(); ++i) {
    HostContext ctx;
    ctx.fail_at = i;
    auto r = run(ctx, B::make_matrix(ctx, a));
    ASSERT_FALSE(r) << clean.log[i];
    EXPECT_THAT(to_string(r.error()), ::testing::HasSubstr("injected failure at " + clean.log[i]));
    EXPECT_EQ(ctx.log.size(), i + 1) << "no step runs after the failure";
    EXPECT_EQ(ctx.live_buffers(), 0) << "after failing " << clean.log[i];
  }
}

TEST(BlockedFailureTest, EveryStepCanFail) {
  auto lu_input = random_matrix(12, 12, 3);
  for (std::uint64_t r = 8; r < 12; ++r) lu_input[r * 12 + 5] = 50.0f;  // with exchanges below the block
  fail_every_step<HostBackend>(lu_input, [](HostContext& c, testing::HostBuffer m) {
    return status(blocked_lu<HostBackend>(c, std::move(m), 12, 4));
  });
  fail_every_step<HostBackend>(random_spd(10, 1), [](HostContext& c, testing::HostBuffer m) {
    return status(blocked_cholesky<HostBackend>(c, std::move(m), 10, 4));
  });
  fail_every_step<HostBackend>(random_matrix(12, 10, 1), [](HostContext& c, testing::HostBuffer m) {
    return status(blocked_qr<HostBackend>(c, std::move(m), 12, 10, 3));
  });
  fail_every_step<HostFinishBackend>(random_matrix(12, 10, 1), [](HostContext& c, testing::HostBuffer m) {
    return status(blocked_qr<HostFinishBackend>(c, std::move(m), 12, 10, 3));
  });
  // Q formation: `m` is the identity Q starts from; the reflectors come from a clean run.
  const auto a = random_matrix(12, 10, 4);
  HostContext clean;
  auto f = blocked_qr<HostBackend>(clean, HostBackend::make_matrix(clean, a), 12, 10, 3);
  ASSERT_TRUE(f.has_value());
  std::vector<float> eye(144, 0.0f);
  for (int i = 0; i < 12; ++i) eye[i * 13] = 1.0f;
  fail_every_step<HostBackend>(eye, [&f](HostContext& c, testing::HostBuffer q) {
    return blocked_qr_form_q<HostBackend>(c, q, f->packed, f->heads, f->betas, 12, 10, 3);
  });
}

}  // namespace
}  // namespace dravent_core::domain::decomposition::blocked
