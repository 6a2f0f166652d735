#pragma once
// Single-precision C += A*B on dense row-major operands (row stride = column count),
// register-tiled for AVX-512F (6 x 64), AVX2 with FMA (3 x 24) and portable code
// (3 x 12), chosen at every call.
//
// Every element of C becomes the fma chain
//   c <- fma(A[i, k-1], B[k-1, j], ... fma(A[i, 0], B[0, j], c0))
// on every path, packed or not, and for any split of C into row bands: the result
// does not depend on the processor. Zeros of A are not skipped.
//
// B is packed into one 64-byte aligned panel buffer when it occupies at least 512 KiB
// and there is a full panel (and, on the one-row small path, m >= 2); nothing else
// is allocated.
#include <cstdint>
#include <span>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

// True exactly when none of m*k, n*k, m*n overflows and a, b, c hold at least m*k,
// n*k and m*n values.
bool gemm_operands_fit(std::uint64_t a_len, std::uint64_t b_len, std::uint64_t c_len, std::uint64_t m,
                       std::uint64_t n, std::uint64_t k);

// C (m x n) += A (m x k) * B (k x n). Answers false when the operands do not fit, and
// then C is untouched; callers must check the answer. C must not overlap A or B.
[[nodiscard]] bool gemm_f32(std::span<const float> a, std::span<const float> b, std::span<float> c,
                            std::uint64_t m, std::uint64_t n, std::uint64_t k);

// Per-path implementations with the same contract; the SIMD ones only on a processor
// with the features in their names (gemm_f32 guarantees it).
PAVIK_TARGET_AVX512 bool gemm_f32_avx512(std::span<const float> a, std::span<const float> b, std::span<float> c,
                                         std::uint64_t m, std::uint64_t n, std::uint64_t k);
PAVIK_TARGET_AVX2_FMA bool gemm_f32_avx2_fma(std::span<const float> a, std::span<const float> b,
                                             std::span<float> c, std::uint64_t m, std::uint64_t n,
                                             std::uint64_t k);
bool gemm_f32_portable(std::span<const float> a, std::span<const float> b, std::span<float> c, std::uint64_t m,
                       std::uint64_t n, std::uint64_t k);

// Edge kernels: columns je .. n-1 of C, all rows, B read in place. They rely on the
// operand check of their caller. Large path: 6 x 16 / 3 x 8 masked, or 3 x 4 scalar
// chunks; small path: 1 x 16 / 1 x 8 masked.
PAVIK_TARGET_AVX512 void gemm_f32_avx512_edge6(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je);
PAVIK_TARGET_AVX512 void gemm_f32_avx512_edge1(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je);
PAVIK_TARGET_AVX2_FMA void gemm_f32_avx2_edge3(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je);
PAVIK_TARGET_AVX2_FMA void gemm_f32_avx2_edge1(const float* a, const float* b, float* c, std::uint64_t m,
                                               std::uint64_t n, std::uint64_t k, std::uint64_t je);
void gemm_f32_scalar_tile(const float* a, const float* b, float* c, std::uint64_t m, std::uint64_t n,
                          std::uint64_t k, std::uint64_t je);

}  // namespace pavik_simd_core::tiling
