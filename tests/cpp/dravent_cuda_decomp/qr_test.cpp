// Blocked QR on the device and Q formation: A = Q·R with Q orthogonal for shapes
// around the 32-column block, the launches each shape needs, the empty shapes, and the
// capacity check for Q.
#include <algorithm>
#include <cmath>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/qr.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;

class Qr : public DecompTest {
 protected:
  std::vector<std::string> launched() const {
    std::vector<std::string> names;
    for (const auto& l : recorded_launches()) names.emplace_back(l.kernel);
    return names;
  }
};

TEST_F(Qr, FactorsAEqualsQRWithQOrthogonal) {
  struct Shape {
    std::uint64_t m, n;
    unsigned updated_panels;  // panels with trailing columns: W = -VᵀA₂, then A₂ -= (-V·Tᵀ)·W
  };
  for (const Shape s : {Shape{5, 5, 0}, Shape{40, 32, 0}, Shape{70, 33, 1}, Shape{80, 70, 2}}) {
    const std::uint64_t m = s.m, n = s.n;
    SCOPED_TRACE(::testing::Message() << m << " x " << n);
    const std::vector<float> a = random_values(m * n, static_cast<std::uint32_t>(300 + m + n));
    const F32Buffer operand = upload(a);
    standin().clear_launches();
    auto f = cuda_qr(device(), operand, contiguous2(m, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    EXPECT_EQ(launched(), std::vector<std::string>(2 * s.updated_panels, "gemm_kernel"));

    EXPECT_EQ(f->m, m);
    EXPECT_EQ(f->n, n);
    EXPECT_EQ(f->qr.m, m);
    EXPECT_EQ(f->qr.n, n);
    ASSERT_EQ(f->qr.packed.size(), m * n);
    ASSERT_EQ(f->qr.heads.size(), n);
    ASSERT_EQ(f->qr.betas.size(), n);
    const std::vector<float> r = download(f->r);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        if (i <= j)
          EXPECT_EQ(r[i * n + j], f->qr.packed[i * n + j]) << "R on the device is the packed R";
        else
          EXPECT_EQ(r[i * n + j], 0.0f) << "(" << i << ", " << j << ") below the diagonal";
      }

    standin().clear_launches();
    auto q_buffer = cuda_qr_accumulate_q(*f, device());
    ASSERT_TRUE(q_buffer.has_value()) << error_text(q_buffer);
    // The identity, then two GEMM passes per panel of reflectors (m is below one row block).
    std::vector<std::string> formation(1 + 2 * ((n + 31) / 32), "gemm_kernel");
    formation[0] = "matrix_identity_kernel";
    EXPECT_EQ(launched(), formation);
    const std::vector<float> q = download(*q_buffer);
    ASSERT_EQ(q.size(), m * m);

    // Householder QR is backward stable column by column: ‖a_j − Q·r_j‖ and the loss of
    // orthogonality stay below γ_{cmn}; with c = 2 that bound is 2·m·n·ε (per column
    // norm), far below the O(1) error of a misapplied reflector.
    const double gamma = 2.0 * m * n * kEps;
    const std::vector<double> qr = matmul(widen(q), widen(r), m, m, n);
    for (std::uint64_t j = 0; j < n; ++j) {
      double norm = 0.0;
      for (std::uint64_t i = 0; i < m; ++i) norm += double(a[i * n + j]) * a[i * n + j];
      norm = std::sqrt(norm);
      for (std::uint64_t i = 0; i < m; ++i)
        ASSERT_LE(std::fabs(qr[i * n + j] - a[i * n + j]), gamma * norm) << "(" << i << ", " << j << ")";
    }
    const std::vector<double> qtq = matmul(transpose(widen(q), m, m), widen(q), m, m, m);
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < m; ++j)
        ASSERT_NEAR(qtq[i * m + j], i == j ? 1.0 : 0.0, gamma) << "QᵀQ (" << i << ", " << j << ")";
  }
}

// A tall, narrow matrix: W = -VᵀA₂ sums 2,048 rows per pass into a 32 × 38 output, an
// update that splits its rows over blocks. The factors are bit for bit those of the
// tiled kernel alone (a device reporting one multiprocessor never splits them).
TEST_F(Qr, SplitUpdatesGiveTheTiledFactors) {
  const std::uint64_t m = 3000, n = 70;
  const F32Buffer operand = upload(random_values(m * n, 31));
  std::vector<std::vector<float>> results;
  for (const CudaDevice& d : {device(), cuda_ops_test::with_multiprocessors(device(), 1)}) {
    standin().clear_launches();
    auto f = cuda_qr(d, operand, contiguous2(m, n));
    ASSERT_TRUE(f.has_value()) << error_text(f);
    const std::vector<std::string> names = launched();
    const bool split = std::find(names.begin(), names.end(), "product_partials_kernel") != names.end();
    EXPECT_EQ(split, results.empty());
    std::vector<float> all = download(f->r);
    all.insert(all.end(), f->qr.packed.begin(), f->qr.packed.end());
    all.insert(all.end(), f->qr.heads.begin(), f->qr.heads.end());
    all.insert(all.end(), f->qr.betas.begin(), f->qr.betas.end());
    results.push_back(std::move(all));
  }
  EXPECT_TRUE(cuda_ops_test::same_bits(results[0], results[1]));
}

TEST_F(Qr, EmptyShapes) {
  // m × 0: no factors, and Q is the identity without the accumulation kernel.
  const F32Buffer none = upload({});
  auto tall = cuda_qr(device(), none, nusk::Layout2{{5, 0}, {0, 1}, 0});
  ASSERT_TRUE(tall.has_value()) << error_text(tall);
  EXPECT_EQ(tall->m, 5u);
  EXPECT_EQ(tall->n, 0u);
  EXPECT_EQ(tall->qr.m, 5u);
  EXPECT_TRUE(tall->qr.packed.empty() && tall->qr.heads.empty() && tall->qr.betas.empty());
  EXPECT_TRUE(tall->r.empty());
  auto q = cuda_qr_accumulate_q(*tall, device());
  ASSERT_TRUE(q.has_value()) << error_text(q);
  std::vector<float> identity(25, 0.0f);
  for (int i = 0; i < 5; ++i) identity[i * 6] = 1.0f;
  EXPECT_EQ(download(*q), identity);
  EXPECT_EQ(launched(), std::vector<std::string>{"matrix_identity_kernel"});

  // 0 × 0: Q is empty, and nothing is allocated or launched.
  standin().clear_launches();
  const std::uint64_t before = device_allocations();
  auto square = cuda_qr(device(), none, contiguous2(0, 0));
  ASSERT_TRUE(square.has_value()) << error_text(square);
  auto q0 = cuda_qr_accumulate_q(*square, device());
  ASSERT_TRUE(q0.has_value()) << error_text(q0);
  EXPECT_TRUE(q0->empty());
  EXPECT_EQ(device_allocations(), before);
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Qr, FiniteInputWithOverflowingFactorsIsAnError) {
  // Columns are prescaled, but the first column's norm lies above the f32 maximum.
  const F32Buffer operand = upload(std::vector<float>{3e38f, 1.0f, 3e38f, 2.0f, 3e38f, 3.0f});
  EXPECT_EQ(error_text(cuda_qr(device(), operand, contiguous2(3, 2))), 
            dispatch_text("QR panel factorisation failed: factor entry 0 is non-finite (-inf)"));
}

}  // namespace
}  // namespace cuda_decomp_test
