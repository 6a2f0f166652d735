/*
 * Computes two f32 slice primitives, a scaled add into an output slice and a dot product, each
 * with an AVX-512, an AVX2 and a portable kernel. The public functions stop on unequal lengths,
 * then pick a kernel by `simd_path` on every call and check that it did its work. Kernels take
 * large unrolled steps first, then single vectors, then a masked or scalar tail. For the scaled
 * add this split has no effect on the result, but for the dot product it fixes the order of
 * summation and with it the rounding. Nothing is shared between calls.
 */
#include "nusk_ops/domain/scalar/impls.hpp"

#include <cmath>

#include "base/stop.hpp"

namespace nusk_ops::domain::scalar {

using pavik_simd_core::hsum_avx2;
using pavik_simd_core::hsum_avx512;
using pavik_simd_core::lane_mask_16;
using pavik_simd_core::lane_mask_8;
using pavik_simd_core::SimdPath;

// The dot kernels compare this answer with 0xFF, so equal lengths must keep giving exactly that
// value.
std::uint8_t lengths_equal(std::size_t a_len, std::size_t b_len) { return a_len == b_len ? 0xFF : 0; }

// ---- axpy ------------------------------------------------------------------------
// Every element gets exactly fma(alpha, x[i], out[i]); the step sizes only decide how
// many elements one instruction covers.

PAVIK_TARGET_AVX512 bool axpy_f32_avx512(float alpha, const float* x, std::size_t x_len, float* out,
                                         std::size_t out_len) {
  // Refusing before the first load means a mismatch leaves `out` untouched. Equal lengths of 0
  // skip every loop and return true without reading either pointer.
  if (x_len != out_len) return false;
  const std::size_t n = x_len;
  const __m512 va = _mm512_set1_ps(alpha);
  std::size_t i = 0;
  // Four registers are worked on at once, and none depends on another. For n = 100 this runs once,
  // the 16-wide loop runs at 64 and 80, and the masked step takes the last 4. Writing the bound as
  // i + 64 <= n avoids the unsigned wrap that n - 64 would have for short input.
  for (; i + 64 <= n; i += 64) {
    __m512 o0 = _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i), _mm512_loadu_ps(out + i));
    __m512 o1 = _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i + 16), _mm512_loadu_ps(out + i + 16));
    __m512 o2 = _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i + 32), _mm512_loadu_ps(out + i + 32));
    __m512 o3 = _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i + 48), _mm512_loadu_ps(out + i + 48));
    _mm512_storeu_ps(out + i, o0);
    _mm512_storeu_ps(out + i + 16, o1);
    _mm512_storeu_ps(out + i + 32, o2);
    _mm512_storeu_ps(out + i + 48, o3);
  }
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(out + i, _mm512_fmadd_ps(va, _mm512_loadu_ps(x + i), _mm512_loadu_ps(out + i)));
  if (i < n) {
    // 1 to 15 elements remain. The mask keeps both loads inside the slices and stores only the
    // remaining lanes, so memory behind `out` is not rewritten.
    const __mmask16 m = lane_mask_16(n - i);
    __m512 o = _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, x + i), _mm512_maskz_loadu_ps(m, out + i));
    _mm512_mask_storeu_ps(out + i, m, o);
  }
  return true;
}

