#include "nusk_ops/application/linalg/factor/lu.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/common.hpp"
#include "nusk_ops/domain/scalar/impls.hpp"

namespace nusk_ops::application::linalg::factor {

using nusk_ops::domain::scalar::axpy_slice;
using nusk_ops::domain::scalar::dot_slice;

namespace {

// Column blocks of at most this width are eliminated column by column; wider ones are
// split in two, with the GEMM carrying the left half's update to the right half.
constexpr std::uint64_t kLeafColumns = 16;

// The split point of [k0, k1): half the width, rounded up to whole leaves.
std::uint64_t split_point(std::uint64_t k0, std::uint64_t k1) {
  const std::uint64_t half = (k1 - k0) / 2;
  return k0 + (half + kLeafColumns - 1) / kLeafColumns * kLeafColumns;
}

// Contiguous operand copies for the GEMM, reused across calls.
struct GemmScratch {
  std::vector<float> lhs, rhs, out;
};

// a(rows r0…r1−1, cols c0…c1−1) += (−a(r0…, t0…t1−1))·a(t0…t1−1, c0…), one GEMM on
// contiguous copies. Each entry gets fma(0 − l, u, ·) for t = t0, t0+1, … in order:
// exactly the updates the unblocked elimination makes through `axpy_slice`.
void gemm_update(std::vector<float>& a, std::uint64_t n, std::uint64_t r0, std::uint64_t r1, std::uint64_t t0,
                 std::uint64_t t1, std::uint64_t c0, std::uint64_t c1, GemmScratch& g) {
  const std::uint64_t rows = r1 - r0, inner = t1 - t0, cols = c1 - c0;
  if (rows == 0 || cols == 0 || inner == 0) return;
  g.lhs.resize(rows * inner);
  g.rhs.resize(inner * cols);
  g.out.resize(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t t = 0; t < inner; ++t) g.lhs[r * inner + t] = 0.0f - a[(r0 + r) * n + t0 + t];
  for (std::uint64_t t = 0; t < inner; ++t)
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>((t0 + t) * n + c0), cols,
                g.rhs.begin() + static_cast<std::ptrdiff_t>(t * cols));
  for (std::uint64_t r = 0; r < rows; ++r)
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>((r0 + r) * n + c0), cols,
                g.out.begin() + static_cast<std::ptrdiff_t>(r * cols));
  gemm_accumulate(g.lhs, g.rhs, g.out, rows, cols, inner);
  for (std::uint64_t r = 0; r < rows; ++r)
    std::copy_n(g.out.begin() + static_cast<std::ptrdiff_t>(r * cols), cols,
                a.begin() + static_cast<std::ptrdiff_t>((r0 + r) * n + c0));
}

// Rows k0…k1−1 of columns c0…c1−1 get the updates of the pivot rows k0…k1−1 above
// them (forward substitution with the unit lower triangle stored at a(k0…, k0…)).
void solve_unit_lower(std::vector<float>& a, std::uint64_t n, std::uint64_t k0, std::uint64_t k1, std::uint64_t c0,
                      std::uint64_t c1, GemmScratch& g) {
  if (k1 - k0 <= kLeafColumns) {
    const std::span<float> all(a);
    for (std::uint64_t k = k0; k < k1; ++k)
      for (std::uint64_t i = k + 1; i < k1; ++i)
        axpy_slice(0.0f - a[i * n + k], all.subspan(k * n + c0, c1 - c0), all.subspan(i * n + c0, c1 - c0));
    return;
  }
  const std::uint64_t mid = split_point(k0, k1);
  solve_unit_lower(a, n, k0, mid, c0, c1, g);
  gemm_update(a, n, mid, k1, k0, mid, c0, c1, g);
  solve_unit_lower(a, n, mid, k1, c0, c1, g);
}

// Eliminates the narrow column block k0…k1−1 over rows k0…n−1 column by column. The
// block is worked on as a column-major copy, so that every update is one long
// `axpy_slice` down a column: fma(0 − l(i), u(k, j), a(i, j)) is the same fused
// multiply-add the row-oriented form makes, so the bits do not change.
nusk::Result<void> factor_leaf(std::vector<float>& a, std::uint64_t n, std::uint64_t k0, std::uint64_t k1,
                               LuFactors& f, GemmScratch& g) {
  const std::uint64_t w = k1 - k0, h = n - k0;
  std::vector<float>& panel = g.lhs;
  std::vector<float>& neg = g.rhs;
  panel.resize(w * h);
  neg.resize(h);
  for (std::uint64_t r = 0; r < h; ++r)
    for (std::uint64_t j = 0; j < w; ++j) panel[j * h + r] = a[(k0 + r) * n + k0 + j];
  const std::span<float> cols(panel);
  for (std::uint64_t kk = 0; kk < w; ++kk) {
    float* col = panel.data() + kk * h;
    // The first largest magnitude wins; a NaN never replaces the candidate.
    std::uint64_t p = kk;
    float best = std::fabs(col[kk]);
    for (std::uint64_t r = kk + 1; r < h; ++r) {
      const float mag = std::fabs(col[r]);
      if (mag > best) {
        best = mag;
        p = r;
      }
    }
    if (best == 0.0f)
      return nusk::fail(
          storage_error(fmt::format("LU pivot column {0} is exactly zero: matrix is singular", k0 + kk)));
    if (p != kk) {
      // Whole rows: the stored multipliers left of the block move along (the block's
      // own columns in `a` are rewritten from the copy below).
      swap_rows(a, n, k0 + kk, k0 + p);
      for (std::uint64_t j = 0; j < w; ++j) std::swap(panel[j * h + kk], panel[j * h + p]);
      std::swap(f.perm[k0 + kk], f.perm[k0 + p]);
      f.sign = static_cast<std::int8_t>(-f.sign);
    }
    const float pivot = col[kk];
    for (std::uint64_t r = kk + 1; r < h; ++r) {
      const float l = col[r] / pivot;
      col[r] = l;
      neg[r] = 0.0f - l;  // 0 − l, not −l: they differ in the sign of a zero multiplier
    }
    const std::span<const float> x = std::span<const float>(neg).subspan(kk + 1, h - kk - 1);
    for (std::uint64_t j = kk + 1; j < w; ++j)
      axpy_slice(panel[j * h + kk], x, cols.subspan(j * h + kk + 1, h - kk - 1));
  }
  for (std::uint64_t r = 0; r < h; ++r)
    for (std::uint64_t j = 0; j < w; ++j) a[(k0 + r) * n + k0 + j] = panel[j * h + r];
  return {};
}

