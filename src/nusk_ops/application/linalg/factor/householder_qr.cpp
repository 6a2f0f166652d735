#include "nusk_ops/application/linalg/factor/householder_qr.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/householder.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "pavik_simd_core/tiling/reflector_rows.hpp"

namespace nusk_ops::application::linalg::factor {

namespace {

// Blocking starts at this many rows, with this many columns a block.
constexpr std::uint64_t kBlockedRows = 256;
constexpr std::uint64_t kBlockWidth = 32;
// Inline sizes of the block step's buffers: T (32 × 32), Vᵀ and W, and the in-block
// reflector products (at most max(255, 31) columns).
constexpr std::size_t kInlineT = kBlockWidth * kBlockWidth;
constexpr std::size_t kInlineBlock = 2048;
constexpr std::size_t kInlineRow = 256;

using pavik_simd_core::tiling::accumulate_block;
using pavik_simd_core::tiling::update_rows;

// w ← Σ over rows r0 … r1−1 of a(r, k)·a(r, j0 + j) in the blocked pairwise order, onto
// zeroed partials. With `head` the first row's multiplier is *head instead of a(r0, k)
// (a reflector whose head is not stored in its column).
void accumulate_rows(const float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1, std::uint64_t k,
                     std::uint64_t j0, std::uint64_t len, float* w, bool skip_zero, std::vector<float>& scratch,
                     const float* head = nullptr) {
  std::fill_n(w, len, 0.0f);
  if (len == 0 || r0 >= r1) return;
  pairwise_rows(r1 - r0, std::span<float>(w, len), scratch,
                [&](std::uint64_t b0, std::uint64_t b1, std::span<float> acc) {
                  std::uint64_t r = r0 + b0;
                  if (b0 == 0 && head != nullptr) {
                    const float* row = a + r0 * stride + j0;
                    for (std::uint64_t j = 0; j < len; ++j) acc[j] = acc[j] + *head * row[j];
                    ++r;
                  }
                  accumulate_block(a, stride, r, r0 + b1, k, j0, len, acc.data(), skip_zero);
                });
}

// Generates the reflector of column kk of a row-major block p (rows × cols with the
// given row stride, rows kk … rows−1 taking part) and applies it to the block's
// columns kk+1 … cols−1; every product is rounded before its addition. `column` is the column's index in the whole
// matrix, for the error text. Stores alpha at p(kk, kk) and the normalised tail below
// it, and returns (head, beta) with head = 1.
nusk::Result<std::pair<float, float>> reflect_column(float* p, std::uint64_t stride, std::uint64_t rows,
                                                     std::uint64_t cols, std::uint64_t kk, std::uint64_t column,
                                                     std::vector<float>& scratch) {
  const auto generated = householder_column_generate(p + kk * stride + kk, stride, rows - kk);
  if (!generated)
    return nusk::fail(
        storage_error(fmt::format("QR pivot column {0} has zero norm: matrix is rank-deficient", column)));
  const float v0 = generated->head;
  const float beta = generated->beta;

  // w_j = β·(v·p[kk.., j]) for the later columns, then p[.., j] −= w_j·v.
  const std::uint64_t j0 = kk + 1;
  const std::uint64_t width = cols - j0;
  if (width > 0) {
    SmallVec<float, kInlineRow> wbuf(width);
    float* w = wbuf.data();
    float* row_k = p + kk * stride + j0;
    accumulate_rows(p, stride, kk, rows, kk, j0, width, w, false, scratch, &v0);
    for (std::uint64_t j = 0; j < width; ++j) w[j] = w[j] * beta;
    for (std::uint64_t j = 0; j < width; ++j) row_k[j] = row_k[j] - w[j] * v0;
    update_rows(p, stride, kk + 1, rows, kk, j0, width, w);
  }
  return std::pair{v0, beta};
}

// Buffers of the block step, kept across the blocks of one factorisation.
struct BlockScratch {
  std::vector<float> v;
  std::vector<float> c;
  std::vector<float> partials;
  SmallVec<float, kInlineT> t, tt;
  SmallVec<float, kInlineBlock> vt, w, w2;
};

// C ← (I − V·Tᵀ·Vᵀ)·C with the buffers of `s`.
void apply_block(std::span<const float> v, std::span<const float> betas, std::span<float> c, std::uint64_t rows,
                 std::uint64_t cols, std::uint64_t b, BlockScratch& s) {
  if (cols == 0 || b == 0) return;
  s.t.assign(b * b, 0.0f);
  accumulate_reflector_block(v, betas, s.t.span(), rows, b);
  // W = Vᵀ·C over the rows in blocks, each block's product by one GEMM.
  const std::uint64_t rb = std::min(rows, kGemmBlock);
  s.vt.assign(b * rb, 0.0f);
  s.w.assign(b * cols, 0.0f);
  pairwise_rows(rows, s.w.span(), s.partials, [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
    const std::uint64_t h = r1 - r0;
    for (std::uint64_t r = 0; r < h; ++r)
      for (std::uint64_t j = 0; j < b; ++j) s.vt[j * h + r] = v[(r0 + r) * b + j];
    gemm_accumulate(s.vt.span().first(b * h), c.subspan(r0 * cols, h * cols), acc, b, cols, h);
  }, kGemmBlock);
  s.tt.assign(b * b, 0.0f);
  for (std::uint64_t i = 0; i < b; ++i)
    for (std::uint64_t j = 0; j < b; ++j) s.tt[i * b + j] = s.t[j * b + i];
  s.w2.assign(b * cols, 0.0f);
  gemm_accumulate(s.tt.span(), s.w.span(), s.w2.span(), b, cols, b);
  for (float& x : s.w2) x = -x;
  gemm_accumulate(v, s.w2.span(), c, rows, cols, b);
}

// One block of columns c0 … c1−1 of the m × n matrix a: its reflectors, generated and
// applied inside the block column by column, then applied to the trailing columns
// c1 … n−1 at once in compact WY form.
nusk::Result<void> factor_block(std::span<float> a, std::uint64_t m, std::uint64_t n, std::uint64_t c0,
                                std::uint64_t c1, HouseholderQr& qr, BlockScratch& s) {
  const std::uint64_t rows = m - c0, b = c1 - c0, tc = n - c1;
  for (std::uint64_t kk = 0; kk < b; ++kk) {
    auto hb = reflect_column(a.data() + c0 * n + c0, n, rows, b, kk, c0 + kk, s.partials);
    if (!hb) return nusk::fail(std::move(hb.error()));
    qr.heads[c0 + kk] = hb->first;
    qr.betas[c0 + kk] = hb->second;
  }
  if (tc == 0) return {};
  // V: zeros above row j of column j, the head in row j, the tail below.
  s.v.resize(rows * b);
  for (std::uint64_t r = 0; r < rows; ++r)
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>((c0 + r) * n + c0), b,
                s.v.begin() + static_cast<std::ptrdiff_t>(r * b));
  for (std::uint64_t j = 0; j < b; ++j) {
    for (std::uint64_t r = 0; r < j; ++r) s.v[r * b + j] = 0.0f;
    s.v[j * b + j] = qr.heads[c0 + j];
  }
  s.c.resize(rows * tc);
  for (std::uint64_t r = 0; r < rows; ++r)
    std::copy_n(a.begin() + static_cast<std::ptrdiff_t>((c0 + r) * n + c1), tc,
                s.c.begin() + static_cast<std::ptrdiff_t>(r * tc));
  apply_block(s.v, qr.betas.span().subspan(c0, b), s.c, rows, tc, b, s);
  for (std::uint64_t r = 0; r < rows; ++r)
    std::copy_n(s.c.begin() + static_cast<std::ptrdiff_t>(r * tc), tc,
                a.begin() + static_cast<std::ptrdiff_t>((c0 + r) * n + c1));
  return {};
}

}  // namespace

