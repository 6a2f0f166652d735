#pragma once
// Small in-place updates of row-strided f32 blocks, used by the matrix product over
// views when it does not hand a band to the SIMD GEMM. Each chooses AVX-512F, AVX2
// with FMA or portable code at every call; every path applies the same fused
// multiply-add chain to each element, so the results do not depend on the processor.
//
// Each answers whether it did its work. A false answer means the operands did not fit
// their stated sizes (or the size arithmetic overflowed) and nothing was read out of
// range or written; callers must check it.
#include <cstdint>
#include <span>

#include "pavik_simd_core/simd.hpp"

namespace nusk_ops::domain::scalar {

// C[i, j] (at c[i*ldc + j]) <- fma chain over p = 0 .. k-1 of fma(B[p, j], A[i, p], c),
// with A a panel stored column after column (A[i, p] = a[p*m + i]) and B row-major
// (B[p, j] = b[p*n + j]). C is loaded and stored once per element. k is the panel
// depth (callers pass at most 4). True for an empty problem, with nothing written.
[[nodiscard]] bool gemm_strided_fallback(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                         std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n);

// C[i, j] <- fma(x[i], y[j], C[i, j]); row i is exactly axpy_slice(x[i], y, row i).
// True for m = 0 or n = 0, with nothing written.
[[nodiscard]] bool rank1_update(std::span<const float> x, std::span<const float> y, std::span<float> c,
                                std::uint64_t ldc, std::uint64_t m, std::uint64_t n);

struct GemmOperandsFit {
  bool empty = false;   // m, k or n is 0
  bool misfit = false;  // an overflow, or a slice too short / ldc < n (never set with empty)
};
GemmOperandsFit scalar_gemm_operands_fit(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len,
                                         std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n);

// True when (m-1)*ldc + n does not overflow, x has m, y has n values, ldc >= n and c
// reaches (m-1)*ldc + n. Only meaningful for m, n > 0.
bool rank1_operands_fit(std::uint64_t x_len, std::uint64_t y_len, std::uint64_t c_len, std::uint64_t ldc,
                        std::uint64_t m, std::uint64_t n);

// Per-path kernels; the SIMD ones only after the dispatch confirmed their features.
PAVIK_TARGET_AVX512 bool gemm_strided_avx512(std::span<const float> a, std::span<const float> b,
                                             std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                             std::uint64_t k, std::uint64_t n);
PAVIK_TARGET_AVX2_FMA bool gemm_strided_avx2_fma(std::span<const float> a, std::span<const float> b,
                                                 std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                                 std::uint64_t k, std::uint64_t n);
bool gemm_strided_portable(std::span<const float> a, std::span<const float> b, std::span<float> c,
                           std::uint64_t ldc, std::uint64_t m, std::uint64_t k, std::uint64_t n);

PAVIK_TARGET_AVX512 bool rank1_update_avx512(std::span<const float> x, std::span<const float> y,
                                             std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                             std::uint64_t n);
PAVIK_TARGET_AVX2_FMA bool rank1_update_avx2_fma(std::span<const float> x, std::span<const float> y,
                                                 std::span<float> c, std::uint64_t ldc, std::uint64_t m,
                                                 std::uint64_t n);
bool rank1_update_portable(std::span<const float> x, std::span<const float> y, std::span<float> c,
                           std::uint64_t ldc, std::uint64_t m, std::uint64_t n);

}  // namespace nusk_ops::domain::scalar
