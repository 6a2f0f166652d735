#pragma once
// Test support for the host factorisations: matrices placed in storage with any
// strides, random inputs of known kind, f64 products for residual checks, and the
// error text of a result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "nusk/error.hpp"
#include "nusk/iter.hpp"
#include "simd_paths.hpp"

namespace factor_test {

// f32 unit roundoff as LAPACK's residual ratios use it.
inline constexpr double kEps = 0x1p-23;
// LAPACK's test threshold for residual ratios ‖…‖ / (n·‖A‖·eps).
inline constexpr double kResidualThreshold = 30.0;

// A rows × cols matrix held in storage with the given strides and offset (guard
// values elsewhere), so that views of every kind can be formed over the same values.
struct Placed {
  std::vector<float> storage;
  nusk::Layout2 layout;

  nusk::ArrayView view() const {
    auto v = nusk::array_view_new(storage, layout);
    EXPECT_TRUE(v.has_value());
    return *v;
  }
};

enum class Placement { row_major, column_major, spaced_reversed };

// Places the row-major values `a` (rows × cols): plain row-major; column-major (an
// F-contiguous view); or every other storage slot with the rows in reverse order
// (a negative row stride and a gap between columns).
inline Placed place(const std::vector<float>& a, std::uint64_t rows, std::uint64_t cols, Placement how) {
  Placed p;
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
  switch (how) {
    case Placement::row_major:
      p.storage = a;
      p.layout = nusk::Layout2{{rows, cols}, {c, 1}, 0};
      break;
    case Placement::column_major:
      p.storage.assign(a.size(), -7.0f);
      for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t j = 0; j < cols; ++j) p.storage[j * rows + i] = a[i * cols + j];
      p.layout = nusk::Layout2{{rows, cols}, {1, std::max<std::int64_t>(r, 1)}, 0};
      break;
    case Placement::spaced_reversed: {
      const std::int64_t row_stride = 2 * c;
      p.storage.assign(2 * a.size() + 1, -7.0f);
      const std::uint64_t offset = rows ? static_cast<std::uint64_t>((r - 1) * row_stride) : 0;
      for (std::uint64_t i = 0; i < rows; ++i)
        for (std::uint64_t j = 0; j < cols; ++j)
          p.storage[offset - i * static_cast<std::uint64_t>(row_stride) + 2 * j] = a[i * cols + j];
      p.layout = nusk::Layout2{{rows, cols}, {-row_stride, 2}, offset};
      break;
    }
  }
  return p;
}

// The values of `a` seen through a row-major view (the common case of the tests).
inline nusk::ArrayView view_of(const std::vector<float>& a, std::uint64_t rows, std::uint64_t cols) {
  auto v = nusk::array_view_new(
      a, nusk::Layout2{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0});
  EXPECT_TRUE(v.has_value());
  return *v;
}

inline std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  return simd_test::random_values(rows * cols, seed, -1.0f, 1.0f);
}

// Exactly symmetric, indefinite in general.
inline std::vector<float> random_symmetric(std::uint64_t n, std::uint32_t seed) {
  auto a = random_matrix(n, n, seed);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < i; ++j) a[j * n + i] = a[i * n + j];
  return a;
}

// B·Bᵀ + n·I rounded to f32 (exactly symmetric, well conditioned).
inline std::vector<float> random_spd(std::uint64_t n, std::uint32_t seed) {
  const auto b = random_matrix(n, n, seed);
  std::vector<float> a(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) {
      double s = i == j ? double(n) : 0.0;
      for (std::uint64_t k = 0; k < n; ++k) s += double(b[i * n + k]) * double(b[j * n + k]);
      a[i * n + j] = a[j * n + i] = static_cast<float>(s);
    }
  return a;
}

using Dense = std::vector<double>;  // row-major f64

inline Dense to_f64(const std::vector<float>& a) { return Dense(a.begin(), a.end()); }

