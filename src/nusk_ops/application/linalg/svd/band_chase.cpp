#include "nusk_ops/application/linalg/svd/band_chase.hpp"

#include <algorithm>
#include <cmath>

namespace nusk_ops::application::linalg::svd {
namespace {

// The plane rotation [c s; −s c] taking (a, b) to (r, 0); the identity for b = 0.
struct PlaneRotation {
  double c;
  double s;
};
PlaneRotation rotation_zeroing(double a, double b) {
  if (b == 0.0) return {1.0, 0.0};
  const double r = std::hypot(a, b);
  return {a / r, b / r};
}

// Rows i and k ← the rotation of the pair, over columns c0 … c1−1 of the column-major copy.
void rotate_rows(std::vector<double>& s, std::uint64_t m, std::uint64_t i, std::uint64_t k, PlaneRotation g,
                 std::uint64_t c0, std::uint64_t c1) {
  for (std::uint64_t j = c0; j < c1; ++j) {
    const double x = s[j * m + i], y = s[j * m + k];
    s[j * m + i] = g.c * x + g.s * y;
    s[j * m + k] = g.c * y - g.s * x;
  }
}

// Columns j and k ← the rotation of the pair, over rows r0 … r1−1.
void rotate_columns(std::vector<double>& s, std::uint64_t m, std::uint64_t j, std::uint64_t k, PlaneRotation g,
                    std::uint64_t r0, std::uint64_t r1) {
  double* x = s.data() + j * m;
  double* y = s.data() + k * m;
  for (std::uint64_t i = r0; i < r1; ++i) {
    const double a = x[i], b = y[i];
    x[i] = g.c * a + g.s * b;
    y[i] = g.c * b - g.s * a;
  }
}

}  // namespace

void chase_tridiagonal(std::vector<double>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                       std::vector<double>& d, std::vector<double>& e) {
  const auto at = [&](std::uint64_t i, std::uint64_t j) -> double& { return s[j * m + i]; };
  for (std::uint64_t i = 0; i < n && i + 1 < rows; ++i) {
    const PlaneRotation g = rotation_zeroing(at(i, i), at(i + 1, i));
    if (g.s == 0.0) continue;
    rotate_rows(s, m, i, i + 1, g, i, std::min(n, i + 3));
    at(i + 1, i) = 0.0;
  }
  for (std::uint64_t i = 0; i + 2 < n; ++i)
    for (std::uint64_t row = i, col = i + 2; col < n; row = col - 1, col += 2) {
      const PlaneRotation right = rotation_zeroing(at(row, col - 1), at(row, col));
      if (right.s != 0.0) {
        rotate_columns(s, m, col - 1, col, right, row, col + 1);
        at(row, col) = 0.0;
      }
      const PlaneRotation left = rotation_zeroing(at(col - 1, col - 1), at(col, col - 1));
      if (left.s == 0.0) break;  // no bulge moves down: the band below is as it was
      rotate_rows(s, m, col - 1, col, left, col - 1, std::min(n, col + 3));
      at(col, col - 1) = 0.0;
    }
  for (std::uint64_t i = 0; i < n; ++i) {
    d[i] = at(i, i);
    if (i + 1 < n) e[i] = at(i, i + 1);
  }
}

}  // namespace nusk_ops::application::linalg::svd
