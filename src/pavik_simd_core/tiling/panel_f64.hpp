#pragma once
// The trailing update of a panel of a reduction in double, portable and for AVX2 with FMA;
// the caller reads the processor's path (pavik_simd_core::simd_path) and calls the kernel of
// its path.
//
// C(r, j) −= Σ_t A(r, t)·B(j, t) for r < rows, j < cols: a panel's trailing update, the
// matrix-matrix product that replaces its steps' rank-2 updates. A is column-major (rows × q,
// column t at t·rows), B packed by columns of C (B(j, t) at j·q + t), C column-major with
// stride ldc. Rows go in blocks whose part of A stays in the second-level cache while every
// column of C passes; the AVX2 form keeps eight rows of four columns in registers, each
// entry's products summed in order of t, then subtracted.
#include <cstdint>

#include "pavik_simd_core/simd.hpp"

namespace pavik_simd_core::tiling {

// The rows of a block of the update (the f32 form of the same update blocks its rows alike).
inline constexpr std::uint64_t kPanelUpdateRows = 256;

void panel_update_body(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                       std::uint64_t rows, std::uint64_t cols);
PAVIK_TARGET_AVX2_FMA void panel_update_avx2(double* c, std::uint64_t ldc, const double* a, const double* b,
                                             std::uint64_t q, std::uint64_t rows, std::uint64_t cols);

}  // namespace pavik_simd_core::tiling
