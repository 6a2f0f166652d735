#pragma once
// Test support for the eigen solvers and the matrix exponential: the integer-hash
// matrices that make_eigen_fixtures.py builds too, the NumPy/SciPy reference tables,
// and matching of eigenvalue multisets.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "reflect_support.hpp"

namespace eigen_test {

using namespace reflect_test;

// Multiples of 1/256 in [-4, 4], exact in f32; the same hash as the fixture script.
inline float hash_value(std::uint32_t seed, std::uint32_t i, std::uint32_t j) {
  std::uint32_t x = seed * 0x9E3779B1u + i * 0x85EBCA77u + j * 0xC2B2AE3Du;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return static_cast<float>(static_cast<std::int32_t>((x >> 8) % 2049) - 1024) / 256.0f;
}

enum Kind { kRandom = 0, kNearlyTriangular = 1 };

inline std::vector<float> general_matrix(int kind, std::uint64_t n, std::uint32_t seed) {
  std::vector<float> a(n * n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j) {
      float v = hash_value(seed, i, j);
      if (kind == kNearlyTriangular) {
        if (i == j) v += 4.0f * static_cast<float>(i);
        if (j < i) v = std::ldexp(v, -20);
      }
      a[i * n + j] = v;
    }
  return a;
}

inline std::vector<float> symmetric_matrix(std::uint64_t n, std::uint32_t seed) {
  std::vector<float> a(n * n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j) a[i * n + j] = hash_value(seed, std::min(i, j), std::max(i, j));
  return a;
}

// scale·(K − Kᵀ)/2 + shift·I over the hash matrix K, rounded to f32 as the script's f64
// values are exact in f32 for the scales used (powers of two).
inline std::vector<float> skew_matrix(std::uint64_t n, std::uint32_t seed, double scale, double shift) {
  std::vector<float> a(n * n);
  for (std::uint32_t i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < n; ++j) {
      const double k = (double(hash_value(seed, i, j)) - double(hash_value(seed, j, i))) / 2.0;
      a[i * n + j] = static_cast<float>(scale * k + (i == j ? shift : 0.0));
    }
  return a;
}

// NumPy eigenvalue with its condition number 1/|yᴴx|.
struct ReferenceEigenvalue {
  double re;
  double im;
  double cond;
};
struct GeneralCase {
  int kind;
  std::uint64_t n;
  std::uint32_t seed;
  std::vector<ReferenceEigenvalue> values;
};
struct SymmetricCase {
  std::uint64_t n;
  std::uint32_t seed;
  std::vector<double> values;  // ascending
};
struct ExpmCase {
  std::uint64_t n;
  std::uint32_t seed;
  double scale;
  double shift;
  double cond;                  // SciPy's relative condition number of exp at A
  std::vector<double> expected;  // row-major
};

#include "eigen_fixtures.inc"

// Pairs every reference value with the nearest unused computed one and requires the
// distance to stay within its tolerance. Nearest matching instead of a sort keeps
// conjugate pairs and near-equal real parts from pairing up crosswise.
template <typename Computed>
inline void expect_same_spectrum(const std::vector<Computed>& got, const std::vector<std::complex<double>>& want,
                                 const std::vector<double>& tol) {
  ASSERT_EQ(got.size(), want.size());
  std::vector<bool> used(got.size(), false);
  for (std::size_t r = 0; r < want.size(); ++r) {
    std::size_t best = got.size();
    double dist = INFINITY;
    for (std::size_t g = 0; g < got.size(); ++g) {
      if (used[g]) continue;
      const double d = std::abs(std::complex<double>(got[g].re, got[g].im) - want[r]);
      if (d < dist) {
        dist = d;
        best = g;
      }
    }
    ASSERT_LT(best, got.size());
    used[best] = true;
    EXPECT_LE(dist, tol[r]) << "reference eigenvalue " << want[r] << " (#" << r << ")";
  }
}

}  // namespace eigen_test
