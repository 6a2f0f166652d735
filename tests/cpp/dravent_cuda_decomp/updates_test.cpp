// The trailing-update kernels against naive f64 loops, with offsets and strides that
// are not multiples of the tiles, and the host refusals of every argument the
// kernels' 32-bit arithmetic cannot take.
#include <cmath>
#include <cstdint>
#include <limits>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/backend.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;
using dravent_core::domain::InvalidConfiguration;
using dravent_core::domain::LengthMismatch;
using dravent_cuda::infrastructure::CudaBuffer;

constexpr std::uint64_t k2p32 = 1ull << 32;
constexpr std::uint64_t k2p31 = 1ull << 31;

class Updates : public DecompTest {};

TEST_F(Updates, GemmSubtractsExactlyTheKProductsOfEachElement) {
  // C (17 × 18) at offset 3 with row stride 20; A (17 × 19) at offset 5, stride 23;
  // B (19 × 18) at offset 2, stride 18. k = 19 leaves a partial last tile.
  const std::uint64_t m = 17, n = 18, k = 19;
  const std::vector<float> a = random_values(5 + 17 * 23, 1);
  const std::vector<float> b = random_values(2 + 19 * 18, 2);
  const std::vector<float> c = random_values(3 + 17 * 20 + 4, 3);
  const F32Buffer da = upload(a), db = upload(b), dc = upload(c);
  blocked::GemmArgs<F32Buffer> args;
  args.a = {&da, 5, 23};
  args.b = {&db, 2, 18};
  args.c = {const_cast<F32Buffer*>(&dc), 3, 20};
  args.m = m;
  args.k = k;
  args.n = n;
  ASSERT_TRUE(cuda_gemm_update(device(), args).has_value());

  std::vector<double> want = widen(c);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t t = 0; t < k; ++t) s += double(a[5 + i * 23 + t]) * double(b[2 + t * 18 + j]);
      want[3 + i * 20 + j] -= s;
    }
  // Each element is a k-term f32 dot product of entries below 1 in magnitude, then one
  // subtraction: error below (k + 1)·ε·(|c| + k).
  const std::vector<float> got = download(dc);
  const double tol = (k + 1) * kEps * (1.0 + k);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool inside = i >= 3 && (i - 3) / 20 < m && (i - 3) % 20 < n;
    if (inside)
      EXPECT_NEAR(got[i], want[i], tol) << "element " << i;
    else
      EXPECT_EQ(got[i], c[i]) << "element " << i << " lies outside C";
  }
  // Nothing to do is no launch.
  args.k = 0;
  standin().clear_launches();
  EXPECT_TRUE(cuda_gemm_update(device(), args).has_value());
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Updates, GemmReadsTransposedViewsAndSumsLongInnerDimensionsInBlocks) {
  // A stored transposed (row stride 1, column stride m) and B transposed (column stride
  // k); k = 600 spans three 256-term blocks. Values near 1 and of one sign, so a single
  // running sum would drift by up to k·ε of the total.
  const std::uint64_t m = 5, n = 7, k = 600;
  std::vector<float> a = random_values(k * m, 6), b = random_values(n * k, 7);
  for (float& x : a) x = 1.0f + 0.25f * x;
  for (float& x : b) x = 1.0f + 0.25f * x;
  const std::vector<float> c(m * n, 0.0f);
  const F32Buffer da = upload(a), db = upload(b), dc = upload(c);
  blocked::GemmArgs<F32Buffer> args;
  args.a = {&da, 0, 1, m};
  args.b = {&db, 0, 1, k};
  args.c = {const_cast<F32Buffer*>(&dc), 0, n};
  args.m = m;
  args.k = k;
  args.n = n;
  ASSERT_TRUE(cuda_gemm_update(device(), args).has_value());
  const std::vector<float> got = download(dc);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t t = 0; t < k; ++t) s += double(a[t * m + i]) * double(b[j * k + t]);
      // 256 terms per block plus the three blocks' sums: (256 + 3 + 1)·ε of Σ|a||b| = s.
      EXPECT_NEAR(got[i * n + j], -s, 260 * kEps * s) << i << ", " << j;
    }
}

