/*
 * Adds the transpose of a row-major matrix times a vector onto y in single precision, for AVX-512F
 * and for AVX2 with FMA. Each kernel checks the operands, then walks y from left to right in wide
 * blocks, single chunks and a masked tail, passing over all rows for each piece. Every y[j] starts
 * its own fused chain and no lanes are summed together, so both kernels build the same chain for
 * an element whatever their width. Since y is stored piece by piece while A and x are still being
 * read, it must not overlap them.
 */
#include "pavik_simd_core/tiling/gemv_transpose.hpp"

namespace pavik_simd_core::tiling {

// Because of the exchange, y must hold cols values even when rows is 0; the kernels then load y
// and store it back unchanged.
std::uint8_t gemv_transpose_operands_fit(std::uint64_t a_len, std::uint64_t x_len, std::uint64_t y_len,
                                         std::uint64_t rows, std::uint64_t cols, std::uint64_t stride) {
  // The plain test with the roles of x and y exchanged: x covers the rows, y the columns.
  return gemv_operands_fit(a_len, y_len, x_len, rows, cols, stride);
}

// Blocks of y held in registers across all rows (128 values on AVX-512F, 32 on AVX2),
// then single W-lane chunks with the row loop unrolled by four, then the masked tail.
// Each y[j] sees the rows in increasing order whatever part of the loop covers it.

PAVIK_TARGET_AVX512 std::uint8_t gemv_transpose_avx512(std::span<const float> a, std::span<const float> x,
                                                       std::span<float> y, std::uint64_t rows,
                                                       std::uint64_t cols, std::uint64_t stride) {
  // Must come first: the loops below test no lengths themselves, and a refusal has to leave y as
  // it was.
  std::uint8_t fit = gemv_transpose_operands_fit(a.size(), x.size(), y.size(), rows, cols, stride);
  if (fit != kGemvDone) return fit;
  const float* pa = a.data();
  const float* px = x.data();
  float* py = y.data();
  // With cols = 300, full is 288: two blocks of 128 reach column 256, two chunks of 16 reach 288,
  // and the mask takes the last twelve.
  const std::uint64_t full = cols & ~std::uint64_t{15};
  std::uint64_t c = 0;
  // Holding eight registers of y over the row loop means y is loaded and stored once per block
  // instead of once per row.
  for (; c + 128 <= full; c += 128) {
    __m512 y0 = _mm512_loadu_ps(py + c), y1 = _mm512_loadu_ps(py + c + 16);
    __m512 y2 = _mm512_loadu_ps(py + c + 32), y3 = _mm512_loadu_ps(py + c + 48);
    __m512 y4 = _mm512_loadu_ps(py + c + 64), y5 = _mm512_loadu_ps(py + c + 80);
    __m512 y6 = _mm512_loadu_ps(py + c + 96), y7 = _mm512_loadu_ps(py + c + 112);
    for (std::uint64_t i = 0; i < rows; ++i) {
      const __m512 xv = _mm512_set1_ps(px[i]);
      // Steps down the matrix by stride but stays on the same 128 columns, so values between cols
      // and stride are not read.
      const float* r = pa + i * stride + c;
      y0 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r), y0);
      y1 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 16), y1);
      y2 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 32), y2);
      y3 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 48), y3);
      y4 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 64), y4);
      y5 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 80), y5);
      y6 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 96), y6);
      y7 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r + 112), y7);
    }
    _mm512_storeu_ps(py + c, y0);
    _mm512_storeu_ps(py + c + 16, y1);
    _mm512_storeu_ps(py + c + 32, y2);
    _mm512_storeu_ps(py + c + 48, y3);
    _mm512_storeu_ps(py + c + 64, y4);
    _mm512_storeu_ps(py + c + 80, y5);
    _mm512_storeu_ps(py + c + 96, y6);
    _mm512_storeu_ps(py + c + 112, y7);
  }
  for (; c < full; c += 16) {
    __m512 acc = _mm512_loadu_ps(py + c);
    std::uint64_t i = 0;
    // The four steps feed one accumulator in turn, so unrolling saves loop overhead without
    // changing the order of the rows.
    for (; i + 4 <= rows; i += 4) {
      const float* r = pa + i * stride + c;
      acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i]), _mm512_loadu_ps(r), acc);
      acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i + 1]), _mm512_loadu_ps(r + stride), acc);
      acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i + 2]), _mm512_loadu_ps(r + 2 * stride), acc);
      acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i + 3]), _mm512_loadu_ps(r + 3 * stride), acc);
    }
    // Takes the last one to three rows, if any, and continues the same chain.
    for (; i < rows; ++i) acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i]), _mm512_loadu_ps(pa + i * stride + c), acc);
    _mm512_storeu_ps(py + c, acc);
  }
  // A full-width load here could run past the end of y or of the last row, which need hold no more
  // than cols values.
  if (cols > full) {
    const __mmask16 mask = lane_mask_16(cols - full);
    __m512 acc = _mm512_maskz_loadu_ps(mask, py + full);
    for (std::uint64_t i = 0; i < rows; ++i)
      acc = _mm512_fmadd_ps(_mm512_set1_ps(px[i]), _mm512_maskz_loadu_ps(mask, pa + i * stride + full), acc);
    // The store is masked too, so values of y beyond cols keep their contents.
    _mm512_mask_storeu_ps(py + full, mask, acc);
  }
  return kGemvDone;
}

