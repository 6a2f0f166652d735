#pragma once
// The pieces every values-only reduction shares, step by step or in panels, in f32 and in
// double: the window in which a reflector needs no scaling, the choice of each step's pivot
// row and column, the right reflector that leaves rounding residue out, the test of a
// negligible trailing block, and the left update of a reflector with few non-zero entries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/scaling.hpp"

namespace nusk_ops::application::linalg::svd {

// The double reduction, the QR steps and the f32 reduction of R after them update their
// trailing block once every kPanel steps while it spans more than kPanelsAbove rows and
// columns, and after every step below: there the block fits the cache, and the step-by-step
// updates keep the exact cancellation of rows that are multiples of each other by powers of
// two (a triangle with zeros on its diagonal kept its exact zero values only so), which the
// panel's sums of pending products do not.
inline constexpr std::uint64_t kPanel = 32;
inline constexpr std::uint64_t kPanelsAbove = 128;

// Inside [lower, upper] no square underflows and a sum of m squares cannot overflow,
// so the in-place generator scales only outside it.
template <typename T>
struct ReductionWindow {
  T lower;
  T upper;
};
// The spacing of the numbers just above 1, the smallest normal and the largest finite value.
template <typename T>
struct Constants {
  T eps;
  T safmin;
  T maxf;
};
template <typename T>
Constants<T> constants_of() {
  if constexpr (std::is_same_v<T, float>) {
    const MachineConstants& mc = machine_constants();
    return {mc.eps, mc.safmin, mc.maxf};
  } else {
    return {0x1p-52, std::numeric_limits<double>::min(), std::numeric_limits<double>::max()};
  }
}
template <typename T>
ReductionWindow<T> reduction_window(std::uint64_t m) {
  const auto mc = constants_of<T>();
  const T root_min = std::sqrt(mc.safmin);
  const T root_max = std::sqrt(std::ldexp(mc.maxf, -static_cast<int>(ceil_log2(m))));
  return {root_min * mc.eps + root_min, root_max * (-mc.eps) + root_max};
}

// The right reflector of row k, taking z (the row right of its diagonal entry dk, its
// largest entry first) to a multiple of its first unit vector. An entry z[j] below rounding
// of the row's band entries (|z[j]| ≤ eps/len · max(|dk|, |z[0]|)) that is also below
// rounding of its own column's entries underneath (eps/len · max of A(k+1…, k+1+j)) is
// rounding residue of earlier steps, and is set to zero rather than reflected: a reflector
// made from residue mixes the columns by noise, which on a graded matrix whose columns hold
// its small values loses them. Setting it to zero moves row k by less than its rounding and
// column k+1+j by less than its own, so each singular value moves by a few units of its
// rounding on a row- or column-graded matrix alike. An entry that its column's entries
// underneath do not dwarf (a graded column's only entry, or one of a small column) is data
// and is kept. No reflector remains when every entry past the first is zero.
template <typename T, typename ColumnLargest>
BasicInPlaceReflector<T> right_reflector(std::span<T> z, T dk, T lower, T upper, ColumnLargest column_largest) {
  const std::size_t len = z.size();
  if (len > 1) {
    const T rounding = constants_of<T>().eps / static_cast<T>(len);
    const T level = std::max(std::fabs(z[0]), std::fabs(dk)) * rounding;
    T off = T(0);
    for (std::size_t j = 1; j < len; ++j) off = std::max(off, std::fabs(z[j]));
    if (off <= level) {
      bool kept = false;
      for (std::size_t j = 1; j < len; ++j) {
        if (z[j] == T(0)) continue;
        if (std::fabs(z[j]) <= column_largest(j) * rounding)
          z[j] = T(0);
        else
          kept = true;
      }
      if (!kept) return {T(0), z[0]};
    }
  }
  return householder_generate_in_place(z, lower, upper);
}

// Whether every entry of the block A(k…rows−1, k+1…n−1) of the column-major copy (row k
// right of its diagonal entry and the rows below) lies at or below `negligible` (a NaN
// never does), read column by column up to the first that does not; `read` counts the
// entries read.
template <typename T>
bool negligible_block(const std::vector<T>& s, std::uint64_t m, std::uint64_t n, std::uint64_t rows,
                      std::uint64_t k, T negligible, std::uint64_t& read) {
  for (std::uint64_t j = k + 1; j < n; ++j) {
    const T* c = s.data() + j * m;
    for (std::uint64_t i = k; i < rows; ++i)
      if (!(std::fabs(c[i]) <= negligible)) {
        read = (j - k - 1) * (rows - k) + (i - k + 1);
        return false;
      }
  }
  read = (n - k - 1) * (rows - k);
  return true;
}

// Householder steps keep a graded matrix's small singular values when each reflector is
// made from a vector whose largest entry comes first: a small row above a larger one in the
// column a left reflector is made from is otherwise mixed with that row's rounding, and a
// small column left of a larger one in the row a right reflector is made from with that
// column's. So before each left reflector the row holding the column's largest entry is
// swapped into place (rows k … rows−1 are zero left of column k, so the swap keeps the
// reduced part), and before each right reflector the column holding the row's largest entry
// (columns k+1 … n−1 are zero above row k). Swaps of rows and columns leave the singular
// values as they are, and no entry changes; a matrix already in that order (a diagonal, a
// bidiagonal, a triangle with its large lines first) has none, and a bidiagonal makes no
// reflector at all, so its bands are its own entries.
//
// The row (k … rows−1) holding column k's entry of largest magnitude, the first such.
template <typename T>
std::uint64_t largest_below(const std::vector<T>& s, std::uint64_t m, std::uint64_t k, std::uint64_t rows) {
  const T* c = s.data() + k * m;
  std::uint64_t p = k;
  T big = std::fabs(c[k]);
  for (std::uint64_t i = k + 1; i < rows; ++i)
    if (std::fabs(c[i]) > big) {
      big = std::fabs(c[i]);
      p = i;
    }
  return p;
}

// Moves z's entry of largest magnitude (the first such) to the front, swapping it with
// z[0]; returns where it was.
template <typename T>
std::uint64_t largest_first(std::span<T> z) {
  std::uint64_t p = 0;
  for (std::uint64_t j = 1; j < z.size(); ++j)
    if (std::fabs(z[j]) > std::fabs(z[p])) p = j;
  std::swap(z[0], z[p]);
  return p;
}

// H·P for a reflector whose vector u (len entries, P's columns `rest`, stride m) holds few
// non-zero entries, as a band's columns do: only those rows are read and written, so a QR
// step of a band costs O(n) rather than O(n²). False (nothing done) when more than one in
// eight entries is non-zero. Not used by the f32 reduction, whose vector kernels' blocked
// order fixes its bits.
template <typename T>
bool sparse_left_update(std::span<T> p, std::span<const T> u, std::uint64_t len, std::uint64_t rest,
                        std::uint64_t m, T tau) {
  std::vector<std::uint64_t> at;
  for (std::uint64_t i = 0; i < len; ++i)
    if (u[i] != T(0)) {
      if (8 * (at.size() + 1) > len) return false;
      at.push_back(i);
    }
  for (std::uint64_t j = 0; j < rest; ++j) {
    T* c = p.data() + j * m;
    T dot = T(0);
    for (std::uint64_t i : at) dot += c[i] * u[i];
    if (dot == T(0)) continue;
    const T f = T(0) - dot * tau;
    for (std::uint64_t i : at) c[i] += f * u[i];
  }
  return true;
}

}  // namespace nusk_ops::application::linalg::svd
