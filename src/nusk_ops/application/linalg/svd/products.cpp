/*
 * Forms the matrix-vector and panel products of the reductions, choosing a kernel by the
 * processor's path. The f32 products are cut into ranges by pairwise_rows, and each range tries a
 * SIMD kernel before falling back to scalar loops. The double ones hand the whole operands to a
 * single kernel. The f32 panel update has no kernel of its own: it is built from
 * gemv_transpose_add, one column of C and one block of rows at a time.
 */
#include "nusk_ops/application/linalg/svd/products.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/stop.hpp"
#include "nusk_ops/application/linalg/pairwise_sum.hpp"
#include "nusk_ops/domain/scalar/fallback.hpp"
#include "pavik_simd_core/simd.hpp"
#include "pavik_simd_core/tiling/gemv.hpp"
#include "pavik_simd_core/tiling/gemv_f64.hpp"
#include "pavik_simd_core/tiling/gemv_transpose.hpp"
#include "pavik_simd_core/tiling/panel_f64.hpp"

namespace nusk_ops::application::linalg::svd {
namespace {

namespace tiling = pavik_simd_core::tiling;
using GemvKernel = std::uint8_t (*)(std::span<const float>, std::span<const float>, std::span<float>, std::uint64_t,
                                    std::uint64_t, std::uint64_t);
using GemvFit = std::uint8_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
                                 std::uint64_t);

// The SIMD kernel of the processor's path, if it has one and the kernel does the work;
// otherwise the caller's scalar loops run, on operands the kernel family's fit test
// accepts (valid operands always fit).
bool simd_gemv_done(GemvKernel avx512, GemvKernel avx2_fma, GemvFit fits, std::span<const float> p,
                    std::span<const float> x, std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                    std::uint64_t stride) {
  // Starting from not done lets the portable path, and a kernel that declines, fall through to the
  // same fit test and the caller's loops.
  std::uint8_t done = tiling::kGemvNotDone;
  switch (pavik_simd_core::simd_path()) {
    case pavik_simd_core::SimdPath::avx512: done = avx512(p, x, y, rows, cols, stride); break;
    case pavik_simd_core::SimdPath::avx2_fma: done = avx2_fma(p, x, y, rows, cols, stride); break;
    case pavik_simd_core::SimdPath::portable: break;
  }
  if (done == tiling::kGemvDone) return true;
  // The fit test answers with the kernels' own status code, where kGemvDone means that the
  // operands fit. It runs before the scalar loops because those index raw pointers without any
  // bounds check.
  if (fits(p.size(), x.size(), y.size(), rows, cols, stride) != tiling::kGemvDone)
    base::stop("invariant: GEMV operands fit their block");
  return false;
}

// y += P·x over the row-major block P (rows × cols, row stride `stride`), the columns
// in the blocked pairwise order. The scalar form keeps four fused sums per row inside
// a block, over the columns of each residue mod 4.
void gemv_block_add(std::span<const float> p, std::span<const float> x, std::span<float> y, std::uint64_t rows,
                    std::uint64_t cols, std::uint64_t stride) {
  if (simd_gemv_done(&tiling::gemv_avx512, &tiling::gemv_avx2_fma, &tiling::gemv_operands_fit, p, x, y, rows, cols,
                     stride))
    return;
  for (std::uint64_t j = 0; j < rows; ++j) {
    const float* row = p.data() + j * stride;
    // With six columns, q[0] takes columns 0 and 4, q[1] takes 1 and 5, q[2] takes 2 and q[3]
    // takes 3. Rounding depends on this split and on the order of the additions below, with the
    // old y[j] added last, so regrouping them can change the last bits.
    std::array<float, 4> q{0.0f, 0.0f, 0.0f, 0.0f};
    for (std::uint64_t c = 0; c < cols; ++c) q[c % 4] = std::fmaf(row[c], x[c], q[c % 4]);
    y[j] = (((q[0] + q[1]) + q[2]) + q[3]) + y[j];
  }
}

// True on the AVX-512 path as well, so the double products use the AVX2 kernels there too.
bool wide_avx2() { return pavik_simd_core::simd_path() != pavik_simd_core::SimdPath::portable; }

}  // namespace

