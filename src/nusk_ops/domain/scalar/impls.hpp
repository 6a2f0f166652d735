#pragma once
// The two f32 slice primitives under nearly all host linear algebra, each choosing
// AVX-512F, AVX2 with FMA or portable code at every call.
//
// `axpy_slice` is one fused multiply-add per element on every path, so it gives the
// same bits on every processor. `dot_slice` gives the same bits for equal inputs on
// one processor, but its summation order follows the lane width of the path taken.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::domain::scalar {

// out[i] = fma(alpha, x[i], out[i]). Unequal lengths stop with
// "axpy_slice: x.len() != out.len()" and both lengths, before anything is written.
void axpy_slice(float alpha, std::span<const float> x, std::span<float> out);

// The f32 dot product in four-accumulator blocks (see impls.cpp). Unequal lengths
// stop with "dot_slice: a.len() != b.len()" and both lengths. Empty gives +0.
float dot_slice(std::span<const float> a, std::span<const float> b);

// 0xFF when the lengths are equal, 0 otherwise.
std::uint8_t lengths_equal(std::size_t a_len, std::size_t b_len);

// Per-path kernels. The SIMD ones may be entered only after the dispatch has
// confirmed their instruction set. The axpy kernels answer false (nothing written)
// for unequal lengths; the dot kernels answer nothing for unequal lengths.
PAVIK_TARGET_AVX512 bool axpy_f32_avx512(float alpha, const float* x, std::size_t x_len, float* out,
                                         std::size_t out_len);
PAVIK_TARGET_AVX2_FMA bool axpy_f32_avx2_fma(float alpha, const float* x, std::size_t x_len, float* out,
                                             std::size_t out_len);
bool axpy_f32_portable(float alpha, const float* x, std::size_t x_len, float* out, std::size_t out_len);

PAVIK_TARGET_AVX512 std::optional<float> dot_f32_avx512(const float* a, std::size_t a_len, const float* b,
                                                        std::size_t b_len);
PAVIK_TARGET_AVX2_FMA std::optional<float> dot_f32_avx2_fma(const float* a, std::size_t a_len, const float* b,
                                                            std::size_t b_len);
std::optional<float> dot_f32_portable(const float* a, std::size_t a_len, const float* b, std::size_t b_len);

}  // namespace nusk_ops::domain::scalar
