/*
 * Factors an m × n matrix with m ≥ n into R and a run of Householder reflectors that share one
 * row-major buffer. householder_qr_decompose walks the columns block by block: reflect_column
 * makes each reflector and applies it inside its block, then update_trailing carries the finished
 * block to the columns on its right with matrix products. R ends up on and above the diagonal and
 * the reflector tails below it; since both need the diagonal slot, the first reflector entries go
 * to `heads`. Columns must be taken in rising order, as each has to carry the earlier reflectors
 * already.
 */
#include "nusk_ops/application/linalg/householder_qr.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "pavik_simd_core/tiling/gemm.hpp"

namespace nusk_ops::application::linalg {

namespace {

// Blocking starts at this many rows, with this many columns a block.
constexpr std::uint64_t kBlockedRows = 256;
constexpr std::uint64_t kBlockWidth = 32;
// Inline sizes of the block step's buffers: T (32 × 32), Vᵀ and W, and the in-block
// reflector products (at most max(255, 31) columns).
constexpr std::size_t kInlineT = kBlockWidth * kBlockWidth;
constexpr std::size_t kInlineBlock = 2048;
constexpr std::size_t kInlineRow = 256;

using BlockBuf = SmallVec<float, kInlineBlock>;

// a is m × k, b is k × n and c is m × n. Callers rely on the product being added onto c: they zero
// a buffer first when they want the plain product, and negate a factor to subtract.
void gemm(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m, std::uint64_t n,
          std::uint64_t k) {
  const bool done = pavik_simd_core::tiling::gemm_f32(a, b, c, m, n, k);
  DRAVENT_INVARIANT(done);
}

// Generates the reflector of column k (rows k … m−1) and applies it to the columns
// k+1 … c1−1; every product is rounded before its addition.
nusk::Result<void> reflect_column(std::span<float> a, std::uint64_t m, std::uint64_t n, std::uint64_t k,
                                  std::uint64_t c1, HouseholderQr& qr) {
  float s = 0.0f;
  for (std::uint64_t r = k; r < m; ++r) s = s + a[r * n + k] * a[r * n + k];
  // The test is for an exact zero, so a nearly dependent column goes on with a small diagonal
  // entry.
  if (s == 0.0f)
    return nusk::fail(storage_error(fmt::format("QR pivot column {0} has zero norm: matrix is rank-deficient", k)));
  const float x0 = a[k * n + k];
  // alpha takes the sign opposite to x0, so x0 − alpha adds two magnitudes and cannot cancel. For
  // the column (3, 4): s = 25, alpha = −5, v0 = 8, t = 64 + 16 = 80 and beta = 0.025, which maps
  // the column to (−5, 0).
  const float alpha = x0 > 0.0f ? -std::sqrt(s) : std::sqrt(s);
  const float v0 = x0 - alpha;
  float t = v0 * v0;
  for (std::uint64_t r = k + 1; r < m; ++r) t = t + a[r * n + k] * a[r * n + k];
  const float beta = 2.0f / t;

  // w_j = β·(v·A[k.., j]) for the later block columns, walked row by row so that each
  // step is a contiguous run; each w_j still sums over r in increasing order.
  const std::uint64_t j0 = k + 1;
  const std::uint64_t width = c1 - j0;
  if (width > 0) {
    SmallVec<float, kInlineRow> w(width);
    const float* row_k = a.data() + k * n + j0;
    for (std::uint64_t j = 0; j < width; ++j) w[j] = v0 * row_k[j];
    for (std::uint64_t r = k + 1; r < m; ++r) {
      const float vr = a[r * n + k];
      const float* row = a.data() + r * n + j0;
      for (std::uint64_t j = 0; j < width; ++j) w[j] = w[j] + vr * row[j];
    }
    for (std::uint64_t j = 0; j < width; ++j) w[j] = w[j] * beta;
    float* row_k_mut = a.data() + k * n + j0;
    for (std::uint64_t j = 0; j < width; ++j) row_k_mut[j] = row_k_mut[j] - w[j] * v0;
    for (std::uint64_t r = k + 1; r < m; ++r) {
      const float vr = a[r * n + k];
      float* row = a.data() + r * n + j0;
      for (std::uint64_t j = 0; j < width; ++j) row[j] = row[j] - w[j] * vr;
    }
  }
  a[k * n + k] = alpha;
  qr.heads[k] = v0;
  qr.betas[k] = beta;
  return {};
}

// Applies the block of reflectors c0 … c1−1 to the trailing columns c1 … n−1.
void update_trailing(std::span<float> a, std::uint64_t m, std::uint64_t n, std::uint64_t c0, std::uint64_t c1,
                     const HouseholderQr& qr) {
  const std::uint64_t rows = m - c0;
  const std::uint64_t b = c1 - c0;
  const std::uint64_t tc = n - c1;
  // V is rebuilt rather than read in place: it needs zeros above its diagonal, where `a` already
  // holds entries of R, and the heads on the diagonal, where `a` holds alpha.
  BlockBuf v(rows * b, 0.0f);
  for (std::uint64_t j = 0; j < b; ++j) {
    v[j * b + j] = qr.heads[c0 + j];
    for (std::uint64_t r = j + 1; r < rows; ++r) v[r * b + j] = a[(c0 + r) * n + c0 + j];
  }
  // The trailing columns are gathered into a dense buffer because the product takes spans with no
  // row stride. Rows above c0 stay out, as their part of R is final.
  std::vector<float> c(rows * tc);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* src = a.data() + (c0 + r) * n + c1;
    std::copy(src, src + tc, c.begin() + static_cast<std::ptrdiff_t>(r * tc));
  }
  apply_reflector_block(v.span(), qr.betas.span().subspan(c0, b), c, rows, tc, b);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float* src = c.data() + r * tc;
    std::copy(src, src + tc, a.begin() + static_cast<std::ptrdiff_t>((c0 + r) * n + c1));
  }
}

}  // namespace