void gemv_add(std::span<const float> p, std::span<const float> x, std::span<float> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch) {
  // Each output sums over the columns, so it is the columns that are split. Starting P at c0 with
  // the stride unchanged makes entry (j, i) of the range P(j, c0 + i). The callback adds into acc,
  // which need not be y itself, so it must not write to y directly.
  pairwise_rows(cols, y.first(rows), scratch, [&](std::uint64_t c0, std::uint64_t c1, std::span<float> acc) {
    gemv_block_add(p.subspan(c0), x.subspan(c0, c1 - c0), acc, rows, c1 - c0, stride);
  });
}

void gemv_transpose_add(std::span<const float> p, std::span<const float> x, std::span<float> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch) {
  // Here each output sums over the rows, so the rows are split and a range starts r0 whole strides
  // into P.
  pairwise_rows(rows, y.first(cols), scratch, [&](std::uint64_t r0, std::uint64_t r1, std::span<float> acc) {
    const std::span<const float> block = p.subspan(r0 * stride);
    const std::span<const float> xb = x.subspan(r0, r1 - r0);
    // A kernel that did the work has already added into acc; going on to the loops would add the
    // range twice.
    if (simd_gemv_done(&tiling::gemv_transpose_avx512, &tiling::gemv_transpose_avx2_fma,
                       &tiling::gemv_transpose_operands_fit, block, xb, acc, r1 - r0, cols, stride))
      return;
    // Taking a whole row at a time reads P contiguously and still gives each acc[i] its terms in
    // row order, each rounded once by the fused multiply-add.
    for (std::uint64_t j = 0; j < r1 - r0; ++j) {
      const float* row = block.data() + j * stride;
      for (std::uint64_t i = 0; i < cols; ++i) acc[i] = std::fmaf(row[i], xb[j], acc[i]);
    }
  });
}

void rank1_add(std::span<const float> x, std::span<const float> y, std::span<float> p, std::uint64_t stride,
               std::uint64_t rows, std::uint64_t cols) {
  // A false result means that the operands do not fit the block, which is treated as a broken
  // invariant rather than an error to return.
  if (!domain::scalar::rank1_update(x, y, p, stride, rows, cols))
    base::stop("invariant: a rank-1 update fits its block");
}

// The unnamed scratch keeps the signature in step with the f32 overload, so that templates such as
// PendingPanel can call either type. The kernels receive bare pointers, so the caller must pass
// spans that cover rows, cols and stride.
void gemv_add(std::span<const double> p, std::span<const double> x, std::span<double> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<double>&) {
  if (wide_avx2())
    tiling::gemv_add_avx2(p.data(), x.data(), y.data(), rows, cols, stride);
  else
    tiling::gemv_add_body(p.data(), x.data(), y.data(), rows, cols, stride);
}

void gemv_transpose_add(std::span<const double> p, std::span<const double> x, std::span<double> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<double>&) {
  if (wide_avx2())
    tiling::gemv_transpose_add_avx2(p.data(), x.data(), y.data(), rows, cols, stride);
  else
    tiling::gemv_transpose_add_body(p.data(), x.data(), y.data(), rows, cols, stride);
}

// A holds its q columns one after another, each `rows` long, while B is packed by column of C,
// with B(j, t) at b[j·q + t]. PendingPanel::flush packs its pairs this way.
void panel_update(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                  std::uint64_t rows, std::uint64_t cols) {
  if (wide_avx2())
    tiling::panel_update_avx2(c, ldc, a, b, q, rows, cols);
  else
    tiling::panel_update_body(c, ldc, a, b, q, rows, cols);
}

void panel_update(float* c, std::uint64_t ldc, const float* a, const float* b, std::uint64_t q, std::uint64_t rows,
                  std::uint64_t cols) {
  std::vector<float> minus(q), scratch;
  // Read as a row-major q × rows block, A has its own columns as rows, so a transposed product
  // with it sums over the q pairs. Offsetting the span by r0 then selects rows from r0 on in every
  // pair.
  const std::span<const float> whole(a, q * rows);
  for (std::uint64_t r0 = 0; r0 < rows; r0 += tiling::kPanelUpdateRows) {
    const std::uint64_t r1 = std::min(rows, r0 + tiling::kPanelUpdateRows);
    for (std::uint64_t j = 0; j < cols; ++j) {
      // The product kernel only adds, so the subtraction is carried by the sign of B's values.
      for (std::uint64_t t = 0; t < q; ++t) minus[t] = 0.0f - b[j * q + t];
      gemv_transpose_add(whole.subspan(r0), minus, std::span<float>(c + j * ldc + r0, r1 - r0), q, r1 - r0, rows,
                         scratch);
    }
  }
}

}  // namespace nusk_ops::application::linalg::svd