// Thin updates over a long k split into per-block partials (the tall, narrow QR's
// W = -Vᵀ·A); larger ones keep the tiled kernel. Both subtract the kernel's sum: fused
// terms, 256-term blocks added straight into the total with no 65,536-term slice, which
// k = 70,000 crosses. C is written in place around untouched elements, through a
// transposed A.
TEST_F(Updates, GemmSplitsThinUpdatesWithTheKernelsBits) {
  const CudaDevice one = cuda_ops_test::with_multiprocessors(device(), 1);  // split below 2 tiles
  struct Case {
    std::uint64_t m, k, n;
    const char* kernel;
  };
  const Case cases[] = {{3, 70000, 5, "product_partials_kernel"}, {16, 600, 16, "product_tile_partials_kernel"},
                        {17, 600, 16, "gemm_kernel"},             {16, 256, 1, "gemm_kernel"}};
  for (const Case& e : cases) {
    SCOPED_TRACE(::testing::Message() << e.m << "x" << e.k << " * " << e.k << "x" << e.n);
    const std::uint64_t m = e.m, k = e.k, n = e.n, ldc = n + 2;
    const std::vector<float> a = random_values(k * m, 21), b = random_values(k * n, 22);
    const std::vector<float> c = random_values(m * ldc, 23);
    const F32Buffer da = upload(a), db = upload(b), dc = upload(c);
    blocked::GemmArgs<F32Buffer> args;
    args.a = {&da, 0, 1, m};  // A stored transposed
    args.b = {&db, 0, n};
    args.c = {const_cast<F32Buffer*>(&dc), 1, ldc};
    args.m = m;
    args.k = k;
    args.n = n;
    standin().clear_launches();
    ASSERT_TRUE(cuda_gemm_update(one, args).has_value());
    const auto launches = recorded_launches();
    ASSERT_FALSE(launches.empty());
    EXPECT_STREQ(launches[0].kernel, e.kernel);
    std::vector<float> want = c;
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j)
        want[1 + i * ldc + j] -= cuda_ops_test::blocked_product(
            k, [&](std::uint64_t t) { return a[t * m + i]; }, [&](std::uint64_t t) { return b[t * n + j]; }, true,
            false);
    EXPECT_TRUE(cuda_ops_test::same_bits(download(dc), want));
  }
}

// An update taller than 65,535 row tiles of 16 (QR's A2 -= U·W on a matrix of over
// a million rows): the grid stops at the driver's y limit and each block walks
// further row tiles, so every row is updated.
TEST_F(Updates, TallGemmFoldsItsRowTiles) {
  constexpr std::uint64_t kRows = 16 * 65535 + 17;
  std::vector<float> a(kRows), c(kRows), want(kRows);
  for (std::uint64_t i = 0; i < kRows; ++i) {
    a[i] = static_cast<float>(static_cast<int>(i % 13) - 6);
    c[i] = static_cast<float>(i % 7);
    want[i] = c[i] - 2.0f * a[i];
  }
  const F32Buffer da = upload(a), two = upload(std::vector<float>{2.0f}), dc = upload(c);
  blocked::GemmArgs<F32Buffer> args;
  args.a = {&da, 0, 1};
  args.b = {&two, 0, 1};
  args.c = {const_cast<F32Buffer*>(&dc), 0, 1};
  args.m = kRows;
  args.k = 1;
  args.n = 1;
  standin().clear_launches();
  ASSERT_TRUE(cuda_gemm_update(device(), args).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].grid[1], 65535u);
  EXPECT_EQ(download(dc), want);
}

TEST_F(Updates, SyrkUpdatesOnlyTheLowerTriangleOfTheTrailingBlock) {
  // An 80 × 80 matrix: trailing block of order 50 at (18, 18), panel of 17 columns at
  // (18, 0). The 4 × 4 tiles of 16 have 10 on or below the diagonal: one block each, and
  // none above it.
  const std::uint64_t n = 80, dim = 50, pc = 17;
  const std::vector<float> a = random_values(n * n, 4);
  F32Buffer m = upload(a);
  const blocked::SyrkArgs args{dim, n, 18 * n + 18, pc, 18 * n, n};
  standin().clear_launches();
  ASSERT_TRUE(cuda_syrk_update(device(), m, args).has_value());
  const auto launches = recorded_launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].grid[0] * launches[0].grid[1] * launches[0].grid[2], 10u);

  std::vector<double> want = widen(a);
  for (std::uint64_t r = 0; r < dim; ++r)
    for (std::uint64_t c = 0; c <= r; ++c) {
      double s = 0.0;
      for (std::uint64_t t = 0; t < pc; ++t) s += double(a[(18 + r) * n + t]) * double(a[(18 + c) * n + t]);
      want[(18 + r) * n + 18 + c] -= s;
    }
  const std::vector<float> got = download(m);
  const double tol = (pc + 1) * kEps * (1.0 + pc);  // as for the GEMM
  for (std::uint64_t i = 0; i < n * n; ++i) {
    const std::uint64_t r = i / n, c = i % n;
    const bool lower = r >= 18 && c >= 18 && c - 18 <= r - 18;
    if (lower)
      EXPECT_NEAR(got[i], want[i], tol) << "(" << r << ", " << c << ")";
    else
      EXPECT_EQ(got[i], a[i]) << "(" << r << ", " << c << ") is not in the lower trailing triangle";
  }
}

