#pragma once
// The row sweeps of a blocked Householder QR's in-block reflector work on a row-major
// matrix (row stride `stride`), for AVX-512F, AVX2 with FMA and portable code; the two
// dispatching entries choose by the processor's path (pavik_simd_core::simd_path).
//
// Both round every product before its addition (no fused multiply-add), and vectorise only
// across the columns j, so every entry sees the same operations in the same order on every
// path.
//
// accumulate_block: for r = r0 … r1−1 in order, w[j] ← w[j] + a(r, k)·a(r, j0 + j) for
// j < len, on a row-major matrix with the given row stride; with skip_zero, rows whose
// a(r, k) compares equal to zero are passed over.
// update_rows: for r = r0 … r1−1, a(r, j0 + j) ← a(r, j0 + j) − w[j]·a(r, k).
// Vectors past the last column are not touched at all, not even by masked accesses:
// in a dense block they hold the next row's entries, and masked stores there stall
// the loads of the next iteration.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

PAVIK_TARGET_AVX512 void accumulate_rows_avx512(const float* a, std::uint64_t stride, std::uint64_t r0,
                                                std::uint64_t r1, std::uint64_t k, std::uint64_t j0,
                                                std::uint64_t len, float* w, bool skip_zero);
PAVIK_TARGET_AVX512 void update_rows_avx512(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1,
                                            std::uint64_t k, std::uint64_t j0, std::uint64_t len, const float* w);
PAVIK_TARGET_AVX2_FMA void accumulate_rows_avx2(const float* a, std::uint64_t stride, std::uint64_t r0,
                                                std::uint64_t r1, std::uint64_t k, std::uint64_t j0,
                                                std::uint64_t len, float* w, bool skip_zero);
PAVIK_TARGET_AVX2_FMA void update_rows_avx2(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1,
                                            std::uint64_t k, std::uint64_t j0, std::uint64_t len, const float* w);

// accumulate_block and update_rows on the processor's path.
void accumulate_block(const float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1, std::uint64_t k,
                      std::uint64_t j0, std::uint64_t len, float* w, bool skip_zero);
void update_rows(float* a, std::uint64_t stride, std::uint64_t r0, std::uint64_t r1, std::uint64_t k,
                 std::uint64_t j0, std::uint64_t len, const float* w);

}  // namespace pavik_simd_core::tiling
