// The blocked pairwise order of the long host sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "reflect_support.hpp"

namespace {

using namespace nusk_ops::application::linalg;
using reflect_test::same_bits;

// Unit roundoff of f32: one round-to-nearest operation errs by at most 2^-24 relative to its
// result.
constexpr double kU = 0x1p-24;

std::vector<float> uniform(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(n);
  for (float& e : x) e = d(gen);
  return x;
}

TEST(PairwiseSum, LongSumErrorGrowsWithTheBlockNotTheLength) {
  // 2^22 positive squares: one running total drifts by thousands of roundings.
  const std::uint64_t n = std::uint64_t{1} << 22;
  const std::vector<float> x = uniform(n, 7);
  double exact = 0.0;
  float serial = 0.0f;
  for (float e : x) {
    const float sq = e * e;
    // Adding the already rounded square keeps the squaring error out of the comparison, so the
    // serial total is judged on its additions alone.
    exact += double(sq);
    serial = serial + sq;
  }
  // A term meets at most about kSumBlock additions inside its block and 22 pairings above it, log2
  // of n. No term is negative, so nothing cancels and the bound can be relative to the total.
  const double bound = double(kSumBlock + 22) * kU * exact;
  const float ours = pairwise_sum_of_squares(x.data(), 1, n);
  EXPECT_LE(std::fabs(double(ours) - exact), bound);
  // Proves the input is hard enough: a plain running total misses the same bound tenfold.
  EXPECT_GT(std::fabs(double(serial) - exact), 10.0 * bound);
}

TEST(PairwiseSum, ShortSumsAreThePlainOnesAndTheRowFormMatchesTheScalarOne) {
  const std::uint64_t width = 5;
  // Lengths sit just below, at and just past multiples of 128, such as 3 * 128 + 1 = 385, where a
  // split could go wrong.
  for (std::uint64_t rows : {1u, 127u, 128u, 129u, 640u, 3 * 128u + 1, 1000u}) {
    const std::vector<float> a = uniform(rows * width, static_cast<std::uint32_t>(rows));
    std::vector<float> out(width, 0.0f), scratch;
    // The callback adds into acc without clearing it, so the starting zeros count.
    pairwise_rows(rows, std::span<float>(out), scratch, [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
      for (std::uint64_t r = r0; r < r1; ++r)
        for (std::uint64_t j = 0; j < width; ++j) acc[j] = acc[j] + a[r * width + j];
    });
    EXPECT_LE(scratch.size(), pairwise_rows_scratch(rows, width));
    for (std::uint64_t j = 0; j < width; ++j) {
      const float scalar = pairwise_sum(rows, [&](std::uint64_t r) { return a[r * width + j]; });
      EXPECT_EQ(reflect_test::bits(out[j]), reflect_test::bits(scalar)) << rows << " rows, column " << j;
      // Past one block the additions are grouped differently, so only sums up to kSumBlock must
      // equal the running total bit for bit.
      if (rows > kSumBlock) continue;
      float plain = 0.0f;
      for (std::uint64_t r = 0; r < rows; ++r) plain = plain + a[r * width + j];
      EXPECT_EQ(reflect_test::bits(scalar), reflect_test::bits(plain));
    }
  }
}

// A long reflector: the left application is the fused model summed in the blocked
// order, with the same bits on every vector path, and it annihilates its own column to
// within the blocked error.
class LongReflector : public simd_test::PathTest {};

TEST_P(LongReflector, LeftApplicationIsTheBlockedFusedModelOnEveryPath) {
  const std::uint64_t rows = 3000, cols = 3;
  std::vector<float> a = reflect_test::random_matrix(rows, cols, 11);
  std::vector<float> x(rows);
  for (std::uint64_t i = 0; i < rows; ++i) x[i] = a[i * cols];
  auto g = householder_generate(x);
  ASSERT_TRUE(g);
  const HouseholderReflector& h = g->reflector;

  std::vector<float> want = a;
  std::vector<float> w(cols);
  for (std::uint64_t j = 0; j < cols; ++j) {
    // Models w = beta * (v^T A) for column j; each block restarts from zero and fuses every step.
    w[j] = pairwise_blocks(rows, [&](std::uint64_t r0, std::uint64_t r1) {
      float s = 0.0f;
      for (std::uint64_t i = r0; i < r1; ++i) s = std::fma(h.v[i], a[i * cols + j], s);
      return s;
    }) * h.beta;
  }
  // Rank-one update A - v * w, rounded once per entry.
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) want[i * cols + j] = std::fma(0.0f - h.v[i], w[j], want[i * cols + j]);

  std::vector<float> work;
  householder_apply_left(h, a, cols, 0, 0, cols, work);
  EXPECT_TRUE(same_bits(a, want));

  double norm = 0.0, tail = 0.0;
  for (float e : x) norm += double(e) * e;
  // Below its first entry the reflected column should vanish, so what remains is pure rounding
  // error.
  for (std::uint64_t i = 1; i < rows; ++i) tail += double(a[i * cols]) * a[i * cols];
  // With 3000 rows log2 is about 11.6, which allows roughly 92 kU times the norm.
  EXPECT_NEAR(double(a[0]), double(g->alpha), 8.0 * kU * std::sqrt(norm) * std::log2(double(rows)));
  EXPECT_LE(std::sqrt(tail), 4.0 * double(kSumBlock) * kU * std::sqrt(norm));
}
SIMD_INSTANTIATE_ALL_PATHS(LongReflector);

}  // namespace