PAVIK_TARGET_AVX2_FMA bool axpy_f32_avx2_fma(float alpha, const float* x, std::size_t x_len, float* out,
                                             std::size_t out_len) {
  if (x_len != out_len) return false;
  const std::size_t n = x_len;
  const __m256 va = _mm256_set1_ps(alpha);
  std::size_t i = 0;
  // Steps of 32, then 8, then a masked rest: n = 45 is split into 32 + 8 + 5.
  for (; i + 32 <= n; i += 32) {
    __m256 o0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(out + i));
    __m256 o1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(out + i + 8));
    __m256 o2 = _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(out + i + 16));
    __m256 o3 = _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(out + i + 24));
    _mm256_storeu_ps(out + i, o0);
    _mm256_storeu_ps(out + i + 8, o1);
    _mm256_storeu_ps(out + i + 16, o2);
    _mm256_storeu_ps(out + i + 24, o3);
  }
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(out + i)));
  if (i < n) {
    // AVX2 takes its mask as a vector rather than a mask register. Unselected lanes load as zero
    // and are not stored.
    const __m256i m = lane_mask_8(n - i);
    __m256 o = _mm256_fmadd_ps(va, _mm256_maskload_ps(x + i, m), _mm256_maskload_ps(out + i, m));
    _mm256_maskstore_ps(out + i, m, o);
  }
  return true;
}

bool axpy_f32_portable(float alpha, const float* x, std::size_t x_len, float* out, std::size_t out_len) {
  if (x_len != out_len) return false;
  const std::size_t n = x_len;
  std::size_t i = 0;
  // The 16 and 4 steps are plain scalar loops of fixed length; n = 23 is split into 16 + 4 + 3.
  // `std::fma` is needed for the single rounding that keeps the results equal to those of the SIMD
  // kernels.
  for (; i + 16 <= n; i += 16)
    for (std::size_t l = 0; l < 16; ++l) out[i + l] = std::fma(alpha, x[i + l], out[i + l]);
  for (; i + 4 <= n; i += 4)
    for (std::size_t l = 0; l < 4; ++l) out[i + l] = std::fma(alpha, x[i + l], out[i + l]);
  for (; i < n; ++i) out[i] = std::fma(alpha, x[i], out[i]);
  return true;
}

void axpy_slice(float alpha, std::span<const float> x, std::span<float> out) {
  // Checked here so that the caller gets a message with both lengths; the kernels themselves would
  // only answer false.
  if (x.size() != out.size())
    base::stopf("axpy_slice: x.len() != out.len() (left: {}, right: {})", x.size(), out.size());
  // Starting from false means that a path value without a case also fails the invariant below,
  // instead of leaving `out` silently unchanged.
  bool done = false;
  switch (pavik_simd_core::simd_path()) {
    case SimdPath::avx512: done = axpy_f32_avx512(alpha, x.data(), x.size(), out.data(), out.size()); break;
    case SimdPath::avx2_fma: done = axpy_f32_avx2_fma(alpha, x.data(), x.size(), out.data(), out.size()); break;
    case SimdPath::portable: done = axpy_f32_portable(alpha, x.data(), x.size(), out.data(), out.size()); break;
  }
  DRAVENT_INVARIANT(done);
}

// ---- dot -------------------------------------------------------------------------
// One scheme on every path, with lane width L and block width 4L:
//  1. blocks: four accumulators, set from the first block by rounded products (not
//     an fma onto zero), then fma'd with each further block, then combined as
//     ((A0 + A1) + A2) + A3;
//  2. the 0-3 whole groups of L after the blocks fma'd into that vector (the first
//     group sets it with rounded products when there was no block);
//  3. its horizontal sum, or +0 when n < L;
//  4. plus the horizontal sum of the tail vector fma(a, b, +0) over the n mod L rest.

