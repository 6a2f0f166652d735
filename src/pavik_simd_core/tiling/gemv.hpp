#pragma once
// y += A*x over a row-major A given as a slice with a row stride, for AVX-512F and for
// AVX2 with FMA. The kernels do not choose among themselves: the caller reads the
// processor features (pavik_simd_core::simd_path) and calls the kernel of its path,
// or computes the product itself when neither applies.
//
// Every kernel answers 0xFF (done) or 0 (the operands failed the precondition; nothing
// was read or written). Element (i, j) of A is a[i*stride + j]; x has cols used values
// and y has rows. Results depend on the lane width: the two kernels may differ in the
// last bits.
#include <cstdint>
#include <span>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

inline constexpr std::uint8_t kGemvDone = 0xFF;
inline constexpr std::uint8_t kGemvNotDone = 0;

// need = (rows - 1)*stride + cols (0 when rows = 0), 0 on overflow; then stride >= cols
// (even for rows <= 1), a_len >= need, x_len >= cols and y_len >= rows.
std::uint8_t gemv_operands_fit(std::uint64_t a_len, std::uint64_t x_len, std::uint64_t y_len, std::uint64_t rows,
                               std::uint64_t cols, std::uint64_t stride);

PAVIK_TARGET_AVX512 std::uint8_t gemv_avx512(std::span<const float> a, std::span<const float> x,
                                             std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                                             std::uint64_t stride);
PAVIK_TARGET_AVX2_FMA std::uint8_t gemv_avx2_fma(std::span<const float> a, std::span<const float> x,
                                                 std::span<float> y, std::uint64_t rows, std::uint64_t cols,
                                                 std::uint64_t stride);

}  // namespace pavik_simd_core::tiling
