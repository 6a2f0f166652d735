/*
 * Adds a row-major matrix times a vector onto y in single precision, with one kernel for AVX-512F
 * and one for AVX2 with FMA. Both kernels first run the shared operand check and return its
 * refusal before touching memory. They then take rows in blocks of eight or four and do the
 * leftover rows singly. A small finisher per row adds the masked tail, sums the lanes and adds the
 * total to y[i]. As y is written while later rows still read x and A, it must not overlap them.
 */
#include "pavik_simd_core/tiling/gemv.hpp"

namespace pavik_simd_core::tiling {

// Works on lengths alone. With rows = 3, stride = 10 and cols = 8, a needs 2*10 + 8 = 28 values,
// not 30: the last row may stop at its last used column, so the kernels must not read past cols
// there.
std::uint8_t gemv_operands_fit(std::uint64_t a_len, std::uint64_t x_len, std::uint64_t y_len, std::uint64_t rows,
                               std::uint64_t cols, std::uint64_t stride) {
  std::uint64_t need = 0;
  // With no rows, rows - 1 would wrap to the largest 64-bit value, so need stays 0.
  if (rows > 0) {
    std::uint64_t span = 0;
    // A wrapped product or sum could come out small and pass the length test below, so overflow is
    // a refusal.
    if (__builtin_mul_overflow(rows - 1, stride, &span) || __builtin_add_overflow(span, cols, &need))
      return kGemvNotDone;
  }
  bool fits = stride >= cols && a_len >= need && x_len >= cols && y_len >= rows;
  return fits ? kGemvDone : kGemvNotDone;
}

// Lane l of a row's accumulator is the fma chain over the columns j = l (mod W) in
// increasing j from +0; the masked tail is the last link; then a fold-halves lane sum
// and one rounding onto y[i].

namespace {

// Ends one row. Lanes outside the mask load as zero and add nothing to acc, and their memory is
// not accessed, which matters when the slice ends with this row. y[i] joins after the lane sum,
// not at the start of the chain.
PAVIK_TARGET_AVX512 inline void finish_row_avx512(__m512 acc, bool tail, __mmask16 mask, __m512 xt,
                                                  const float* row_tail, float* yi) {
  if (tail) acc = _mm512_fmadd_ps(xt, _mm512_maskz_loadu_ps(mask, row_tail), acc);
  *yi = hsum_avx512(acc) + *yi;
}

// The same steps with eight lanes; here the mask is a vector, and the sign bit of each lane
// selects whether it is loaded.
PAVIK_TARGET_AVX2_FMA inline void finish_row_avx2(__m256 acc, bool tail, __m256i mask, __m256 xt,
                                                  const float* row_tail, float* yi) {
  if (tail) acc = _mm256_fmadd_ps(xt, _mm256_maskload_ps(row_tail, mask), acc);
  *yi = hsum_avx2(acc) + *yi;
}

}  // namespace

PAVIK_TARGET_AVX512 std::uint8_t gemv_avx512(std::span<const float> a, std::span<const float> x,
                                             std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                                             std::uint64_t stride) {
  std::uint8_t fit = gemv_operands_fit(a.size(), x.size(), y.size(), rows, cols, stride);
  if (fit != kGemvDone) return fit;
  const float* pa = a.data();
  const float* px = x.data();
  float* py = y.data();
  // Rounds cols down to a multiple of 16. With cols = 37, full is 32: two whole chunks, and five
  // columns left for the mask.
  const std::uint64_t full = cols & ~std::uint64_t{15};
  const bool tail = cols > full;
  const __mmask16 mask = lane_mask_16(cols - full);
  // The tail of x is the same for each row, so it is loaded once here. Without a tail it is zero
  // and the finisher does not use it.
  const __m512 xt = tail ? _mm512_maskz_loadu_ps(mask, px + full) : _mm512_setzero_ps();

  std::uint64_t i = 0;
  // Eight rows share each load of x and keep independent accumulators, so their fused steps can
  // overlap instead of waiting on one another.
  for (; i + 8 <= rows; i += 8) {
    const float* r0 = pa + i * stride;
    const float* r1 = r0 + stride;
    const float* r2 = r1 + stride;
    const float* r3 = r2 + stride;
    const float* r4 = r3 + stride;
    const float* r5 = r4 + stride;
    const float* r6 = r5 + stride;
    const float* r7 = r6 + stride;
    __m512 c0 = _mm512_setzero_ps(), c1 = _mm512_setzero_ps(), c2 = _mm512_setzero_ps(), c3 = _mm512_setzero_ps();
    __m512 c4 = _mm512_setzero_ps(), c5 = _mm512_setzero_ps(), c6 = _mm512_setzero_ps(), c7 = _mm512_setzero_ps();
    for (std::uint64_t c = 0; c < full; c += 16) {
      const __m512 xv = _mm512_loadu_ps(px + c);
      c0 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r0 + c), c0);
      c1 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r1 + c), c1);
      c2 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r2 + c), c2);
      c3 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r3 + c), c3);
      c4 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r4 + c), c4);
      c5 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r5 + c), c5);
      c6 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r6 + c), c6);
      c7 = _mm512_fmadd_ps(xv, _mm512_loadu_ps(r7 + c), c7);
    }
    finish_row_avx512(c0, tail, mask, xt, r0 + full, py + i);
    finish_row_avx512(c1, tail, mask, xt, r1 + full, py + i + 1);
    finish_row_avx512(c2, tail, mask, xt, r2 + full, py + i + 2);
    finish_row_avx512(c3, tail, mask, xt, r3 + full, py + i + 3);
    finish_row_avx512(c4, tail, mask, xt, r4 + full, py + i + 4);
    finish_row_avx512(c5, tail, mask, xt, r5 + full, py + i + 5);
    finish_row_avx512(c6, tail, mask, xt, r6 + full, py + i + 6);
    finish_row_avx512(c7, tail, mask, xt, r7 + full, py + i + 7);
  }
  // At most seven rows remain. Each follows the same chain as in the block above, so a row's
  // result does not depend on which loop takes it.
  for (; i < rows; ++i) {
    const float* r = pa + i * stride;
    __m512 acc = _mm512_setzero_ps();
    for (std::uint64_t c = 0; c < full; c += 16)
      acc = _mm512_fmadd_ps(_mm512_loadu_ps(px + c), _mm512_loadu_ps(r + c), acc);
    finish_row_avx512(acc, tail, mask, xt, r + full, py + i);
  }
  return kGemvDone;
}

