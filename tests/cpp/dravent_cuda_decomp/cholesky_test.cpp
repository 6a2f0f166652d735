// Blocked Cholesky on the device: A = L·Lᵀ across the block boundary, exact zeros
// above the diagonal on host and device, pivot failures in a later panel, and the
// empty matrix.
#include <cmath>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/cholesky.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;

class Cholesky : public DecompTest {};

TEST_F(Cholesky, FactorsAEqualsLLTransposedAcrossTheBlockBoundary) {
  for (std::uint64_t n : {1u, 65u}) {
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    const std::vector<float> a = spd_matrix(n, static_cast<std::uint32_t>(200 + n));
    const F32Buffer operand = upload(a);
    standin().clear_launches();
    auto f = cuda_cholesky(device(), operand, contiguous2(n, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    const auto launches = recorded_launches();
    ASSERT_EQ(launches.size(), n > 64 ? 1u : 0u);
    if (n > 64) {
      EXPECT_STREQ(launches[0].kernel, "syrk_kernel");
    }

    const std::vector<float>& l = f->host_factor.data;
    ASSERT_EQ(l.size(), n * n);
    EXPECT_EQ(f->n, n);
    EXPECT_EQ(download(f->factor), l) << "device and host factors hold the same values";
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_GT(l[i * n + i], 0.0f);
      for (std::uint64_t j = i + 1; j < n; ++j) {
        EXPECT_EQ(l[i * n + j], 0.0f) << "(" << i << ", " << j << ") above the diagonal";
        EXPECT_FALSE(std::signbit(l[i * n + j]));
      }
    }
    if (n > 1) {
      EXPECT_NE(a[1], 0.0f) << "the input had values above the diagonal";
    }

    // Rounding bound of Cholesky in f32: |A − L·Lᵀ| ≤ γ_{n+1}·(|L|·|Lᵀ|); the device
    // update and the host panels sum in different orders, hence 2(n + 1).
    std::vector<double> abs_l(n * n);
    for (std::size_t i = 0; i < n * n; ++i) abs_l[i] = std::fabs(l[i]);
    const std::vector<double> llt = matmul(widen(l), transpose(widen(l), n, n), n, n, n);
    const std::vector<double> bound = matmul(abs_l, transpose(abs_l, n, n), n, n, n);
    const double gamma = 2.0 * (n + 1) * kEps / (1.0 - 2.0 * (n + 1) * kEps);
    for (std::size_t i = 0; i < n * n; ++i)
      ASSERT_LE(std::fabs(a[i] - llt[i]), gamma * bound[i]) << "element " << i;
  }
}

TEST_F(Cholesky, PivotFailureInTheSecondPanelNamesTheMatrixPivot) {
  // The identity with −1 at (66, 66): the first panel factors, the second meets it at
  // its own index 2, which is the matrix's pivot 66.
  const std::uint64_t n = 70;
  std::vector<float> a(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] = i == 66 ? -1.0f : 1.0f;
  const F32Buffer operand = upload(a);
  EXPECT_EQ(error_text(cuda_cholesky(device(), operand, contiguous2(n, n))),
            dispatch_text("Cholesky panel factorisation failed: pivot 66 is not positive (-1); matrix is not "
                          "positive-definite"));
}

TEST_F(Cholesky, FiniteInputWithOverflowingFactorsIsAnError) {
  // L21 = 1e30 / √1e-30 = 1e45 leaves the f32 range, and the trailing pivot with it.
  const F32Buffer operand = upload(std::vector<float>{1e-30f, 1e30f, 1e30f, 1.0f});
  EXPECT_EQ(error_text(cuda_cholesky(device(), operand, contiguous2(2, 2))),
            dispatch_text("Cholesky panel factorisation failed: pivot 1 is not positive (-inf); matrix is not "
                          "positive-definite"));
}

TEST_F(Cholesky, EmptyMatrixNeedsNoDeviceWork) {
  const F32Buffer operand = upload({});
  const std::uint64_t before = device_allocations();
  auto f = cuda_cholesky(device(), operand, contiguous2(0, 0));
  ASSERT_TRUE(f.has_value()) << error_text(f);
  EXPECT_EQ(f->n, 0u);
  EXPECT_TRUE(f->host_factor.data.empty());
  EXPECT_TRUE(f->factor.empty());
  EXPECT_EQ(f->factor.context, device().context);
  EXPECT_EQ(device_allocations(), before);
  EXPECT_TRUE(recorded_launches().empty());
}

}  // namespace
}  // namespace cuda_decomp_test
