#pragma once
// The matrix products of the bidiagonal reductions: y += P·x and y += Pᵀ·x over a row-major
// block P (rows × cols, row stride `stride`), the rank-1 update P += x·yᵀ, and a panel's
// trailing update C −= A·Bᵀ, in f32 and in double. The f32 products run in blocks combined
// pairwise (pairwise_sum.hpp) through the f32 kernels of pavik_simd_core, the double ones
// through its double kernels, each on the processor's path.
#include <cstdint>
#include <span>
#include <vector>

namespace nusk_ops::application::linalg::svd {

// y += P·x, the columns in the blocked pairwise order; `scratch` is work space.
void gemv_add(std::span<const float> p, std::span<const float> x, std::span<float> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch);
// y += Pᵀ·x: one fused chain per output entry over the rows of a block in order, the
// blocks in the pairwise order; the same bits on every path.
void gemv_transpose_add(std::span<const float> p, std::span<const float> x, std::span<float> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<float>& scratch);
// P (rows × cols, row stride `stride`) += x·yᵀ; operands that do not fit stop.
void rank1_add(std::span<const float> x, std::span<const float> y, std::span<float> p, std::uint64_t stride,
               std::uint64_t rows, std::uint64_t cols);

// The same two products in double (see pavik_simd_core/tiling/gemv_f64.hpp); the scratch is
// not used.
void gemv_add(std::span<const double> p, std::span<const double> x, std::span<double> y, std::uint64_t rows,
              std::uint64_t cols, std::uint64_t stride, std::vector<double>&);
void gemv_transpose_add(std::span<const double> p, std::span<const double> x, std::span<double> y,
                        std::uint64_t rows, std::uint64_t cols, std::uint64_t stride, std::vector<double>&);

// C(r, j) −= Σ_t A(r, t)·B(j, t) for r < rows, j < cols (pavik_simd_core/tiling/panel_f64.hpp
// for the layout), in double by the double kernels.
void panel_update(double* c, std::uint64_t ldc, const double* a, const double* b, std::uint64_t q,
                  std::uint64_t rows, std::uint64_t cols);
// The same update in f32 by the f32 vector kernels: for each block of rows and each column of
// C, C(r, j) += Σ_t A(r, t)·(−B(j, t)), one fused chain per entry over t in order (Aᵀ's rows
// are A's columns), the block's part of A staying in the cache while the columns pass.
void panel_update(float* c, std::uint64_t ldc, const float* a, const float* b, std::uint64_t q, std::uint64_t rows,
                  std::uint64_t cols);

}  // namespace nusk_ops::application::linalg::svd
