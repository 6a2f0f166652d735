#pragma once
// The row updates of a Gaussian elimination in double, row[c] −= Σ l[j]·u[j][c], each entry
// its fused multiply-adds in the order of j on every path: one row at a time (portable, and
// AVX2 with FMA), and a block of six rows by eight columns held in registers (AVX2 with
// FMA), which may reduce its entries modulo a prime before it stores them. The caller reads
// the processor's path (pavik_simd_core::simd_path) and calls the kernel of its path.
#include <cstdint>

#include "pavik_simd_core/elimination/modular.hpp"
#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::elimination {

// row[c] −= l[0]·u[c], then −= l[1]·u[stride + c], … for the `count` rows of u, c in
// [begin, end), each a fused multiply-add (one rounding), so that every path gives the
// same bits. The vector path loads and stores each entry once and runs four vectors of
// columns side by side in registers.
void subtract_rows_portable(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                            const double* __restrict l, std::uint64_t count, std::uint64_t begin, std::uint64_t end);
PAVIK_TARGET_AVX2_FMA void subtract_rows_avx2(double* __restrict row, const double* __restrict u, std::uint64_t stride,
                                              const double* __restrict l, std::uint64_t count, std::uint64_t begin,
                                              std::uint64_t end);

// The columns one block of the trailing update holds in registers: two vectors of four.
constexpr std::uint64_t kBlockColumns = 8;
static_assert(kBlockColumns == 8, "subtract_block_avx2 holds a block's row in two four-lane vectors");

// Rows of the trailing update taken together on the AVX2 path: each vector of U loaded
// serves six rows (twelve accumulators, two vectors of U and a multiplier fill fifteen of
// the sixteen registers), where one row at a time loads a vector of U for every product.
constexpr std::uint64_t kBlockRows = 6;

// The six rows from `rows` on (row stride n) each take −= l[j]·u[j] over the
// kBlockColumns columns from `c`, for the `count` rows u[j] of the packed `u`
// (kBlockColumns doubles each, one after another), l[j] the row's own entry k0 + j: each
// entry the same fused multiply-adds in the same order as subtract_rows_avx2 gives it.
// Modulo a prime (`mod`), each entry is reduced before it is stored.
PAVIK_TARGET_AVX2_FMA void subtract_block_avx2(double* rows, std::uint64_t n, std::uint64_t c, const double* u,
                                               std::uint64_t k0, std::uint64_t count, const Modulus* mod);

}  // namespace pavik_simd_core::elimination
