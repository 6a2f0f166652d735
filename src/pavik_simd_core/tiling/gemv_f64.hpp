#pragma once
// The two matrix-vector products of a reduction in double, over a row-major block P (rows ×
// cols, row stride `stride`): y += P·x and y += Pᵀ·x, portable and for AVX2 with FMA. The
// caller reads the processor's path (pavik_simd_core::simd_path) and calls the kernel of its
// path; a processor with AVX-512 takes the AVX2 forms.
//
// Their rounding lies some 2^29 below the f32 data's, so no blocked order is needed: a dot
// product keeps eight chains (so its additions overlap), the other is a plain axpy loop. The
// AVX2 forms fuse their products; the paths may differ in the last bits of double, far below
// what reaches f32.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

void gemv_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                   std::uint64_t stride);
void gemv_transpose_add_body(const double* p, const double* x, double* y, std::uint64_t rows, std::uint64_t cols,
                             std::uint64_t stride);

// Four rows of P at a time, x read once for the four, each row's eight chains folded as the
// portable form folds them.
PAVIK_TARGET_AVX2_FMA void gemv_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                         std::uint64_t cols, std::uint64_t stride);

// Four rows of P at a time, y read and written once for the four: each entry's chain of fused
// products in the order of the rows, as one row at a time makes it. Rows whose x is zero add
// nothing and are skipped (a fused product with zero leaves every finite sum as it is).
PAVIK_TARGET_AVX2_FMA void gemv_transpose_add_avx2(const double* p, const double* x, double* y, std::uint64_t rows,
                                                   std::uint64_t cols, std::uint64_t stride);

}  // namespace pavik_simd_core::tiling