PAVIK_TARGET_AVX512 std::optional<float> dot_f32_avx512(const float* a, std::size_t a_len, const float* b,
                                                        std::size_t b_len) {
  if (lengths_equal(a_len, b_len) != 0xFF) return std::nullopt;
  const std::size_t n = a_len;
  std::size_t i = 0;
  // Tells "no vector yet" apart from a vector that happens to be zero. The first products must be
  // plain multiplications: an exact product of -0 stays -0 there, while an fma onto +0 would turn
  // it into +0.
  bool have_v = false;
  __m512 v = _mm512_setzero_ps();
  if (n >= 64) {
    __m512 a0 = _mm512_mul_ps(_mm512_loadu_ps(a), _mm512_loadu_ps(b));
    __m512 a1 = _mm512_mul_ps(_mm512_loadu_ps(a + 16), _mm512_loadu_ps(b + 16));
    __m512 a2 = _mm512_mul_ps(_mm512_loadu_ps(a + 32), _mm512_loadu_ps(b + 32));
    __m512 a3 = _mm512_mul_ps(_mm512_loadu_ps(a + 48), _mm512_loadu_ps(b + 48));
    // The first block was used up by the products above, so the loop starts at 64. For n = 150 it
    // runs once, one 16-wide group follows at 128, and 6 elements are left for the tail.
    for (i = 64; i + 64 <= n; i += 64) {
      a0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), a0);
      a1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), a1);
      a2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), a2);
      a3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), a3);
    }
    // The order of these additions is part of the result. Pairing them as (a0 + a1) + (a2 + a3)
    // could round differently.
    v = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), a2), a3);
    have_v = true;
  }
  for (; i + 16 <= n; i += 16) {
    __m512 pa = _mm512_loadu_ps(a + i), pb = _mm512_loadu_ps(b + i);
    // With n from 16 to 63 there was no block, so the first group sets v and later groups add to
    // it.
    v = have_v ? _mm512_fmadd_ps(pa, pb, v) : _mm512_mul_ps(pa, pb);
    have_v = true;
  }
  // For n < 16 no vector was formed and the sum starts at +0; the tail then supplies the whole
  // result.
  float s = have_v ? hsum_avx512(v) : 0.0f;
  if (i < n) {
    const __mmask16 m = lane_mask_16(n - i);
    // The tail is summed in its own vector and added to the scalar, not folded into v. Masked-off
    // lanes hold 0 * 0 + 0 and add nothing.
    __m512 t = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i),
                               _mm512_setzero_ps());
    s = s + hsum_avx512(t);
  }
  return s;
}

PAVIK_TARGET_AVX2_FMA std::optional<float> dot_f32_avx2_fma(const float* a, std::size_t a_len, const float* b,
                                                            std::size_t b_len) {
  // The scheme of the AVX-512 kernel with L = 8: n = 45 gives one block of 32, one group of 8 and
  // a tail of 5. Elements land in other partial sums than with 16 lanes, so the last bits may
  // differ between the two.
  if (lengths_equal(a_len, b_len) != 0xFF) return std::nullopt;
  const std::size_t n = a_len;
  std::size_t i = 0;
  bool have_v = false;
  __m256 v = _mm256_setzero_ps();
  if (n >= 32) {
    __m256 a0 = _mm256_mul_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b));
    __m256 a1 = _mm256_mul_ps(_mm256_loadu_ps(a + 8), _mm256_loadu_ps(b + 8));
    __m256 a2 = _mm256_mul_ps(_mm256_loadu_ps(a + 16), _mm256_loadu_ps(b + 16));
    __m256 a3 = _mm256_mul_ps(_mm256_loadu_ps(a + 24), _mm256_loadu_ps(b + 24));
    for (i = 32; i + 32 <= n; i += 32) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), a3);
    }
    // Lane-wise reduction to one vector, which the 8-wide loop goes on accumulating into before
    // the horizontal sum is taken.
    v = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a0, a1), a2), a3);
    have_v = true;
  }
  for (; i + 8 <= n; i += 8) {
    __m256 pa = _mm256_loadu_ps(a + i), pb = _mm256_loadu_ps(b + i);
    v = have_v ? _mm256_fmadd_ps(pa, pb, v) : _mm256_mul_ps(pa, pb);
    have_v = true;
  }
  float s = have_v ? hsum_avx2(v) : 0.0f;
  if (i < n) {
    // At most 7 elements remain, and the mask keeps the loads from reading past the end of either
    // slice.
    const __m256i m = lane_mask_8(n - i);
    __m256 t = _mm256_fmadd_ps(_mm256_maskload_ps(a + i, m), _mm256_maskload_ps(b + i, m), _mm256_setzero_ps());
    s = s + hsum_avx2(t);
  }
  return s;
}

