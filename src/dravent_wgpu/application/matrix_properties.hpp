#pragma once
// The determinant of a matrix on a WebGPU device, with the count of its accepted pivots,
// computed on the host over a read-back copy by Gauss–Jordan elimination with partial
// pivoting. (matrix_rank counts singular values instead: decomposition/svd/roundtrip.hpp.)
#include <cstdint>
#include <optional>
#include <span>

#include "dravent_wgpu/application/products.hpp"

namespace dravent_wgpu::application {

// The determinant accepts every non-zero pivot.
inline constexpr float kDeterminantTolerance = 0.0f;

struct HostRankAndDeterminant {
  // The count of accepted pivots; absent when the matrix holds a NaN.
  std::optional<std::uint64_t> rank;
  float determinant = 0.0f;  // NaN when the matrix holds a NaN or the elimination meets one
  bool infinite = false;     // an entry is ±inf
};

// Eliminates the m × n row-major `values` in place, in f32, pivoting by rows column by
// column and accepting a pivot whose magnitude exceeds tolerance × max|a| (tolerance 0:
// every non-zero pivot). The determinant is 0 for a non-square or rank-deficient
// matrix, and NaN when a pivot column meets a NaN (inf − inf, 0 · inf, from an infinite
// entry). A matrix whose largest finite magnitude reaches 2^64 is eliminated scaled by a
// power of two, so that it cannot overflow while every non-zero entry stays normal; any
// finite matrix whose elimination still overflows (from its range or from growth alone)
// is eliminated again with every row scaled by a power of two into [1, 2), rows that
// grow to 2^126 scaled down on the way, so that it never overflows. The determinant's running
// product is kept as mantissa · 2^exponent and scaled back once, so it is ±inf (with the
// determinant's sign) only when it lies beyond f32 itself.
HostRankAndDeterminant host_rank_and_determinant(std::span<float> values, std::uint64_t m, std::uint64_t n,
                                                 float tolerance);

struct MatrixProperties {
  std::optional<std::uint64_t> rank;  // accepted pivots; absent when the matrix holds a NaN
  WgpuBuffer determinant;             // one element
  bool infinite = false;              // an entry is ±inf
};

// Reads the matrix back (waiting for earlier work, 30 s at most), eliminates it on the
// host and uploads the determinant. `Dispatch` "matrix rank is undefined for empty
// matrix with shape [m, n]" for an empty operand, and "matrix rank tolerance must be
// finite and non-negative, got <t>" for a negative, infinite or NaN tolerance.
AccelResult<MatrixProperties> webgpu_matrix_properties(const WebgpuDeviceContext& ctx, const WgpuMatrix& a,
                                                       float tolerance);

// The determinant as a one-element buffer (NaN for a matrix holding a NaN).
AccelResult<WgpuBuffer> webgpu_determinant(const WebgpuDeviceContext& ctx, const WgpuMatrix& a);

}  // namespace dravent_wgpu::application