PAVIK_TARGET_AVX2_FMA std::uint8_t gemv_avx2_fma(std::span<const float> a, std::span<const float> x,
                                                 std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                                                 std::uint64_t stride) {
  std::uint8_t fit = gemv_operands_fit(a.size(), x.size(), y.size(), rows, cols, stride);
  if (fit != kGemvDone) return fit;
  const float* pa = a.data();
  const float* px = x.data();
  float* py = y.data();
  // With cols = 29, full is 24: in the four-row block the paired loop takes columns 0 to 15, the
  // single-chunk loop 16 to 23, and the mask the last five.
  const std::uint64_t full = cols & ~std::uint64_t{7};
  const bool tail = cols > full;
  const __m256i mask = lane_mask_8(cols - full);
  const __m256 xt = tail ? _mm256_maskload_ps(px + full, mask) : _mm256_setzero_ps();

  std::uint64_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const float* r0 = pa + i * stride;
    const float* r1 = r0 + stride;
    const float* r2 = r1 + stride;
    const float* r3 = r2 + stride;
    __m256 c0 = _mm256_setzero_ps(), c1 = _mm256_setzero_ps(), c2 = _mm256_setzero_ps(), c3 = _mm256_setzero_ps();
    std::uint64_t c = 0;
    // Two chunks per iteration on the same accumulators: the order of the chain is
    // unchanged.
    for (; c + 16 <= full; c += 16) {
      const __m256 xa = _mm256_loadu_ps(px + c);
      const __m256 xb = _mm256_loadu_ps(px + c + 8);
      c0 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r0 + c), c0);
      c1 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r1 + c), c1);
      c2 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r2 + c), c2);
      c3 = _mm256_fmadd_ps(xa, _mm256_loadu_ps(r3 + c), c3);
      c0 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r0 + c + 8), c0);
      c1 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r1 + c + 8), c1);
      c2 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r2 + c + 8), c2);
      c3 = _mm256_fmadd_ps(xb, _mm256_loadu_ps(r3 + c + 8), c3);
    }
    // Runs at most once, as full is a multiple of 8 and fewer than 16 whole-chunk columns remain.
    for (; c < full; c += 8) {
      const __m256 xv = _mm256_loadu_ps(px + c);
      c0 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r0 + c), c0);
      c1 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r1 + c), c1);
      c2 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r2 + c), c2);
      c3 = _mm256_fmadd_ps(xv, _mm256_loadu_ps(r3 + c), c3);
    }
    finish_row_avx2(c0, tail, mask, xt, r0 + full, py + i);
    finish_row_avx2(c1, tail, mask, xt, r1 + full, py + i + 1);
    finish_row_avx2(c2, tail, mask, xt, r2 + full, py + i + 2);
    finish_row_avx2(c3, tail, mask, xt, r3 + full, py + i + 3);
  }
  for (; i < rows; ++i) {
    const float* r = pa + i * stride;
    __m256 acc = _mm256_setzero_ps();
    for (std::uint64_t c = 0; c < full; c += 8)
      acc = _mm256_fmadd_ps(_mm256_loadu_ps(px + c), _mm256_loadu_ps(r + c), acc);
    finish_row_avx2(acc, tail, mask, xt, r + full, py + i);
  }
  return kGemvDone;
}

}  // namespace pavik_simd_core::tiling
