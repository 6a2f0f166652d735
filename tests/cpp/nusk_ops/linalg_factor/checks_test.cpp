// What every factorisation shares: the exact error texts in their check order
// (shape, non-finite input, the algorithm's own refusals, and overflow of finite
// input), and views of any strides factoring exactly like their row-major copy
// without being written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "factor_support.hpp"
#include "nusk_ops/application/linalg/factor/bunch_kaufman.hpp"
#include "nusk_ops/application/linalg/factor/cholesky.hpp"
#include "nusk_ops/application/linalg/factor/full_piv_lu.hpp"
#include "nusk_ops/application/linalg/factor/householder_qr.hpp"
#include "nusk_ops/application/linalg/factor/lu.hpp"

namespace {

using namespace factor_test;
namespace la = nusk_ops::application::linalg;
using simd_test::same_bits;

enum class Routine { lu, lu_inverse, full_piv_lu, cholesky, bunch_kaufman, qr };

// The error text of a routine on a view, or "<success>".
std::string run(Routine routine, const nusk::ArrayView& v) {
  switch (routine) {
    case Routine::lu: return error_text(la::factor::lu_partial_pivot(v));
    case Routine::lu_inverse: return error_text(la::factor::lu_factor_inverse(v));
    case Routine::full_piv_lu: return error_text(la::factor::full_piv_lu_decompose(v));
    case Routine::cholesky: return error_text(la::factor::cholesky_decompose(v));
    case Routine::bunch_kaufman: return error_text(la::factor::bunch_kaufman_decompose(v));
    case Routine::qr: return error_text(la::factor::householder_qr_decompose(v));
  }
  return "?";
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ErrorCase {
  Routine routine;
  std::uint64_t rows, cols;
  std::vector<float> a;
  std::string text;
};

TEST(FactorErrors, ExactTextsInCheckOrder) {
  const std::string singular = "Storage error: LU pivot column ";
  const std::vector<ErrorCase> cases = {
      // Shape comes before everything, even a NaN.
      {Routine::lu, 2, 3, {kNan, 0, 0, 0, 0, 0}, "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
      // A NaN in a matrix that is also singular reports the NaN.
      {Routine::lu, 2, 2, {0, 1, 0, kNan}, "Storage error: LU input contains a non-finite value"},
      {Routine::lu, 2, 2, {1, -kInf, 0, 1}, "Storage error: LU input contains a non-finite value"},
      {Routine::lu, 1, 1, {0}, singular + "0 is exactly zero: matrix is singular"},
      // Exchange at column 0, then the remaining entry is exactly 0.
      {Routine::lu, 2, 2, {1, 2, 2, 4}, singular + "1 is exactly zero: matrix is singular"},
      {Routine::lu, 2, 2, {-0.0f, 1, -0.0f, 2}, singular + "0 is exactly zero: matrix is singular"},
      // Finite input whose U(1, 1) overflows: 3e38 + 3e38.
      {Routine::lu, 2, 2, {1, 3e38f, -1, 3e38f}, "Storage error: LU factor contains a non-finite value"},
      {Routine::lu_inverse, 1, 1, {0}, singular + "0 is exactly zero: matrix is singular"},
      // 1 / 1e-39 leaves the f32 range.
      {Routine::lu_inverse, 2, 2, {1e-39f, 0, 0, 1}, "Storage error: LU inverse contains a non-finite value"},

      {Routine::full_piv_lu, 3, 2, {kNan, 0, 0, 0, 0, 0}, "Shape mismatch: lhs [3, 2], rhs [3, 3]"},
      {Routine::full_piv_lu, 2, 2, {0, 0, 0, kNan}, "Storage error: FullPivLU input contains a non-finite value"},
      {Routine::full_piv_lu, 2, 2, {3e38f, 3e38f, -3e38f, 3e38f},
       "Storage error: FullPivLU factor contains a non-finite value"},

      {Routine::cholesky, 2, 3, {1, 0, 0, 0, 1, 0}, "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
      // Only the lower triangle is read: a non-finite entry there is refused, one above
      // the diagonal is ignored.
      {Routine::cholesky, 2, 2, {1, 2, kInf, 5}, "Storage error: Cholesky input contains a non-finite value"},
      {Routine::cholesky, 2, 2, {1, kNan, 2, kInf}, "Storage error: Cholesky input contains a non-finite value"},
      {Routine::cholesky, 2, 2, {1, kInf, 2, 5}, "<success>"},
      {Routine::cholesky, 2, 2, {1, kNan, 2, 5}, "<success>"},
      {Routine::cholesky, 2, 2, {1, 2, 2, 4},
       "Storage error: Cholesky pivot 1 is non-positive: matrix is not positive-definite"},
      {Routine::cholesky, 1, 1, {-1},
       "Storage error: Cholesky pivot 0 is non-positive: matrix is not positive-definite"},
      // L(2, 0) = 1e20 / 1e-19 overflows; inf·0 then makes the last pivot NaN.
      {Routine::cholesky, 3, 3, {1e-38f, 0, 1e20f, 0, 1, 0, 1e20f, 0, 1},
       "Storage error: Cholesky factor contains a non-finite value"},

      {Routine::bunch_kaufman, 3, 2, {0, 0, 0, 0, 0, 0}, "Shape mismatch: lhs [3, 2], rhs [3, 3]"},
      // NaN is reported before the asymmetry.
      {Routine::bunch_kaufman, 2, 2, {1, kNan, 5, 1}, "Storage error: Bunch-Kaufman input contains a non-finite value"},
      {Routine::bunch_kaufman, 2, 2, {1, 2, 2.0001f, 1}, "Storage error: Bunch-Kaufman requires a symmetric matrix"},
      {Routine::bunch_kaufman, 2, 2, {2, 1, 1.5f, 3}, "Storage error: Bunch-Kaufman requires a symmetric matrix"},
      // A tiny pivot passes the second test against the huge σ: L(1, 0) = 1/2.5e-39.
      {Routine::bunch_kaufman, 3, 3, {2.5e-39f, 1, 0, 1, 0, 3e38f, 0, 3e38f, 0},
       "Storage error: Bunch-Kaufman factors contain a non-finite value"},

      {Routine::qr, 2, 3, {0, 0, 0, 0, 0, 0}, "Shape mismatch: lhs [2, 3], rhs [3, 3]"},
      {Routine::qr, 2, 1, {kNan, 0}, "Storage error: QR input contains a non-finite value"},
      {Routine::qr, 1, 1, {0}, "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient"},
      // Column 1 becomes zero on and below the diagonal after the first reflector.
      {Routine::qr, 2, 2, {1, 2, 0, 0}, "Storage error: QR pivot column 1 has zero norm: matrix is rank-deficient"},
      // The column is prescaled, but its norm, R(0, 0), lies above the f32 maximum.
      {Routine::qr, 2, 1, {3e38f, 3e38f}, "Storage error: QR factors contain a non-finite value"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i);
    EXPECT_EQ(run(c.routine, view_of(c.a, c.rows, c.cols)), c.text);
  }
}

// Each routine's result on the row-major view, compared bit for bit with the same
// values reached through other layouts; the storage is left as it was.
TEST(FactorViews, AnyLayoutFactorsLikeItsRowMajorCopy) {
  const std::uint64_t n = 7, m = 11;
  const auto general = random_matrix(n, n, 1);
  const auto spd = random_spd(n, 2);
  const auto sym = random_symmetric(n, 3);
  const auto tall = random_matrix(m, n, 4);

  auto flatten = [](Routine routine, const nusk::ArrayView& v) -> std::vector<float> {
    switch (routine) {
      case Routine::lu: {
        auto f = la::factor::lu_partial_pivot(v);
        std::vector<float> out = f->packed.data;
        for (auto p : f->perm) out.push_back(float(p));
        return out;
      }
      case Routine::lu_inverse: return la::factor::lu_factor_inverse(v)->data;
      case Routine::full_piv_lu: {
        auto f = la::factor::full_piv_lu_decompose(v);
        std::vector<float> out = f->packed;
        for (auto p : f->row_perm) out.push_back(float(p));
        for (auto p : f->col_perm) out.push_back(float(p));
        return out;
      }
      case Routine::cholesky: return la::factor::cholesky_decompose(v)->l.data;
      case Routine::bunch_kaufman: {
        auto f = la::factor::bunch_kaufman_decompose(v);
        std::vector<float> out = f->l;
        out.insert(out.end(), f->d.begin(), f->d.end());
        for (auto p : f->perm) out.push_back(float(p));
        return out;
      }
      case Routine::qr: {
        auto f = la::factor::householder_qr_decompose(v);
        std::vector<float> out = f->packed;
        out.insert(out.end(), f->heads.begin(), f->heads.end());
        out.insert(out.end(), f->betas.begin(), f->betas.end());
        return out;
      }
    }
    return {};
  };
  const struct {
    Routine routine;
    const std::vector<float>* a;
    std::uint64_t rows;
  } inputs[] = {{Routine::lu, &general, n},       {Routine::lu_inverse, &general, n},
                {Routine::full_piv_lu, &general, n}, {Routine::cholesky, &spd, n},
                {Routine::bunch_kaufman, &sym, n},   {Routine::qr, &tall, m}};
  for (const auto& in : inputs) {
    SCOPED_TRACE(int(in.routine));
    ASSERT_EQ(run(in.routine, view_of(*in.a, in.rows, n)), "<success>");
    const auto want = flatten(in.routine, view_of(*in.a, in.rows, n));
    for (Placement how : {Placement::column_major, Placement::spaced_reversed}) {
      const Placed placed = place(*in.a, in.rows, n, how);
      const auto before = placed.storage;
      EXPECT_TRUE(same_bits(flatten(in.routine, placed.view()), want));
      EXPECT_TRUE(same_bits(placed.storage, before));
    }
  }
}

}  // namespace
