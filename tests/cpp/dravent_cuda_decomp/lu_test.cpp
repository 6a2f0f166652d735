// Blocked LU on the device: P·A = L·U across the 64-column block boundary, pivoting
// over whole columns, the split into L and U, the empty matrix, and the operand
// refusals shared by the three blocked entries.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "decomp_fixture.hpp"
#include "dravent_cuda/application/decomposition/cholesky.hpp"
#include "dravent_cuda/application/decomposition/lu.hpp"
#include "dravent_cuda/application/decomposition/qr.hpp"
#include "nusk/iter.hpp"

namespace cuda_decomp_test {
namespace {

using namespace dravent_cuda::application::decomposition;
using dravent_core::domain::LengthMismatch;

// Runs a factorisation and its split together, so that the tests can compare the packed factor
// with the two triangles taken from it.
class Lu : public DecompTest {
 protected:
  // Left empty when a step fails, which callers detect by comparing lower.size() with n · n before
  // they index anything.
  struct Factored {
    DeviceLuFactors factors;
    std::vector<float> lower, upper;
  };
  // cuda_lu, then the split, both downloaded.
  Factored factor(const std::vector<float>& a, std::uint64_t n) {
    const F32Buffer operand = upload(a);
    auto lu = cuda_lu(device(), operand, contiguous2(n, n));
    // factor() returns a value, so it cannot use ASSERT; the failure is recorded and the empty
    // result stops the caller.
    EXPECT_TRUE(lu.has_value()) << error_text(lu);
    if (!lu) return {};
    auto split = cuda_split_packed_lu(device(), lu->factor, n);
    EXPECT_TRUE(split.has_value()) << error_text(split);
    if (!split) return {};
    return Factored{std::move(*lu), download(split->lower), download(split->upper)};
  }
  std::vector<std::string> launched() const {
    std::vector<std::string> names;
    for (const auto& l : recorded_launches()) names.emplace_back(l.kernel);
    return names;
  }
};

TEST_F(Lu, FactorsPAEqualsLUAcrossTheBlockBoundary) {
  // The sizes are the smallest matrix, one inside a single block, and one that is a column longer
  // than the 64-column block.
  for (std::uint64_t n : {1u, 5u, 65u}) {
    SCOPED_TRACE(::testing::Message() << "n = " << n);
    std::vector<float> a = random_values(n * n, static_cast<std::uint32_t>(100 + n));
    // This is row 64 of column 0. The other entries are at most 1 in magnitude, so 10 must win the
    // first pivot search and row 64 moves to the top, which is why perm[0] is 64 below.
    if (n > 64) a[64 * n] = 10.0f;  // the first pivot lies below the first block
    // Drops launches of the previous size, so that the counts below belong to this factorisation
    // and its split.
    standin().clear_launches();
    const Factored f = factor(a, n);
    ASSERT_EQ(f.lower.size(), n * n);
    // n = 65 runs two panels: the first panel's interchanges are one row gather (two
    // launches), and the only trailing update is the 1 × 1 block after it.
    const auto launches = recorded_launches();
    // Two for the row gather, one for the trailing update and one for the split make 4. At n = 1
    // and n = 5 a single panel covers the matrix, and only the split is launched.
    ASSERT_EQ(launches.size(), n > 64 ? 4u : 1u);
    if (n > 64) {
      EXPECT_STREQ(launches[0].kernel, "lu_row_permute_kernel");
      EXPECT_STREQ(launches[1].kernel, "lu_row_permute_kernel");
      EXPECT_EQ(f.factors.factors.perm[0], 64u);
      EXPECT_STREQ(launches[2].kernel, "gemm_kernel");
      // 65 − 64 leaves one row and one column to update, and a single block of 256 threads covers
      // that.
      EXPECT_EQ(launches[2].grid[0] * launches[2].grid[1] * launches[2].grid[2], 1u);
      EXPECT_EQ(launches[2].block[0] * launches[2].block[1], 256u);
    }
    EXPECT_STREQ(launches.back().kernel, "split_packed_lu_kernel");

    // The host and device factors are the same values.
    EXPECT_EQ(download(f.factors.factor), f.factors.factors.packed.data);
    EXPECT_EQ(f.factors.n, n);
    // A sorted copy that equals 0 to n − 1 proves that each row occurs exactly once; the copy
    // keeps perm itself in order for the checks below.
    std::vector<std::uint64_t> sorted = f.factors.factors.perm;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> identity(n);
    std::iota(identity.begin(), identity.end(), 0u);
    EXPECT_EQ(sorted, identity) << "perm is a permutation";

    // The split is exact: L unit lower, U upper, both taken from the packed factor.
    const std::vector<float>& packed = f.factors.factors.packed.data;
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        // One packed value goes to one triangle only: (3, 1) goes to L and is 0 in U, while (2, 2)
        // goes to U and is 1 in L. The values are copied, not computed, so they are compared
        // without a tolerance.
        const float p = packed[i * n + j];
        EXPECT_EQ(f.lower[i * n + j], i > j ? p : (i == j ? 1.0f : 0.0f));
        EXPECT_EQ(f.upper[i * n + j], i <= j ? p : 0.0f);
      }

    // Rounding bound of LU in f32: |P·A − L·U| ≤ γ_n·(|L|·|U|), γ_n = n·ε/(1 − n·ε).
    std::vector<double> pa(n * n), abs_l(n * n), abs_u(n * n);
    // perm[i] names the row of A that ends at position i: with perm[0] = 64, row 0 of P·A is row
    // 64 of A.
    for (std::uint64_t i = 0; i < n; ++i)
      for (std::uint64_t j = 0; j < n; ++j) pa[i * n + j] = a[f.factors.factors.perm[i] * n + j];
    for (std::size_t i = 0; i < n * n; ++i) {
      abs_l[i] = std::fabs(f.lower[i]);
      abs_u[i] = std::fabs(f.upper[i]);
    }
    const std::vector<double> lu = matmul(widen(f.lower), widen(f.upper), n, n, n);
    const std::vector<double> bound = matmul(abs_l, abs_u, n, n, n);
    // For n = 65 this is 130 · 2^-23, about 1.55e-5, relative to each element of |L|·|U|.
    const double gamma = 2.0 * n * kEps / (1.0 - 2.0 * n * kEps);  // host and device orders differ: 2n
    // The 1e-30 keeps the limit above zero where an element of the bound is zero.
    for (std::size_t i = 0; i < n * n; ++i)
      ASSERT_LE(std::fabs(pa[i] - lu[i]), gamma * bound[i] + 1e-30) << "element " << i;
    // Sorts a copy of perm by exchanges and flips the sign at each one. Every swap puts one value
    // at its own index: {2, 0, 1} becomes {1, 0, 2} and then {0, 1, 2}, two exchanges and so sign
    // +1. The loop ends only if perm is a permutation.
    int exchanges_parity = 1;
    std::vector<std::uint64_t> p = f.factors.factors.perm;
    for (std::uint64_t i = 0; i < n; ++i)
      while (p[i] != i) {
        std::swap(p[i], p[p[i]]);
        exchanges_parity = -exchanges_parity;
      }
    EXPECT_EQ(f.factors.factors.sign, exchanges_parity);
  }
}

TEST_F(Lu, PivotsOverTheWholeColumn) {
  // A permutation matrix has a single non-zero per column, often below the diagonal
  // block: pivoting inside the block alone would meet an exactly zero pivot.
  const std::uint64_t n = 65;
  // Reversing 0 to 64 and rotating by 7 gives sigma[i] = (57 − i) mod 65, so sigma[0] = 57 and
  // sigma[64] = 58. The only non-zero of column 58 is therefore in row 64, outside the first 64
  // rows, and a search limited to the block would not find it.
  std::vector<std::uint64_t> sigma(n);
  std::iota(sigma.begin(), sigma.end(), 0u);
  std::reverse(sigma.begin(), sigma.end());
  std::rotate(sigma.begin(), sigma.begin() + 7, sigma.end());
  std::vector<float> a(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) a[i * n + sigma[i]] = 1.0f;
  const Factored f = factor(a, n);
  ASSERT_EQ(f.lower.size(), n * n);
  std::vector<float> identity(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) identity[i * n + i] = 1.0f;
  // P·A is the identity here, and the elimination works only with zeros and ones, so both factors
  // are exact and need no tolerance.
  EXPECT_EQ(f.lower, identity);
  EXPECT_EQ(f.upper, identity);

  auto view = nusk::array_view_new(a, contiguous2(n, n));
  ASSERT_TRUE(view.has_value());
  // Each column has a single non-zero candidate, so no tie between equal pivots can make the host
  // and the device choose differently.
  auto host = nusk_ops::application::linalg::factor::lu_partial_pivot(*view);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(f.factors.factors.perm, host->perm) << "the same pivots as the host LU";
  EXPECT_EQ(f.factors.factors.sign, host->sign);
}

TEST_F(Lu, EmptyMatrixNeedsNoDeviceWork) {
  const F32Buffer operand = upload({});
  // Read after the upload, so that the comparison at the end covers only the factorisation and the
  // split.
  const std::uint64_t before = device_allocations();
  auto lu = cuda_lu(device(), operand, contiguous2(0, 0));
  ASSERT_TRUE(lu.has_value()) << error_text(lu);
  EXPECT_EQ(lu->n, 0u);
  EXPECT_TRUE(lu->factors.perm.empty());
  // No rows means no exchanges, and the sign of that is +1.
  EXPECT_EQ(lu->factors.sign, 1);
  EXPECT_EQ(lu->factors.packed.layout.shape, (std::array<std::uint64_t, 2>{0, 0}));
  EXPECT_TRUE(lu->factor.empty());
  EXPECT_EQ(lu->factor.context, device().context) << "an empty buffer still belongs to its device";
  // The empty factor has to be accepted as an operand too, so that callers can chain the two steps
  // without a special case for n = 0.
  auto split = cuda_split_packed_lu(device(), lu->factor, 0);
  ASSERT_TRUE(split.has_value()) << error_text(split);
  EXPECT_TRUE(split->lower.empty() && split->upper.empty());
  EXPECT_EQ(device_allocations(), before);
  EXPECT_TRUE(recorded_launches().empty());
}

// The operand checks of the three blocked entries, in their order, and the failures of
// the host panels as the entries pass them on.
TEST_F(Lu, BlockedEntriesRefuseWhatTheyCannotFactor) {
  const nusk::Layout2 square3 = contiguous2(3, 3);
  const std::string dense_text =
      " blocked decomposition requires a dense C-contiguous zero-offset operand; got shape [3, 3], strides {0}, "
      "offset {1} \u2014 materialize the view first (e.g. an identity strided copy into a fresh buffer)";
  // Fills the strides and the offset into the shared text. Both placeholders are three characters
  // long, and the strides contain no braces, so the second search still finds its own placeholder.
  auto dense = [&](const char* op, const char* strides, const char* offset) {
    std::string t = dense_text;
    t.replace(t.find("{0}"), 3, strides);
    t.replace(t.find("{1}"), 3, offset);
    return dispatch_text(op + t);
  };
  const float nan = std::nanf("");
  // `values` fills the whole device buffer and `layout` describes the view of it, so the two can
  // disagree on purpose.
  struct Case {
    const char* name;
    char entry;  // 'l'u, 'c'holesky, 'q'r
    std::vector<float> values;
    nusk::Layout2 layout;
    std::string want;
  };
  const std::vector<float> nine = random_values(9, 7);
  // Each operand passes the checks before the one it is meant for. The offset view reaches 1 + 6 +
  // 2 = 9 and so gets ten values, which leaves only its density to refuse. Ten values under a
  // plain 3 × 3 layout cover offsets 0 to 8 and are dense, so only the length is wrong. In the
  // numeric cases, {1, 2, 2, 1} gives l21 = 2 and a second pivot of 1 − 4 = −3, and the NaN is
  // entry 4 in row-major order, at (1, 1).
  const Case cases[] = {
      {"not square", 'l', nine, contiguous2(2, 3),
       dispatch_text("Decomposition requires a square matrix, got shape [2, 3]")},
      {"not square", 'c', nine, contiguous2(3, 2),
       dispatch_text("Decomposition requires a square matrix, got shape [3, 2]")},
      {"wider than tall", 'q', nine, contiguous2(2, 3), dispatch_text("QR requires m \u2265 n, got shape [2, 3]")},
      {"outside its buffer", 'l', std::vector<float>(8, 1.0f), square3,
       layout_text("Storage error: storage length 8 does not cover layout physical offsets 0..=8")},
      {"outside its buffer", 'q', std::vector<float>(8, 1.0f), square3,
       layout_text("Storage error: storage length 8 does not cover layout physical offsets 0..=8")},
      {"transposed", 'l', nine, cuda_ops_test::transposed2(3, 3), dense("LU", "[1, 3]", "0")},
      {"offset", 'c', std::vector<float>(10, 1.0f), nusk::Layout2{{3, 3}, {3, 1}, 1}, dense("cholesky", "[3, 1]", "1")},
      {"transposed", 'q', nine, cuda_ops_test::transposed2(3, 3), dense("QR", "[1, 3]", "0")},
      {"longer buffer", 'l', std::vector<float>(10, 1.0f), square3,
       "host length 10 does not match device buffer length 9"},
      {"longer buffer", 'c', std::vector<float>(10, 1.0f), square3,
       "host length 10 does not match device buffer length 9"},
      {"longer buffer", 'q', std::vector<float>(10, 1.0f), square3,
       "host length 10 does not match device buffer length 9"},
      {"zero pivot", 'l', {1, 0, 2, 3, 0, 4, 5, 0, 6}, square3,
       dispatch_text("LU panel factorisation failed: pivot column 1 is exactly zero")},
      {"NaN", 'l', {1, 2, 3, 4, nan, 6, 7, 8, 9}, square3,
       dispatch_text("LU panel factorisation failed: entry 4 is non-finite (NaN)")},
      {"not positive definite", 'c', {1, 2, 2, 1}, contiguous2(2, 2),
       dispatch_text("Cholesky panel factorisation failed: pivot 1 is not positive (-3); matrix is not "
                     "positive-definite")},
      {"rank deficient", 'q', {1, 0, 2, 0, 3, 0}, contiguous2(3, 2),
       dispatch_text("QR pivot column 1 has zero norm: matrix is rank-deficient")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entry << ": " << c.name);
    const F32Buffer operand = upload(c.values);
    std::string got;
    // The letter selects one entry point, so the same kind of bad operand can be tried on each of
    // the three and its exact text compared.
    if (c.entry == 'l') got = error_text(cuda_lu(device(), operand, c.layout));
    if (c.entry == 'c') got = error_text(cuda_cholesky(device(), operand, c.layout));
    if (c.entry == 'q') got = error_text(cuda_qr(device(), operand, c.layout));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace cuda_decomp_test