void accumulate_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> t,
                                std::uint64_t rows, std::uint64_t b) {
  DRAVENT_INVARIANT(v.size() >= rows * b && betas.size() >= b && t.size() >= b * b);
  std::fill(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(b * b), 0.0f);
  SmallVec<float, kBlockWidth> z(b);
  std::vector<float> scratch;
  for (std::uint64_t j = 0; j < b; ++j) {
    t[j * b + j] = betas[j];
    if (j == 0) continue;
    // z = V[:, 0 … j−1]ᵀ·v_j over the rows whose V[r, j] is not zero.
    accumulate_rows(v.data(), b, 0, rows, j, 0, j, z.data(), true, scratch);
    const float neg_beta = 0.0f - betas[j];
    for (std::uint64_t i = 0; i < j; ++i) {
      float sum = 0.0f;
      for (std::uint64_t l = i; l < j; ++l) sum = sum + t[i * b + l] * z[l];
      t[i * b + j] = sum * neg_beta;
    }
  }
}

void apply_reflector_block(std::span<const float> v, std::span<const float> betas, std::span<float> c,
                           std::uint64_t rows, std::uint64_t cols, std::uint64_t b) {
  DRAVENT_INVARIANT(v.size() >= rows * b && c.size() >= rows * cols);
  BlockScratch s;
  apply_block(v, betas, c, rows, cols, b, s);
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
  // Below 256 rows the whole matrix is one block, without a trailing update.
  const std::uint64_t width = m < kBlockedRows ? std::max<std::uint64_t>(n, 1) : kBlockWidth;
  BlockScratch scratch;
  for (std::uint64_t c0 = 0; c0 < n; c0 += width)
    if (auto r = factor_block(a, m, n, c0, std::min(n, c0 + width), qr, scratch); !r)
      return nusk::fail(std::move(r.error()));
  // Columns are prescaled, but R itself can still leave the f32 range (a column norm
  // above the maximum): all three parts are checked.
  if (!all_finite(a) || !all_finite(qr.heads.span()) || !all_finite(qr.betas.span()))
    return nusk::fail(storage_error("QR factors contain a non-finite value"));
  qr.packed = std::move(a);
  return qr;
}

nusk::OwnedArray2 householder_qr_r(const HouseholderQr& qr) {
  const std::uint64_t m = qr.m, n = qr.n;
  std::vector<float> r(m * n, 0.0f);
  for (std::uint64_t i = 0; i < std::min(m, n); ++i)
    std::copy(qr.packed.begin() + static_cast<std::ptrdiff_t>(i * n + i),
              qr.packed.begin() + static_cast<std::ptrdiff_t>((i + 1) * n),
              r.begin() + static_cast<std::ptrdiff_t>(i * n + i));
  return wrap_row_major(std::move(r), m, n, "R shape matches storage");
}

}  // namespace nusk_ops::application::linalg::factor
