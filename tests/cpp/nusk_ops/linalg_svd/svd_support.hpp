#pragma once
// Test support for the SVD family: the seeded matrices the fixture script rebuilds,
// float64 products and the residual measures the tests bound; views, transposes and
// identities come from the reflector suite's support.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "reflect_support.hpp"
#include "simd_paths.hpp"

namespace svd_test {

// f32 unit roundoff.
inline constexpr double kEps = 0x1p-23;
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class MatrixKind { random, lowrank, counting };

// One row of svd_fixtures.inc.
struct Fixture {
  const char* name;
  MatrixKind kind;
  std::uint32_t seed;
  std::uint64_t m, n, rank;
  float scale;
  std::vector<double> s;     // numpy's singular values, descending
  std::vector<double> pinv;  // scipy's pseudo-inverse, row-major [n, m]; empty when not recorded
};

// The fixture script's 32-bit linear congruential generator.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state;
  }
};

// The matrix a fixture describes, row-major; every entry is exact in f32 before the
// scale, which is one f32 multiplication as in the script.
inline std::vector<float> fixture_matrix(const Fixture& f) {
  Lcg g{f.seed};
  std::vector<float> a(f.m * f.n);
  if (f.kind == MatrixKind::random) {
    for (auto& x : a) x = static_cast<float>(static_cast<int>((g.next() >> 9) % 4097) - 2048) / 1024.0f;
  } else if (f.kind == MatrixKind::lowrank) {
    std::vector<int> l(f.m * f.rank), r(f.rank * f.n);
    for (auto& x : l) x = static_cast<int>((g.next() >> 16) % 9) - 4;
    for (auto& x : r) x = static_cast<int>((g.next() >> 16) % 9) - 4;
    for (std::uint64_t i = 0; i < f.m; ++i)
      for (std::uint64_t j = 0; j < f.n; ++j) {
        int s = 0;
        for (std::uint64_t p = 0; p < f.rank; ++p) s += l[i * f.rank + p] * r[p * f.n + j];
        a[i * f.n + j] = static_cast<float>(s);
      }
  } else {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1);
  }
  if (f.scale != 1.0f)
    for (auto& x : a) x = x * f.scale;
  return a;
}

using reflect_test::identity;
using reflect_test::transpose;
using reflect_test::transposed_view;
using reflect_test::view_of;

// Largest magnitude of a − b over two equally long sequences, in float64.
template <typename A, typename B>
double max_diff(const A& a, const B& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::fabs(double(a[i]) - double(b[i])));
  return worst;
}

// Largest |A − U·diag(s)·Vᵀ| entry, in float64: A m × n, U m × k, V n × k row-major.
inline double reconstruction_error(const std::vector<float>& a, const std::vector<float>& u,
                                   const std::vector<float>& s, const std::vector<float>& v, std::uint64_t m,
                                   std::uint64_t n) {
  const std::uint64_t k = s.size();
  double worst = 0.0;
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double acc = 0.0;
      for (std::uint64_t p = 0; p < k; ++p) acc += double(u[i * k + p]) * double(s[p]) * double(v[j * k + p]);
      worst = std::max(worst, std::fabs(acc - double(a[i * n + j])));
    }
  return worst;
}

// Largest |QᵀQ − I| entry for the k columns of the rows × k row-major Q.
inline double orthonormality_defect(const std::vector<float>& q, std::uint64_t rows, std::uint64_t k) {
  double worst = 0.0;
  for (std::uint64_t i = 0; i < k; ++i)
    for (std::uint64_t j = 0; j < k; ++j) {
      double acc = 0.0;
      for (std::uint64_t r = 0; r < rows; ++r) acc += double(q[r * k + i]) * double(q[r * k + j]);
      worst = std::max(worst, std::fabs(acc - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

// C = A·B in float64 (A p × q, B q × r, row-major).
template <typename A, typename B>
std::vector<double> product(const A& a, const B& b, std::uint64_t p, std::uint64_t q, std::uint64_t r) {
  std::vector<double> c(p * r, 0.0);
  for (std::uint64_t i = 0; i < p; ++i)
    for (std::uint64_t l = 0; l < q; ++l)
      for (std::uint64_t j = 0; j < r; ++j) c[i * r + j] += double(a[i * q + l]) * double(b[l * r + j]);
  return c;
}

inline std::string error_text(const nusk::NuskError& e) { return nusk::to_string(e); }

using simd_test::bits;

}  // namespace svd_test