// Builds the upper-triangular T with H_0·H_1·…·H_(b−1) = I − V·T·Vᵀ, one column at a time: column
// j is −β_j·T·(Vᵀ·v_j) over the columns before it, with β_j on the diagonal. For two reflectors
// the one off-diagonal entry is −β_0·β_1·(v_0·v_1).
void accumulate_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> t,
                                std::uint64_t rows, std::uint64_t b) {
  DRAVENT_INVARIANT(v.size() >= rows * b && betas.size() >= b && t.size() >= b * b);
  std::fill(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(b * b), 0.0f);
  SmallVec<float, kBlockWidth> z(b);
  for (std::uint64_t j = 0; j < b; ++j) {
    t[j * b + j] = betas[j];
    if (j == 0) continue;
    std::fill(z.begin(), z.begin() + j, 0.0f);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const float vj = v[r * b + j];
      if (vj == 0.0f) continue;
      for (std::uint64_t i = 0; i < j; ++i) z[i] = v[r * b + i] * vj + z[i];
    }
    const float neg_beta = 0.0f - betas[j];
    for (std::uint64_t i = 0; i < j; ++i) {
      float sum = 0.0f;
      for (std::uint64_t l = i; l < j; ++l) sum = sum + t[i * b + l] * z[l];
      t[i * b + j] = sum * neg_beta;
    }
  }
}

// Replaces C by C − V·Tᵀ·Vᵀ·C. The transpose of T is used because the reflectors must act in the
// order they were made, the first one first; T itself would give the reverse order.
void apply_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> c,
                           std::uint64_t rows, std::uint64_t cols, std::uint64_t b) {
  if (cols == 0 || b == 0) return;
  SmallVec<float, kInlineT> t(b * b);
  accumulate_reflector_block(v, betas, t.span(), rows, b);
  BlockBuf vt(b * rows);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t j = 0; j < b; ++j) vt[j * rows + r] = v[r * b + j];
  BlockBuf w(b * cols, 0.0f);
  gemm(vt.span(), c, w.span(), b, cols, rows);
  SmallVec<float, kInlineT> tt(b * b);
  for (std::uint64_t i = 0; i < b; ++i)
    for (std::uint64_t j = 0; j < b; ++j) tt[i * b + j] = t[j * b + i];
  BlockBuf w2(b * cols, 0.0f);
  gemm(tt.span(), w.span(), w2.span(), b, cols, b);
  for (float& x : w2) x = -x;
  gemm(v, w2.span(), c, rows, cols, b);
}

nusk::Result<HouseholderQr> householder_qr_decompose(const nusk::ArrayView& view) {
  const std::uint64_t m = view.layout.shape[0];
  const std::uint64_t n = view.layout.shape[1];
  if (m < n) return nusk::fail(nusk::ShapeMismatch{{m, n}, {n, n}});
  std::vector<float> a = row_major_copy(view);
  if (!all_finite(a)) return nusk::fail(storage_error("QR input contains a non-finite value"));

  HouseholderQr qr;
  qr.m = m;
  qr.n = n;
  qr.heads = SmallVec<float, kQrInlineReflectors>(n, 0.0f);
  qr.betas = SmallVec<float, kQrInlineReflectors>(n, 0.0f);
  // Below 256 rows one block takes all n columns and update_trailing is not called. With 300 rows
  // and 70 columns the blocks are 0–31, 32–63 and 64–69, and the trailing update runs after the
  // first two.
  const std::uint64_t bw = m < kBlockedRows ? std::max<std::uint64_t>(n, 1) : kBlockWidth;
  for (std::uint64_t c0 = 0; c0 < n; c0 += bw) {
    const std::uint64_t c1 = std::min(n, c0 + bw);
    for (std::uint64_t k = c0; k < c1; ++k)
      if (auto r = reflect_column(a, m, n, k, c1, qr); !r) return nusk::fail(std::move(r.error()));
    if (c1 < n) update_trailing(a, m, n, c0, c1, qr);
  }
  // Without prescaling, squares above the f32 range give infinite heads while β = 2/∞
  // stays finite: all three parts are checked.
  if (!all_finite(a) || !all_finite(qr.heads.span()) || !all_finite(qr.betas.span()))
    return nusk::fail(storage_error("QR factors contain a non-finite value"));
  qr.packed = std::move(a);
  return qr;
}

// Returns R in the full m × n shape. Row i is copied from its diagonal on, so the reflector tails
// are left behind and the entries below the diagonal stay zero.
nusk::OwnedArray2 householder_qr_r(const HouseholderQr& qr) {
  const std::uint64_t m = qr.m, n = qr.n;
  std::vector<float> r(m * n, 0.0f);
  for (std::uint64_t i = 0; i < std::min(m, n); ++i)
    std::copy(qr.packed.begin() + static_cast<std::ptrdiff_t>(i * n + i),
              qr.packed.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
              r.begin() + static_cast<std::ptrdiff_t>(i * n + i));
  return wrap_row_major(std::move(r), m, n, "R shape matches storage");
}

}  // namespace nusk_ops::application::linalg
