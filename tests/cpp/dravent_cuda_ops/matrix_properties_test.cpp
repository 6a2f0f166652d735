// The determinant and its pivot count: random, singular, strided and NaN matrices
// against a double elimination on the host, and the refusals of empty matrices and bad
// tolerances; beside it the rank matrix_rank answers (singular values).
#include <cmath>

#include "dravent_cuda/application/decomposition/svd/roundtrip.hpp"
#include "dravent_cuda/application/linalg/matrix_properties.hpp"
#include "ops_fixture.hpp"

namespace cuda_ops_test {
namespace {

using namespace dravent_cuda::application::linalg;
using dravent_cuda::application::decomposition::svd::cuda_matrix_rank;
// A positive tolerance: pivots count above 1e-9 · max|a|.
constexpr float kPivotTolerance = 1e-9f;

// Determinant by partial-pivoting elimination in double.
double host_det(std::vector<double> a, std::uint64_t n) {
  // a is the function's own copy and is eliminated in place. For {0, 1, 1, 0} the first column
  // swaps the rows and turns det to -1, both pivots are 1, and the result is -1.
  double det = 1;
  for (std::uint64_t c = 0; c < n; ++c) {
    std::uint64_t p = c;
    for (std::uint64_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
    // The largest entry on or below the diagonal is 0, so the column has no pivot and the matrix
    // is singular; returning here also avoids the division by zero below.
    if (a[p * n + c] == 0) return 0;
    if (p != c) {
      for (std::uint64_t k = 0; k < n; ++k) std::swap(a[p * n + k], a[c * n + k]);
      det = -det;
    }
    det *= a[c * n + c];
    for (std::uint64_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (std::uint64_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
    }
  }
  return det;
}

class MatrixProperties : public OpsTest {
 protected:
  // Uploads data and returns rank and determinant together. gtest's fatal assertions need a void
  // function, so a failure is recorded with EXPECT and a default result is returned to the caller.
  RankAndDeterminant run(const std::vector<float>& data, const nusk::Layout2& layout, float tolerance) {
    const F32Buffer input = upload(data);
    auto r = cuda_matrix_rank_det(device(), input.ptr, input.len, layout, tolerance);
    EXPECT_TRUE(r.has_value()) << error_text(r);
    return r ? std::move(*r) : RankAndDeterminant{};
  }
  // NaN stands in when the determinant buffer does not hold exactly one element, so such a result
  // fails the value comparison instead of reading a missing element.
  float det_of(const RankAndDeterminant& r) const { return r.det.len == 1 ? download(r.det)[0] : std::nanf(""); }
};

TEST_F(MatrixProperties, RandomMatricesAgainstHostElimination) {
  for (std::uint64_t n : {1u, 5u, 16u}) {
    SCOPED_TRACE(n);
    // A dominant diagonal keeps the matrix well conditioned, so f32 elimination stays
    // within a small relative error of the exact determinant.
    std::vector<float> a = random_values(n * n, static_cast<std::uint32_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) a[i * n + i] += (i % 2 ? -2.0f : 2.0f);
    const RankAndDeterminant r = run(a, contiguous2(n, n), kDeterminantTolerance);
    EXPECT_EQ(r.rank, n);
    EXPECT_TRUE(close(det_of(r), host_det(std::vector<double>(a.begin(), a.end()), n), 1e-5));
    EXPECT_EQ(run(a, contiguous2(n, n), kPivotTolerance).rank, n);
  }
}

TEST_F(MatrixProperties, SingularAndSmallCases) {
  struct Case {
    std::vector<float> data;
    std::uint64_t rows, cols;
    float tolerance;
    std::uint32_t rank;
    float det;
  };
  // Worked examples: {1, 2, 2, 4} pivots on 2 and leaves 2 - 0.5 · 4 = 0, hence rank 1. The
  // diagonal 1, 1e-10 falls under the limit 1e-9 · 1 and counts one pivot with determinant 0,
  // while tolerance 0 counts both and keeps 1e-10. The 2 × 3 matrix has a rank, but its
  // determinant is given as 0. The 3 × 3 case with 4 and 2 swaps rows once, so 1 · 2 · 4 becomes
  // -8.
  const Case cases[] = {
      {{1, 2, 2, 4}, 2, 2, 0.0f, 1, 0.0f},
      {std::vector<float>(9, 0.0f), 3, 3, 0.0f, 0, 0.0f},
      {{0, 1, 1, 0}, 2, 2, 0.0f, 2, -1.0f},
      {{1, 2, 3, 4, 5, 6}, 2, 3, 0.0f, 2, 0.0f},
      {{1, 0, 0, 1e-10f}, 2, 2, kPivotTolerance, 1, 0.0f},
      {{1, 0, 0, 1e-10f}, 2, 2, 0.0f, 2, 1e-10f},
      {{1, 0, 0, 0, 0, 4, 0, 2, 0}, 3, 3, 0.0f, 3, -8.0f},
      // Row 3 = row 1 + row 2 in small integers: the elimination is exact.
      {{1, 2, 3, 4, 0, 1, 5, 2, 1, 3, 8, 6, 7, 1, 0, 2}, 4, 4, kPivotTolerance, 3, 0.0f},
  };
  for (const Case& c : cases) {
    const RankAndDeterminant r = run(c.data, contiguous2(c.rows, c.cols), c.tolerance);
    EXPECT_EQ(r.rank, c.rank);
    EXPECT_EQ(det_of(r), c.det);
  }
}

TEST_F(MatrixProperties, StridedInputEqualsItsDenseCopy) {
  std::vector<float> a = random_values(7 * 7, 3);
  const RankAndDeterminant dense_t = run(
      [&] {
        // Writes the transpose of a densely, so the strided run below reads the same matrix
        // through transposed2 in place.
        std::vector<float> t(49);
        for (int i = 0; i < 7; ++i)
          for (int j = 0; j < 7; ++j) t[j * 7 + i] = a[i * 7 + j];
        return t;
      }(),
      contiguous2(7, 7), 0.0f);
  const RankAndDeterminant strided = run(a, transposed2(7, 7), 0.0f);
  EXPECT_EQ(strided.rank, dense_t.rank);
  EXPECT_EQ(det_of(strided), det_of(dense_t)) << "the same elimination on the same values";
}

TEST_F(MatrixProperties, NaNGivesNaNDeterminantAndNoRank) {
  std::vector<float> a = random_values(9, 4);
  // Index 4 is the centre of the 3 × 3 matrix, so the NaN is not in the first pivot column.
  a[4] = std::nanf("");
  const RankAndDeterminant r = run(a, contiguous2(3, 3), 0.0f);
  EXPECT_FALSE(r.rank.has_value());
  EXPECT_TRUE(std::isnan(det_of(r)));
  const F32Buffer input = upload(a);
  // Same matrix, two contracts: the pivot count above succeeds and leaves rank empty, while the
  // singular-value rank is refused with an error.
  EXPECT_EQ(error_text(cuda_matrix_rank(device(), input, contiguous2(3, 3))),
            dispatch_text("matrix rank is undefined for a matrix containing NaN"));
  EXPECT_TRUE(std::isnan(scalar(cuda_determinant(device(), input, contiguous2(3, 3)))));
}

TEST_F(MatrixProperties, InfiniteEntryKeepsTheDeterminantAndRefusesTheRank) {
  const std::vector<float> a{INFINITY, 0, 0, 2};
  const RankAndDeterminant det = run(a, contiguous2(2, 2), kDeterminantTolerance);
  // The product inf · 2 is still defined, so the determinant is delivered with the infinite flag
  // set, whereas the rank call on the same data fails.
  EXPECT_TRUE(det.infinite);
  EXPECT_EQ(det_of(det), INFINITY);
  EXPECT_EQ(error_text(cuda_matrix_rank(device(), upload(a), contiguous2(2, 2))),
            dispatch_text("matrix rank is undefined for a matrix containing an infinite entry"));
}

TEST_F(MatrixProperties, Refusals) {
  const F32Buffer input = upload(random_values(9, 5));
  auto rank_det = [&](const nusk::Layout2& layout, float tolerance) {
    return cuda_matrix_rank_det(device(), input.ptr, input.len, layout, tolerance);
  };
  EXPECT_EQ(error_text(rank_det(contiguous2(0, 3), 0.0f)),
            dispatch_text("matrix rank/det is undefined for empty matrix with shape [0, 3]"));
  EXPECT_TRUE(rank_det(contiguous2(3, 3), -0.0f).has_value()) << "-0.0 is a valid tolerance";
  // The text is how each value must appear in the message; -1e-7 is printed in plain decimals, not
  // with an exponent.
  const std::pair<float, const char*> bad[] = {{std::nanf(""), "NaN"}, {INFINITY, "inf"}, {-1e-7f, "-0.0000001"}};
  for (const auto& [tolerance, text] : bad)
    EXPECT_EQ(error_text(rank_det(contiguous2(3, 3), tolerance)),
              dispatch_text(std::string("matrix rank/det tolerance must be finite and non-negative, got ") + text));
  EXPECT_EQ(error_text(rank_det(contiguous2(3, 4), 0.0f)),
            layout_text("Storage error: storage length 9 does not cover layout physical offsets 0..=11"));
}

}  // namespace
}  // namespace cuda_ops_test