std::optional<float> dot_f32_portable(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
  // The same scheme with L = 4, written out in scalars: v0 to v3 stand for the lanes of v. For n =
  // 23 there is one block of 16, one group of 4 and a tail of 3.
  if (lengths_equal(a_len, b_len) != 0xFF) return std::nullopt;
  const std::size_t n = a_len;
  std::size_t i = 0;
  bool have_v = false;
  float v0 = 0, v1 = 0, v2 = 0, v3 = 0;
  if (n >= 16) {
    // Four 4-lane accumulators: 16 partial sums, acc[j][l] for element 4j + l of a block.
    float acc[4][4];
    // Plain products, as in the vector kernels, so `acc` needs no initial value.
    for (int j = 0; j < 4; ++j)
      for (int l = 0; l < 4; ++l) acc[j][l] = a[4 * j + l] * b[4 * j + l];
    for (i = 16; i + 16 <= n; i += 16)
      for (int j = 0; j < 4; ++j)
        for (int l = 0; l < 4; ++l) acc[j][l] = std::fma(a[i + 4 * j + l], b[i + 4 * j + l], acc[j][l]);
    // Each line combines one lane across the four accumulators, in the order ((A0 + A1) + A2) + A3
    // that the vector kernels use.
    v0 = ((acc[0][0] + acc[1][0]) + acc[2][0]) + acc[3][0];
    v1 = ((acc[0][1] + acc[1][1]) + acc[2][1]) + acc[3][1];
    v2 = ((acc[0][2] + acc[1][2]) + acc[2][2]) + acc[3][2];
    v3 = ((acc[0][3] + acc[1][3]) + acc[2][3]) + acc[3][3];
    have_v = true;
  }
  for (; i + 4 <= n; i += 4) {
    // Decided per group, but the else branch can run only once, for the first group of an input
    // shorter than 16.
    if (have_v) {
      v0 = std::fma(a[i], b[i], v0);
      v1 = std::fma(a[i + 1], b[i + 1], v1);
      v2 = std::fma(a[i + 2], b[i + 2], v2);
      v3 = std::fma(a[i + 3], b[i + 3], v3);
    } else {
      v0 = a[i] * b[i];
      v1 = a[i + 1] * b[i + 1];
      v2 = a[i + 2] * b[i + 2];
      v3 = a[i + 3] * b[i + 3];
      have_v = true;
    }
  }
  float s = have_v ? ((v0 + v1) + v2) + v3 : 0.0f;
  if (i < n) {
    float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Lanes past the end keep +0 and still take part in the sum below, as the masked-off lanes do
    // in the vector kernels.
    for (std::size_t l = 0; i + l < n; ++l) t[l] = std::fma(a[i + l], b[i + l], 0.0f);
    s = s + (((t[0] + t[1]) + t[2]) + t[3]);
  }
  return s;
}

float dot_slice(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size())
    base::stopf("dot_slice: a.len() != b.len() (left: {}, right: {})", a.size(), b.size());
  // Stays empty if no case assigns it, and the invariant then stops before the dereference. Two
  // empty slices do yield a value, +0.
  std::optional<float> r;
  switch (pavik_simd_core::simd_path()) {
    case SimdPath::avx512: r = dot_f32_avx512(a.data(), a.size(), b.data(), b.size()); break;
    case SimdPath::avx2_fma: r = dot_f32_avx2_fma(a.data(), a.size(), b.data(), b.size()); break;
    case SimdPath::portable: r = dot_f32_portable(a.data(), a.size(), b.data(), b.size()); break;
  }
  DRAVENT_INVARIANT(r.has_value());
  return *r;
}

}  // namespace nusk_ops::domain::scalar
