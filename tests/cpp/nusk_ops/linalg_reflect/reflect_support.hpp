#pragma once
// Test support for the reflector-based factorisations: views over test data, seeded
// matrices, and float64 reference products and norms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "nusk/iter.hpp"
#include "nusk/layout.hpp"
#include "simd_paths.hpp"

namespace reflect_test {

constexpr double kEps = 0x1p-23;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row-major view over `data`.
inline nusk::ArrayView view_of(const std::vector<float>& data, std::uint64_t rows, std::uint64_t cols) {
  const std::int64_t c = static_cast<std::int64_t>(cols);
  return nusk::ArrayView{data.data(), data.size(), nusk::Layout2{{rows, cols}, {c, 1}, 0}};
}

// The transpose of the row-major rows × cols matrix in `data`, as a strided view.
inline nusk::ArrayView transposed_view(const std::vector<float>& data, std::uint64_t rows, std::uint64_t cols) {
  const std::int64_t c = static_cast<std::int64_t>(cols);
  return nusk::ArrayView{data.data(), data.size(), nusk::Layout2{{cols, rows}, {1, c}, 0}};
}

inline std::vector<float> transpose(const std::vector<float>& a, std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> t(a.size());
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

inline std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> a(rows * cols);
  for (auto& x : a) x = d(gen);
  return a;
}

inline std::vector<float> identity(std::uint64_t n) {
  std::vector<float> q(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) q[i * n + i] = 1.0f;
  return q;
}

// C = A·B in float64, A m × k and B k × n row-major; `tb` reads B as its transpose
// (B given n × k).
inline std::vector<double> product(const std::vector<float>& a, const std::vector<float>& b, std::uint64_t m,
                                   std::uint64_t k, std::uint64_t n, bool tb = false) {
  std::vector<double> c(m * n, 0.0);
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t l = 0; l < k; ++l) s += double(a[i * k + l]) * double(tb ? b[j * k + l] : b[l * n + j]);
      c[i * n + j] = s;
    }
  return c;
}

inline double frobenius(const std::vector<float>& a) {
  double s = 0.0;
  for (float x : a) s += double(x) * double(x);
  return std::sqrt(s);
}

// Largest |Qᵀ·Q − I| entry of an n × n row-major Q.
inline double orthogonality_defect(const std::vector<float>& q, std::uint64_t n) {
  double worst = 0.0;
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t l = 0; l < n; ++l) s += double(q[l * n + i]) * double(q[l * n + j]);
      worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  return worst;
}

using simd_test::bits;
using simd_test::same_bits;

}  // namespace reflect_test
