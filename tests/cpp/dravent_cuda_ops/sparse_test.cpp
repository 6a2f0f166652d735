// Sparse products against a dense double reference: empty rows, transposed dense
// operands, empty shapes and the dimension checks.
#include <cfloat>

#include "dravent_cuda/application/sparse.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application;
using nusk_ops::application::sparse::CsrMatrix;

// A random rows × cols matrix with about one entry in eight stored; row 1 is empty.
struct HostSparse {
  // Row-major copy of the same matrix, 0 wherever csr stores nothing; the tests compute their
  // expected products from it.
  std::vector<float> dense;
  CsrMatrix csr;
};
// Two independent draws are used: `seed` decides which positions are stored and `seed + 1`
// supplies the values. The inner loop walks columns upwards, so the column indices of each row
// come out sorted and without duplicates.
HostSparse random_sparse(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  HostSparse s;
  s.dense.assign(rows * cols, 0.0f);
  const std::vector<float> draws = random_values(rows * cols, seed, 0.0f, 1.0f);
  const std::vector<float> values = random_values(rows * cols, seed + 1);
  std::vector<float> v;
  std::vector<std::uint64_t> ci;
  std::vector<std::uint64_t> rp{0};
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < cols; ++c)
      if (r != 1 && draws[r * cols + c] < 0.125f) {
        s.dense[r * cols + c] = values[r * cols + c];
        v.push_back(values[r * cols + c]);
        ci.push_back(c);
      }
    // Pushed once per row, skipped or not, so rp ends with rows + 1 entries. Row 1 repeats the
    // running count: if row 0 stored 9 entries, rp starts 0, 9, 9.
    rp.push_back(ci.size());
  }
  auto csr = nusk_ops::application::sparse::csr_from_parts(std::move(v), std::move(ci), std::move(rp), rows, cols);
  EXPECT_TRUE(csr.has_value());
  s.csr = std::move(*csr);
  return s;
}

class Sparse : public OpsTest {
 protected:
  // A gtest ASSERT needs a function returning void, so a failed upload is recorded with EXPECT and
  // the caller goes on with a default matrix.
  CudaCsrMatrix to_device(const CsrMatrix& host) const {
    auto m = dravent_cuda::infrastructure::cuda_upload_csr(device(), host);
    EXPECT_TRUE(m.has_value()) << error_text(m);
    return m ? std::move(*m) : CudaCsrMatrix{};
  }
};

TEST_F(Sparse, SpmvMatchesDenseReference) {
  const HostSparse s = random_sparse(300, 70, 3);
  const CudaCsrMatrix m = to_device(s.csr);
  const std::vector<float> x = random_values(70, 4);
  auto y = cuda_spmv(device(), m, upload(x));
  ASSERT_TRUE(y.has_value()) << error_text(y);
  // Summed in double so that the reference adds next to no rounding of its own to the comparison.
  std::vector<double> want(300, 0.0);
  for (std::uint64_t r = 0; r < 300; ++r)
    for (std::uint64_t c = 0; c < 70; ++c) want[r] += double(s.dense[r * 70 + c]) * x[c];
  // The tolerance grows with 70, the column count and so the most terms one row can sum: 70 *
  // FLT_EPSILON is about 8.3e-6.
  EXPECT_TRUE(all_close(download(*y), want, 0, 70 * FLT_EPSILON));
  EXPECT_EQ(download(*y)[1], 0.0f) << "a row without entries";
}

TEST_F(Sparse, SpmmMatchesDenseReferenceThroughLayouts) {
  const HostSparse s = random_sparse(40, 30, 5);
  const CudaCsrMatrix m = to_device(s.csr);
  const std::vector<float> b = random_values(30 * 7, 6);
  // The same values read C-contiguous as 30 × 7 and as the transposed view of 7 × 30.
  for (const nusk::Layout2& layout : {contiguous2(30, 7), transposed2(7, 30)}) {
    // The reference reads b through the same layout as the call. Element (2, 3) is b[2 * 7 + 3] =
    // b[17] in the contiguous view and b[3 * 30 + 2] = b[92] in the transposed one.
    auto c = cuda_spmm(device(), m, upload(b), layout);
    ASSERT_TRUE(c.has_value()) << error_text(c);
    std::vector<double> want(40 * 7, 0.0);
    for (std::uint64_t r = 0; r < 40; ++r)
      for (std::uint64_t j = 0; j < 7; ++j)
        for (std::uint64_t k = 0; k < 30; ++k) want[r * 7 + j] += double(s.dense[r * 30 + k]) * at(b, layout, k, j);
    EXPECT_TRUE(all_close(download(*c), want, 0, 30 * FLT_EPSILON));
  }
}

TEST_F(Sparse, EmptyShapes) {
  // Even without rows the row pointers hold their leading 0.
  auto no_rows = nusk_ops::application::sparse::csr_from_parts({}, {}, {0}, 0, 5);
  ASSERT_TRUE(no_rows.has_value());
  const CudaCsrMatrix m = to_device(*no_rows);
  // Cleared here so that the final check covers the three products below.
  standin().clear_launches();
  auto y = cuda_spmv(device(), m, upload(random_values(5, 1)));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->len, 0u);
  auto c = cuda_spmm(device(), m, upload(random_values(10, 1)), contiguous2(5, 2));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->len, 0u);
  const CudaCsrMatrix wide = to_device(random_sparse(4, 3, 2).csr);
  // The operand has the 3 rows that the matrix's 3 columns need but no columns, so the 4 × 0
  // result is empty although the matrix is not.
  auto no_cols = cuda_spmm(device(), wide, upload(std::vector<float>{}), nusk::Layout2{{3, 0}, {0, 1}, 0});
  ASSERT_TRUE(no_cols.has_value());
  EXPECT_EQ(no_cols->len, 0u);
  EXPECT_TRUE(recorded_launches().empty());
}

TEST_F(Sparse, DimensionAndLayoutErrors) {
  const CudaCsrMatrix m = to_device(random_sparse(6, 5, 7).csr);
  EXPECT_EQ(error_text(cuda_spmv(device(), m, upload(random_values(4, 1)))),
            "host length 5 does not match device buffer length 4");
  // Twelve values fill 4 × 3 exactly, so the next call can fail only on its 4 rows against the
  // matrix's 5 columns.
  const F32Buffer dense = upload(random_values(12, 2));
  EXPECT_EQ(error_text(cuda_spmm(device(), m, dense, contiguous2(4, 3))),
            "host length 5 does not match device buffer length 4");
  // Now the rows match, but 5 × 3 reaches offset 14 and the storage ends at 11.
  EXPECT_EQ(error_text(cuda_spmm(device(), m, dense, contiguous2(5, 3))),
            layout_text("Storage error: storage length 12 does not cover layout physical offsets 0..=14"));
}

}  // namespace
}  // namespace cuda_ops_test