// (rows × inner) · (inner × cols) in f64.
inline Dense matmul(const Dense& a, const Dense& b, std::uint64_t rows, std::uint64_t inner, std::uint64_t cols) {
  Dense c(rows * cols, 0.0);
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t k = 0; k < inner; ++k) {
      const double x = a[i * inner + k];
      if (x == 0.0) continue;
      for (std::uint64_t j = 0; j < cols; ++j) c[i * cols + j] += x * b[k * cols + j];
    }
  return c;
}

inline Dense transpose(const Dense& a, std::uint64_t rows, std::uint64_t cols) {
  Dense t(rows * cols);
  for (std::uint64_t i = 0; i < rows; ++i)
    for (std::uint64_t j = 0; j < cols; ++j) t[j * rows + i] = a[i * cols + j];
  return t;
}

// Largest absolute column sum.
inline double norm1(const Dense& a, std::uint64_t rows, std::uint64_t cols) {
  double best = 0.0;
  for (std::uint64_t j = 0; j < cols; ++j) {
    double s = 0.0;
    for (std::uint64_t i = 0; i < rows; ++i) s += std::fabs(a[i * cols + j]);
    best = std::max(best, s);
  }
  return best;
}

// LAPACK-style residual ratio ‖got − want‖₁ / (n · ‖want‖₁ · eps); small multiples
// of 1 are rounding, anything past the threshold is a wrong factorisation.
inline double residual_ratio(const Dense& got, const Dense& want, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t n) {
  Dense d(got.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = got[i] - want[i];
  const double scale = norm1(want, rows, cols);
  if (scale == 0.0) return norm1(d, rows, cols) == 0.0 ? 0.0 : INFINITY;
  return norm1(d, rows, cols) / (double(n) * scale * kEps);
}

// Rows of `a` (n columns) taken in the order `perm`, and columns in the order `cperm`.
inline Dense permuted(const Dense& a, std::uint64_t n, const std::vector<std::uint64_t>& perm,
                      const std::vector<std::uint64_t>& cperm) {
  Dense p(n * n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) p[i * n + j] = a[perm[i] * n + cperm[j]];
  return p;
}

inline std::vector<std::uint64_t> identity_perm(std::uint64_t n) {
  std::vector<std::uint64_t> p(n);
  for (std::uint64_t i = 0; i < n; ++i) p[i] = i;
  return p;
}

inline bool is_permutation(std::vector<std::uint64_t> p) {
  std::sort(p.begin(), p.end());
  return p == identity_perm(p.size());
}

// (-1)^(number of transpositions) of a permutation.
inline int parity(std::vector<std::uint64_t> p) {
  int s = 1;
  for (std::uint64_t i = 0; i < p.size(); ++i)
    while (p[i] != i) {
      std::swap(p[i], p[p[i]]);
      s = -s;
    }
  return s;
}

// The unit lower and upper triangles of a packed n × n LU factor, in f64.
inline void split_packed(const std::vector<float>& packed, std::uint64_t n, Dense& l, Dense& u) {
  l.assign(n * n, 0.0);
  u.assign(n * n, 0.0);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::uint64_t j = 0; j < n; ++j) {
      if (i > j) l[i * n + j] = packed[i * n + j];
      else u[i * n + j] = packed[i * n + j];
      if (i == j) l[i * n + j] = 1.0;
    }
}

// The result of `f` computed on the portable path; afterwards the test's own path
// (`back`) is forced again.
template <typename F>
auto on_portable_path(F&& f, simd_test::SimdPath back) {
  platform::restrict_cpu_features_for_testing(0);
  auto result = f();
  EXPECT_TRUE(simd_test::force_path(back));
  return result;
}

template <typename T>
std::string error_text(const nusk::Result<T>& r) {
  return r ? std::string("<success>") : nusk::to_string(r.error());
}

// Sizes the reconstruction tests run over: empty, tiny, odd, across the SIMD widths
// and the 64-column boundary, and one large enough for real rounding growth.
inline const std::vector<std::uint64_t>& reconstruction_sizes() {
  static const std::vector<std::uint64_t> sizes = {0, 1, 2, 3, 5, 9, 64, 65, 200};
  return sizes;
}

}  // namespace factor_test