TEST_F(Updates, GemmRefusesWhatItsKernelCannotIndex) {
  const F32Buffer big = fake_buffer(std::numeric_limits<std::uint64_t>::max());
  const F32Buffer small = fake_buffer(100, 1);
  struct Case {
    const char* name;
    std::uint64_t m, n, k, c_stride, a_stride, b_stride, c_off, a_off, b_off;
    const F32Buffer* c;
    std::string want;
  };
  const Case cases[] = {
      {"m", k2p32, 1, 1, 1, 1, 1, 0, 0, 0, &big, "GEMM m 4294967296 exceeds u32 range"},
      {"n", 1, k2p32, 1, 1, 1, 1, 0, 0, 0, &big, "GEMM n 4294967296 exceeds u32 range"},
      {"k", 1, 1, k2p32, 1, 1, 1, 0, 0, 0, &big, "GEMM k 4294967296 exceeds u32 range"},
      {"C stride", 1, 1, 1, k2p32, 1, 1, 0, 0, 0, &big, "GEMM C stride 4294967296 exceeds u32 range"},
      {"A stride", 1, 1, 1, 1, k2p32, 1, 0, 0, 0, &big, "GEMM A stride 4294967296 exceeds u32 range"},
      {"B stride", 1, 1, 1, 1, 1, k2p32, 0, 0, 0, &big, "GEMM B stride 4294967296 exceeds u32 range"},
      {"C offset", 1, 1, 1, 1, 1, 1, k2p32, 0, 0, &big, "GEMM C offset 4294967296 exceeds u32 range"},
      {"A offset", 1, 1, 1, 1, 1, 1, 0, k2p32, 0, &big, "GEMM A offset 4294967296 exceeds u32 range"},
      {"B offset", 1, 1, 1, 1, 1, 1, 0, 0, k2p32, &big, "GEMM B offset 4294967296 exceeds u32 range"},
      {"first field wins", k2p32, k2p32, 1, 1, 1, 1, 0, 0, 0, &big, "GEMM m 4294967296 exceeds u32 range"},
      // Every field fits, but C's last index is 65535·65536 + 65535 + 1 = 2^32.
      {"C last index", 65536, 65536, 1, 65536, 1, 65536, 1, 0, 0, &big, "GEMM C last index 4294967296 exceeds u32 range"},
      {"A last index", 2, 1, 3, 1, k2p32 - 1, 1, 0, 1, 0, &big, "GEMM A last index 4294967298 exceeds u32 range"},
      {"B last index", 1, 2, 2, 1, 1, k2p32 - 1, 0, 0, 0, &big, "GEMM B last index 4294967296 exceeds u32 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blocked::GemmArgs<F32Buffer> args;
    args.a = {&big, c.a_off, c.a_stride};
    args.b = {&big, c.b_off, c.b_stride};
    args.c = {const_cast<F32Buffer*>(c.c), c.c_off, c.c_stride};
    args.m = c.m;
    args.n = c.n;
    args.k = c.k;
    EXPECT_EQ(error_text(cuda_gemm_update(device(), args)), dispatch_text(c.want));
  }
  blocked::GemmArgs<F32Buffer> outside;
  outside.a = {&big, 0, 10};
  outside.b = {&big, 0, 10};
  outside.c = {const_cast<F32Buffer*>(&small), 5, 10};
  outside.m = outside.n = outside.k = 10;
  EXPECT_EQ(cuda_gemm_update(device(), outside), std::unexpected(AcceleratorError{LengthMismatch{105, 100}}));
}

TEST_F(Updates, SyrkRefusesWhatItsKernelCannotIndex) {
  F32Buffer big = fake_buffer(std::numeric_limits<std::uint64_t>::max());
  const std::int64_t i32_over = static_cast<std::int64_t>(k2p31);
  struct Case {
    const char* name;
    nusk::Layout2 trail;
    std::uint64_t panel_cols, panel_offset, panel_stride;
    std::string want;
  };
  const Case cases[] = {
      {"rows", {{k2p32, 1}, {1, 1}, 0}, 1, 0, 1, "SYRK rows 4294967296 exceeds u32 range"},
      {"cols", {{1, k2p32}, {1, 1}, 0}, 1, 0, 1, "SYRK cols 4294967296 exceeds u32 range"},
      {"row stride", {{2, 2}, {i32_over, 1}, 0}, 1, 0, 1, "SYRK row stride 2147483648 exceeds i32 range"},
      {"col stride", {{2, 2}, {4, -i32_over - 1}, 0}, 1, 0, 1, "SYRK col stride -2147483649 exceeds i32 range"},
      {"offset", {{2, 2}, {4, 1}, k2p32}, 1, 0, 1, "SYRK offset 4294967296 exceeds u32 range"},
      {"panel cols", {{2, 2}, {4, 1}, 0}, k2p32, 0, 1, "SYRK panel cols 4294967296 exceeds u32 range"},
      {"panel offset", {{2, 2}, {4, 1}, 0}, 1, k2p32, 1, "SYRK panel offset 4294967296 exceeds u32 range"},
      {"panel stride", {{2, 2}, {4, 1}, 0}, 1, 0, k2p32, "SYRK panel stride 4294967296 exceeds u32 range"},
      // Every field fits, but the trailing block's last offset passes i32.
      {"trailing reach", {{2, 2}, {4, 1}, k2p31 - 4}, 1, 0, 1, "SYRK trailing offset 2147483649 exceeds i32 range"},
      {"panel last index", {{3, 3}, {4, 1}, 0}, 2, k2p32 - 3, 1, "SYRK panel last index 4294967296 exceeds u32 range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(launch_syrk_kernel(device(), big, c.trail, big, c.panel_cols, c.panel_offset,
                                            c.panel_stride)),
              dispatch_text(c.want));
  }
}

