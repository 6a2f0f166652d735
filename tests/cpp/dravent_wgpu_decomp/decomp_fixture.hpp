#pragma once
// What the decomposition tests share: the operation tests' device and transfers,
// deterministic matrices, naive f64 products and the tolerances they are judged by.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../dravent_wgpu_products/products_fixture.hpp"
#include "nusk/array.hpp"

namespace dravent_wgpu::decomp_testing {

using infrastructure::WebgpuDeviceContext;
using infrastructure::WgpuBuffer;

using ops_testing::cached_pipelines;
using ops_testing::device;
using ops_testing::download;
using ops_testing::fresh_device;
using ops_testing::random_values;
using ops_testing::text;
using ops_testing::upload;
using products_testing::has_pipeline;

inline constexpr double kEps = 0x1p-23;  // f32 machine epsilon

inline nusk::Layout2 dense(std::uint64_t rows, std::uint64_t cols) { return *nusk::layout2_c_contiguous({rows, cols}); }

// Row-major m × k times k × n in f64, and beside it Σ_t |a_it||b_tj|, the scale of the
// rounding error of the same sum formed in f32.
struct Product {
  std::vector<double> value;
  std::vector<double> magnitude;
};
inline Product product(std::span<const float> a, std::span<const float> b, std::uint64_t m, std::uint64_t k,
                       std::uint64_t n) {
  Product p{std::vector<double>(m * n, 0.0), std::vector<double>(m * n, 0.0)};
  for (std::uint64_t i = 0; i < m; ++i)
    for (std::uint64_t t = 0; t < k; ++t) {
      const double x = a[i * k + t];
      for (std::uint64_t j = 0; j < n; ++j) {
        p.value[i * n + j] += x * b[t * n + j];
        p.magnitude[i * n + j] += std::fabs(x * b[t * n + j]);
      }
    }
  return p;
}

inline std::vector<float> transpose(std::span<const float> a, std::uint64_t rows, std::uint64_t cols) {
  std::vector<float> t(a.size());
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

inline std::vector<float> identity(std::uint64_t n) {
  std::vector<float> v(n * n, 0.0f);
  for (std::uint64_t i = 0; i < n; ++i) v[i * n + i] = 1.0f;
  return v;
}

// A symmetric positive-definite matrix: M·Mᵀ/n + I with M uniform in [−1, 1), so its
// eigenvalues lie in [1, about 5] and Cholesky is well conditioned.
inline std::vector<float> spd_matrix(std::uint64_t n, std::uint32_t seed) {
  const auto m = random_values(n * n, -1.0f, 1.0f, seed);
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::uint64_t t = 0; t < n; ++t) s += double(m[i * n + t]) * m[j * n + t];
      a[i * n + j] = float(s / double(n) + (i == j ? 1.0 : 0.0));
    }
  return a;
}

inline double frobenius(std::span<const double> v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

}  // namespace dravent_wgpu::decomp_testing