// Factors columns k0…k1−1 over rows k0…n−1, leaving the columns right of k1 to the
// caller (they are only carried along by the row exchanges). Recursive right-looking
// elimination: every entry receives the same fused multiply-adds, in the same order,
// as the plain column-by-column process, so the factor is bit-identical to it.
nusk::Result<void> factor_columns(std::vector<float>& a, std::uint64_t n, std::uint64_t k0, std::uint64_t k1,
                                  LuFactors& f, GemmScratch& g) {
  if (k1 - k0 <= kLeafColumns) return factor_leaf(a, n, k0, k1, f, g);
  const std::uint64_t mid = split_point(k0, k1);
  if (auto r = factor_columns(a, n, k0, mid, f, g); !r) return r;
  solve_unit_lower(a, n, k0, mid, mid, k1, g);
  gemm_update(a, n, mid, n, k0, mid, mid, k1, g);
  return factor_columns(a, n, mid, k1, f, g);
}

}  // namespace

nusk::Result<LuFactors> lu_partial_pivot(const nusk::ArrayView& view) {
  auto in = square_input(view, "LU input contains a non-finite value");
  if (!in) return nusk::fail(std::move(in.error()));
  const std::uint64_t n = in->n;
  std::vector<float>& a = in->a;

  LuFactors f;
  f.perm.resize(n);
  std::iota(f.perm.begin(), f.perm.end(), std::uint64_t{0});
  // Room for the largest operands up front (the split keeps each half within n/2 + 16
  // columns), so the buffers never move while the recursion reuses them.
  GemmScratch scratch;
  const std::uint64_t half = n / 2 + kLeafColumns;
  scratch.lhs.reserve(std::max(n * half, kLeafColumns * n));
  scratch.rhs.reserve(std::max(half * half, n));
  scratch.out.reserve(n * half);
  if (auto r = factor_columns(a, n, 0, n, f, scratch); !r) return nusk::fail(std::move(r.error()));
  // Finite input can still overflow during the elimination; that is no factorisation.
  if (!all_finite(a)) return nusk::fail(storage_error("LU factor contains a non-finite value"));
  f.packed = wrap_row_major(std::move(a), n, n, "square factor storage");
  return f;
}

void lu_substitute(const LuFactors& factors, std::span<float> x) {
  const std::uint64_t n = factors.perm.size();
  DRAVENT_INVARIANT(x.size() >= n);
  if (n == 0) return;
  const float* a = factors.packed.data.data();
  for (std::uint64_t i = 1; i < n; ++i)
    x[i] = x[i] - dot_slice(std::span<const float>(a + i * n, i), x.first(i));
  for (std::uint64_t i = n; i-- > 0;) {
    const float s = dot_slice(std::span<const float>(a + i * n + i + 1, n - i - 1), x.subspan(i + 1, n - i - 1));
    x[i] = (x[i] - s) / a[i * n + i];
  }
}

nusk::Result<nusk::OwnedArray2> lu_inverse(const LuFactors& factors) {
  const std::uint64_t n = factors.perm.size();
  std::vector<float> out(n * n, 0.0f);
  std::vector<float> e(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t j = 0; j < n; ++j) e[j] = factors.perm[j] == c ? 1.0f : 0.0f;
    lu_substitute(factors, e);
    for (std::uint64_t r = 0; r < n; ++r) out[r * n + c] = e[r];
  }
  if (!all_finite(out)) return nusk::fail(storage_error("LU inverse contains a non-finite value"));
  return nusk::array2_from_shape_vec({n, n}, std::move(out));
}

nusk::Result<nusk::OwnedArray2> lu_factor_inverse(const nusk::ArrayView& a) {
  auto factors = lu_partial_pivot(a);
  if (!factors) return nusk::fail(std::move(factors.error()));
  return lu_inverse(*factors);
}

}  // namespace nusk_ops::application::linalg::factor