TEST_F(Updates, SplitAndQFormationRefuseForeignOrOversizedInput) {
  // The split checks its arithmetic, then the length, then the owner.
  const F32Buffer none = fake_buffer(9);
  EXPECT_EQ(error_text(cuda_split_packed_lu(device(), none, k2p32)),
            "invalid configuration: packed LU dimension 4294967296 overflows an element count");
  EXPECT_EQ(cuda_split_packed_lu(device(), none, 4), std::unexpected(AcceleratorError{LengthMismatch{16, 9}}));
  EXPECT_EQ(error_text(cuda_split_packed_lu(device(), none, 3)),
            "invalid configuration: packed LU buffer must belong to the dispatch device");
  {
    F32Buffer huge(0x7e57'0000'0000ull, 1ull << 40, device().context);
    EXPECT_EQ(error_text(cuda_split_packed_lu(device(), huge, 1ull << 20)),
              dispatch_text("dispatch size 1099511627776 exceeds u32 grid range"));
    huge.ptr = 0;  // never allocated: nothing to release
  }

  DeviceQrFactors foreign;
  foreign.m = foreign.n = 1;
  EXPECT_EQ(error_text(cuda_qr_accumulate_q(foreign, device())),
            "invalid configuration: QR decomposition must belong to the dispatch device");
  // An empty buffer of the device holds its context, so it passes the ownership test.
  DeviceQrFactors owned;
  owned.r = std::move(dravent_cuda::infrastructure::cuda_alloc_f32(device(), 0).value());
  owned.m = k2p32;
  EXPECT_EQ(error_text(cuda_qr_accumulate_q(owned, device())),
            "invalid configuration: QR Q dimension 4294967296 overflows an element count");
  owned.m = 3;
  owned.n = k2p32;
  EXPECT_EQ(error_text(cuda_qr_accumulate_q(owned, device())),
            dispatch_text("QR Q column count 4294967296 exceeds u32 range"));
}

TEST_F(Updates, FinishingPassesRefuseBuffersOfAnotherDevice) {
  auto other = dravent_cuda::infrastructure::acquire_cuda_device(0);
  ASSERT_TRUE(other.has_value()) << error_text(other);
  auto theirs = dravent_cuda::infrastructure::cuda_upload_f32(*other, std::vector<float>{1, 2, 3, 4});
  ASSERT_TRUE(theirs.has_value());
  standin().clear_launches();
  const std::uint64_t before = device_allocations();
  EXPECT_EQ(error_text(cuda_split_packed_lu(device(), *theirs, 2)),
            "invalid configuration: packed LU buffer must belong to the dispatch device");
  DeviceQrFactors factors;
  factors.r = std::move(*theirs);
  factors.m = factors.n = 2;
  EXPECT_EQ(error_text(cuda_qr_accumulate_q(factors, device())),
            "invalid configuration: QR decomposition must belong to the dispatch device");
  EXPECT_EQ(device_allocations(), before) << "refused before any allocation";
  EXPECT_TRUE(recorded_launches().empty());
}

}  // namespace
}  // namespace cuda_decomp_test
