#pragma once
// Rank and determinant of a matrix on a WebGPU device, computed together on the host
// over a read-back copy: the rank by elimination with complete pivoting (the code the
// CUDA kernel runs too, dravent_core/domain/rank_elimination.hpp), the determinant by
// Gauss–Jordan elimination with partial pivoting.
#include <cstdint>
#include <optional>
#include <span>

#include "dravent_wgpu/application/products.hpp"

namespace dravent_wgpu::application {

// The determinant accepts every non-zero pivot; the rank's tolerance is
// dravent_core::domain::kRankTolerance.
inline constexpr float kDeterminantTolerance = 0.0f;

struct HostRankAndDeterminant {
  // Absent when the matrix holds a NaN: no count of independent rows is meaningful.
  std::optional<std::uint64_t> rank;
  float determinant = 0.0f;  // NaN when the matrix holds a NaN or the elimination meets one
  // An entry is ±inf: the rank is meaningless (the determinant is still eliminated at
  // tolerance 0).
  bool infinite = false;
};

// Eliminates the m × n row-major `values` in place, in f32. A positive tolerance pivots
// completely (rows and columns) and accepts a pivot only when its magnitude exceeds
// min(m, n) × tolerance × max|a| (rank_pivot_threshold); a matrix with an infinite
// entry is then not eliminated (rank refused, determinant NaN). Tolerance 0
// pivots by rows and accepts every non-zero pivot. The determinant is 0 for a
// non-square or rank-deficient matrix, and NaN when a pivot column meets a NaN
// (inf − inf, 0 · inf). A matrix whose largest finite magnitude reaches 2^64 is
// eliminated scaled by a power of two, so it cannot overflow; the determinant is scaled
// back and is ±inf only when it lies beyond f32 itself.
HostRankAndDeterminant host_rank_and_determinant(std::span<float> values, std::uint64_t m, std::uint64_t n,
                                                 float tolerance);

struct MatrixProperties {
  std::optional<std::uint64_t> rank;  // absent when the matrix holds a NaN
  WgpuBuffer determinant;             // one element
  bool infinite = false;              // an entry is ±inf
};

// Reads the matrix back (waiting for earlier work, 30 s at most), eliminates it on the
// host and uploads the determinant. `Dispatch` "matrix rank is undefined for empty
// matrix with shape [m, n]" for an empty operand, and "matrix rank tolerance must be
// finite and non-negative, got <t>" for a negative, infinite or NaN tolerance.
AccelResult<MatrixProperties> webgpu_matrix_properties(const WebgpuDeviceContext& ctx, const WgpuMatrix& a,
                                                       float tolerance);

// The rank, pivots counted above min(m, n) × kRankTolerance × max|a|; a matrix holding a NaN
// is `Dispatch` "matrix rank is undefined for a matrix containing NaN", one holding
// ±inf (and no NaN) "matrix rank is undefined for a matrix containing an infinite
// entry".
AccelResult<std::uint64_t> webgpu_matrix_rank(const WebgpuDeviceContext& ctx, const WgpuMatrix& a);
// The determinant as a one-element buffer (NaN for a matrix holding a NaN).
AccelResult<WgpuBuffer> webgpu_determinant(const WebgpuDeviceContext& ctx, const WgpuMatrix& a);

}  // namespace dravent_wgpu::application
