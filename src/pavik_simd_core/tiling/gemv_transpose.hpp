#pragma once
// y += A^T*x over a row-major A given as a slice with a row stride, for AVX-512F and
// for AVX2 with FMA; see gemv.hpp for how callers choose a kernel. Each y[j] is the
// single chain y[j] <- fma(x[i], A[i, j], y[j]) over i = 0 .. rows-1, so both kernels
// give identical bits. x has rows used values and y has cols.
#include <cstdint>
#include <span>

#include "pavik_simd_core/simd.hpp"
#include "pavik_simd_core/tiling/gemv.hpp"

namespace pavik_simd_core::tiling {

// As gemv_operands_fit, with x_len >= rows and y_len >= cols.
std::uint8_t gemv_transpose_operands_fit(std::uint64_t a_len, std::uint64_t x_len, std::uint64_t y_len,
                                         std::uint64_t rows, std::uint64_t cols, std::uint64_t stride);

PAVIK_TARGET_AVX512 std::uint8_t gemv_transpose_avx512(std::span<const float> a, std::span<const float> x,
                                                       std::span<float> y, std::uint64_t rows,
                                                       std::uint64_t cols, std::uint64_t stride);
PAVIK_TARGET_AVX2_FMA std::uint8_t gemv_transpose_avx2_fma(std::span<const float> a, std::span<const float> x,
                                                           std::span<float> y, std::uint64_t rows,
                                                           std::uint64_t cols, std::uint64_t stride);

}  // namespace pavik_simd_core::tiling