PAVIK_TARGET_AVX2_FMA std::uint8_t gemv_transpose_avx2_fma(std::span<const float> a, std::span<const float> x,
                                                           std::span<float> y, std::uint64_t rows,
                                                           std::uint64_t cols, std::uint64_t stride) {
  std::uint8_t fit = gemv_transpose_operands_fit(a.size(), x.size(), y.size(), rows, cols, stride);
  if (fit != kGemvDone) return fit;
  const float* pa = a.data();
  const float* px = x.data();
  float* py = y.data();
  // With cols = 45, full is 40: one block of 32, one chunk of 8, and five columns for the mask.
  const std::uint64_t full = cols & ~std::uint64_t{7};
  std::uint64_t c = 0;
  // Four registers of y stay loaded across the rows, each with its own chain, so the four fused
  // steps of a row do not wait on one another.
  for (; c + 32 <= full; c += 32) {
    __m256 y0 = _mm256_loadu_ps(py + c), y1 = _mm256_loadu_ps(py + c + 8);
    __m256 y2 = _mm256_loadu_ps(py + c + 16), y3 = _mm256_loadu_ps(py + c + 24);
    for (std::uint64_t i = 0; i < rows; ++i) {
      const __m256 xv = _mm256_set1_ps(px[i]);
      const float* r = pa + i * stride + c;
      y0 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r), y0);
      y1 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r + 8), y1);
      y2 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r + 16), y2);
      y3 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r + 24), y3);
    }
    _mm256_storeu_ps(py + c, y0);
    _mm256_storeu_ps(py + c + 8, y1);
    _mm256_storeu_ps(py + c + 16, y2);
    _mm256_storeu_ps(py + c + 24, y3);
  }
  // At most three chunks are left after the blocks, as 32 columns make four.
  for (; c < full; c += 8) {
    __m256 acc = _mm256_loadu_ps(py + c);
    std::uint64_t i = 0;
    for (; i + 4 <= rows; i += 4) {
      const float* r = pa + i * stride + c;
      acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i]), _mm256_loadu_ps(r), acc);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i + 1]), _mm256_loadu_ps(r + stride), acc);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i + 2]), _mm256_loadu_ps(r + 2 * stride), acc);
      acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i + 3]), _mm256_loadu_ps(r + 3 * stride), acc);
    }
    for (; i < rows; ++i) acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i]), _mm256_loadu_ps(pa + i * stride + c), acc);
    _mm256_storeu_ps(py + c, acc);
  }
  // Skipped when cols is a multiple of 8, so no pointer past the used columns is read or written.
  if (cols > full) {
    const __m256i mask = lane_mask_8(cols - full);
    __m256 acc = _mm256_maskload_ps(py + full, mask);
    for (std::uint64_t i = 0; i < rows; ++i)
      acc = _mm256_fmadd_ps(_mm256_set1_ps(px[i]), _mm256_maskload_ps(pa + i * stride + full, mask), acc);
    // Writes back the selected lanes alone; the others hold zeros from the masked load and must
    // not reach y.
    _mm256_maskstore_ps(py + full, mask, acc);
  }
  return kGemvDone;
}

}  // namespace pavik_simd_core::tiling
